// Which image of an .ico the tray hands to CreateIconFromResourceEx: the
// wrong pick shows a blurred or empty icon, a missed bound reads past the
// data.
#include "desktop/shell/windows/ico.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "desktop/tray_icons.h"

namespace velora {
namespace {

struct Entry {
  int w;  // as stored: 0 means 256
  int h;
  uint32_t bytes;
  uint32_t offset;  // 0: placed after the directory, one after another
};

void put(std::string& b, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// An icon file with the given header fields and entries, its image data
// filled in where the entries place it.
std::string ico(const std::vector<Entry>& entries, uint32_t type = 1, uint32_t reserved = 0, int count = -1) {
  std::string b;
  put(b, reserved, 2);
  put(b, type, 2);
  put(b, count < 0 ? static_cast<uint32_t>(entries.size()) : static_cast<uint32_t>(count), 2);
  uint32_t next = 6 + 16 * static_cast<uint32_t>(entries.size());
  std::vector<std::pair<uint32_t, uint32_t>> data;
  for (const auto& e : entries) {
    const uint32_t at = e.offset != 0 ? e.offset : next;
    if (e.offset == 0) next += e.bytes;
    b += static_cast<char>(e.w);
    b += static_cast<char>(e.h);
    b += '\0';
    b += '\0';
    put(b, 1, 2);
    put(b, 32, 2);
    put(b, e.bytes, 4);
    put(b, at, 4);
    data.emplace_back(at, e.bytes);
  }
  b.resize(next, '\0');
  // Each image's bytes name its entry, so the test sees which one was cut out.
  for (size_t i = 0; i < data.size(); ++i) {
    for (uint32_t k = 0; k < data[i].second && data[i].first + k < b.size(); ++k) {
      b[data[i].first + k] = static_cast<char>('A' + i);
    }
  }
  return b;
}

TEST(ChooseIcoImage, LargestAreaThenMoreDataThenTheEarlier) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    int chosen;  // index of the entry
    int side;
  };
  const Case cases[] = {
      {"16, 32 and 256 stored as 0", {{16, 16, 40, 0}, {32, 32, 80, 0}, {0, 0, 120, 0}}, 2, 256},
      {"256 first", {{0, 0, 120, 0}, {48, 48, 200, 0}}, 0, 256},
      {"equal size: more data wins", {{32, 32, 50, 0}, {32, 32, 90, 0}, {16, 16, 999, 0}}, 1, 32},
      {"equal size and data: the first", {{32, 32, 64, 0}, {32, 32, 64, 0}}, 0, 32},
      {"area, not width", {{64, 8, 10, 0}, {32, 32, 10, 0}}, 1, 32},
      {"one image", {{20, 20, 7, 0}}, 0, 20},
  };
  for (const auto& c : cases) {
    const std::string bytes = ico(c.entries);
    const auto image = chooseIcoImage(bytes);
    ASSERT_TRUE(image.has_value()) << c.name;
    EXPECT_EQ(image->width, c.side) << c.name;
    EXPECT_EQ(image->size, c.entries[c.chosen].bytes) << c.name;
    EXPECT_EQ(bytes.substr(image->offset, image->size), std::string(image->size, static_cast<char>('A' + c.chosen)))
        << c.name;
  }
}

TEST(ChooseIcoImage, NoIconFromDataThatIsNoneOrPointsOutside) {
  const std::vector<Entry> one = {{32, 32, 16, 0}};
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty", ""},
      {"five bytes", std::string("\0\0\1\0\1", 5)},
      {"a cursor (type 2)", ico(one, 2)},
      {"type 0", ico(one, 0)},
      {"reserved not 0", ico(one, 1, 1)},
      {"no images", ico({}, 1, 0, 0)},
      {"directory cut short", ico(one, 1, 0, 3)},
      {"image past the end", ico({{32, 32, 64, 22}}).substr(0, 40)},
      {"offset past the end", ico({{32, 32, 8, 5000}})},
      {"offset + size overflows", ico({{32, 32, 0x20, 0xFFFFFFF0u}})},
      {"the chosen image is empty", ico({{16, 16, 10, 0}, {32, 32, 0, 0}})},
  };
  for (const auto& c : cases) EXPECT_FALSE(chooseIcoImage(c.bytes).has_value()) << c.name;
}

TEST(ChooseIcoImage, TheProgramsOwnIconsGiveTheir256PixelImage) {
  for (const auto& [state, bytes] : trayIcons()) {
    const auto image = chooseIcoImage(bytes);
    ASSERT_TRUE(image.has_value()) << state;
    EXPECT_EQ(image->width, 256) << state;
    EXPECT_EQ(image->height, 256) << state;
    EXPECT_EQ(bytes.substr(image->offset, 8), "\x89PNG\r\n\x1a\n") << state;
  }
}

}  // namespace
}  // namespace velora
