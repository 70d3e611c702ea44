// Reading a Windows .ico file: which of its images a tray shows. A
// multi-size icon gives its largest image (256 x 256 when present), which
// the desktop scales down to its tray.
//
// Directory (little-endian): reserved (0), type (1 = icon), count (> 0),
// then count 16-byte entries: width and height (0 means 256), palette size,
// reserved, planes, bits per pixel, the image's size in bytes and its
// offset from the start of the file. The image is a PNG file or a DIB
// (a bitmap without its file header).
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string_view>

namespace velora {

// The bytes of the image with the largest pixel area; on equal areas the
// one with more bytes, on a full tie the earlier one. None for data that is
// not an icon, has no images, a cut directory, or a chosen image that is
// empty or reaches past the end of the data.
[[nodiscard]] std::optional<std::string_view> largestIcoImage(std::string_view ico);

// Whether image bytes are a PNG file (else a DIB).
[[nodiscard]] bool isPng(std::string_view image);

}  // namespace velora
