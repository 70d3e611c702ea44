// Decoding the text encodings that Windows tools and driver files use into
// UTF-8: UTF-16 little-endian and code page 936 (GBK, the Simplified Chinese
// ANSI code page). GBK always goes through the system's converter, iconv on
// Linux and MultiByteToWideChar on Windows; this file is the only place that
// knows which.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace velora {

// Pairs of bytes, low byte first, as UTF-16 (surrogate pairs joined, a lone
// surrogate becomes U+FFFD); an odd last byte is dropped. The text ends at
// the first unit of value 0.
std::string utf16LEToString(std::string_view bytes);

// Code page 936 bytes as UTF-8, ending at the first zero character. ASCII
// passes unchanged. A byte sequence that is not valid GBK becomes U+FFFD on
// Linux and whatever Windows' converter puts there on Windows. When no
// converter is available at all, the bytes are returned unchanged.
std::string gbkToUtf8(std::string_view bytes);

}  // namespace velora
