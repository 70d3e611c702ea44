// The image of an .ico file that the tray shows. An .ico file is a 6-byte
// header (reserved 0, type 1, image count) followed by one 16-byte entry
// per image (width and height, 0 meaning 256; colours; planes; bits per
// pixel; size of the image data; its offset from the start of the file),
// all little-endian. The largest image is taken, so a multi-size file
// always gives the shell its sharpest picture to scale down.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velora {

struct IcoImage {
  size_t offset = 0;  // of the image data, from the start of the file
  size_t size = 0;    // BytesInRes
  int width = 0;      // in pixels, 0 in the entry read as 256
  int height = 0;
};

// The entry with the largest pixel area; on equal area the one with more
// image data; on a full tie the earlier one. None for data that is no icon
// file (fewer than 6 bytes, reserved not 0, type not 1, no images, a
// truncated directory) or whose chosen image is empty or reaches past the
// end of the data.
[[nodiscard]] std::optional<IcoImage> chooseIcoImage(std::string_view bytes);

}  // namespace velora
