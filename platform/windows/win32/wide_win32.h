// Shared by the *_win32.cpp facades only (it includes windows.h): UTF-8 to
// UTF-16 and back, and a Windows error code as an Error carrying the
// system's own text for it.
#pragma once

#ifdef _WIN32

// clang-format off
#include <windows.h>
// clang-format on

#include <string>
#include <string_view>

#include "core/util/error.h"
#include "platform/windows/win32/wide_text.h"

namespace velora::win32 {

// toWide and fromWide come from wide_text.h.
// A text of a record: up to its first NUL, at most maxUnits units; NULL
// reads as empty text.
[[nodiscard]] std::string fromWideField(const wchar_t* w, size_t maxUnits = 1024);

// FormatMessageW's text for `code` (trailing line breaks dropped), or
// "Windows 错误 <code>" when the system has none; the kind tells a missing
// object, a refusal or a timeout apart.
[[nodiscard]] Error windowsError(DWORD code);
// windowsError(GetLastError()), with 0 read as a failure without a code.
[[nodiscard]] Error lastWindowsError();

}  // namespace velora::win32

#endif  // _WIN32
