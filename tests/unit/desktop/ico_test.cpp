// Which image of an .ico the tray shows, on crafted directories and on the
// program's own icons.
#include "desktop/ico.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "desktop/tray_icons.h"

namespace velora {
namespace {

struct Image {
  uint8_t w, h;  // 0 means 256
  std::string data;
  int64_t offsetShift = 0;  // moves the recorded offset (to point past the end)
};

void put(std::string& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::string ico(const std::vector<Image>& images, uint16_t type = 1, int cutDirectory = 0) {
  std::string out;
  put(out, 0, 2);
  put(out, type, 2);
  put(out, static_cast<uint32_t>(images.size()), 2);
  uint32_t offset = static_cast<uint32_t>(6 + 16 * images.size());
  for (const auto& im : images) {
    out.push_back(static_cast<char>(im.w));
    out.push_back(static_cast<char>(im.h));
    put(out, 0, 2);
    put(out, 1, 2);
    put(out, 32, 2);
    put(out, static_cast<uint32_t>(im.data.size()), 4);
    put(out, static_cast<uint32_t>(offset + im.offsetShift), 4);
    offset += static_cast<uint32_t>(im.data.size());
  }
  for (const auto& im : images) out += im.data;
  if (cutDirectory > 0) out.resize(6 + 16 * images.size() - static_cast<size_t>(cutDirectory));
  return out;
}

TEST(Ico, TheLargestImageIsChosen) {
  struct Case {
    const char* what;
    std::string file;
    std::optional<std::string> image;
  };
  const Case cases[] = {
      {"256 stored as 0 beats 16 and 32", ico({{16, 16, "a"}, {0, 0, "big"}, {32, 32, "bb"}}), "big"},
      {"equal sizes: more bytes win", ico({{32, 32, "aa"}, {32, 32, "bbbb"}}), "bbbb"},
      {"equal sizes and bytes: the first", ico({{32, 32, "aa"}, {32, 32, "bb"}}), "aa"},
      {"area, not width", ico({{64, 16, "wide"}, {48, 48, "sq"}}), "sq"},
      {"a cursor is no icon", ico({{32, 32, "aa"}}, 2), std::nullopt},
      {"no images", ico({}), std::nullopt},
      {"fewer than 6 bytes", std::string("\0\0\1\0", 4), std::nullopt},
      {"a cut directory", ico({{16, 16, "a"}, {32, 32, "bb"}}, 1, 3), std::nullopt},
      {"an image past the end", ico({{16, 16, "a"}, {32, 32, "bb", 5}}), std::nullopt},
      {"an empty largest image", ico({{16, 16, "a"}, {32, 32, ""}}), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = largestIcoImage(c.file);
    ASSERT_EQ(got.has_value(), c.image.has_value()) << c.what;
    if (got) {
      EXPECT_EQ(std::string(*got), *c.image) << c.what;
    }
  }
}

TEST(Ico, TheProgramsTrayIconsGiveTheir256PixelPng) {
  for (const auto& [state, file] : trayIcons()) {
    const auto image = largestIcoImage(file);
    ASSERT_TRUE(image) << state;
    ASSERT_TRUE(isPng(*image)) << state;
    // The PNG header's width and height (big-endian, at 16 and 20).
    const auto be = [&](size_t at) {
      uint32_t v = 0;
      for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>((*image)[at + i]);
      return v;
    };
    EXPECT_EQ(be(16), 256u) << state;
    EXPECT_EQ(be(20), 256u) << state;
  }
}

}  // namespace
}  // namespace velora
