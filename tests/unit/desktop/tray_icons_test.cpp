// The embedded icons are what the shells hand to the tray and the window:
// a broken embed or a stale render shows the wrong picture or none at all.
#include "desktop/tray_icons.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velora {
namespace {

uint32_t le(const std::string& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// The pixel sizes an .ico lists, in directory order; each image must be a
// whole PNG inside the file.
std::vector<int> icoSizes(const std::string& ico) {
  std::vector<int> sizes;
  if (ico.size() < 6 || le(ico, 0, 2) != 0 || le(ico, 2, 2) != 1) return sizes;
  const uint32_t count = le(ico, 4, 2);
  for (uint32_t i = 0; i < count; ++i) {
    const size_t at = 6 + 16 * i;
    if (at + 16 > ico.size()) return {};
    const uint32_t w = le(ico, at, 1);
    const uint32_t h = le(ico, at + 1, 1);
    const uint32_t length = le(ico, at + 8, 4);
    const uint32_t offset = le(ico, at + 12, 4);
    EXPECT_EQ(w, h);
    EXPECT_EQ(le(ico, at + 6, 2), 32u) << "32-bit images";
    EXPECT_LE(uint64_t{offset} + length, ico.size());
    EXPECT_EQ(ico.substr(offset, 8), "\x89PNG\r\n\x1a\n");
    sizes.push_back(w == 0 ? 256 : static_cast<int>(w));
  }
  return sizes;
}

TEST(TrayIcons, NormalIsTheApplicationIconAndBusyAndFaultShareTheBadgedOne) {
  const auto icons = trayIcons();
  ASSERT_EQ(icons.size(), 3u);
  const std::vector<int> up = {16, 20, 24, 32, 48, 64, 128, 256};
  const std::vector<int> down(up.rbegin(), up.rend());
  EXPECT_EQ(icoSizes(icons.at("normal")), up);
  EXPECT_EQ(icoSizes(icons.at("busy")), down);
  EXPECT_EQ(icons.at("busy"), icons.at("fault"));
  EXPECT_NE(icons.at("busy"), icons.at("normal"));
}

TEST(TrayIcons, AppIconIsA256PixelPng) {
  const std::string png(appIconPng());
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  auto be = [&](size_t at) {
    return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
           (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
  };
  EXPECT_EQ(be(16), 256u);
  EXPECT_EQ(be(20), 256u);
}

}  // namespace
}  // namespace velora
