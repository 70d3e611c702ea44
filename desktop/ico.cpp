#include "desktop/ico.h"

#include <cstdint>

namespace velora {
namespace {

uint32_t le(std::string_view d, size_t at, size_t width) {
  uint32_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(d[at + i])) << (8 * i);
  return v;
}

}  // namespace

std::optional<std::string_view> largestIcoImage(std::string_view ico) {
  constexpr size_t kHeader = 6;
  constexpr size_t kEntry = 16;
  if (ico.size() < kHeader || le(ico, 0, 2) != 0 || le(ico, 2, 2) != 1) return std::nullopt;
  const size_t count = le(ico, 4, 2);
  if (count == 0 || ico.size() < kHeader + count * kEntry) return std::nullopt;
  size_t best = 0;
  uint64_t bestArea = 0;
  uint32_t bestBytes = 0;
  for (size_t i = 0; i < count; ++i) {
    const size_t e = kHeader + i * kEntry;
    const uint64_t w = le(ico, e, 1) == 0 ? 256 : le(ico, e, 1);
    const uint64_t h = le(ico, e + 1, 1) == 0 ? 256 : le(ico, e + 1, 1);
    const uint32_t bytes = le(ico, e + 8, 4);
    if (i == 0 || w * h > bestArea || (w * h == bestArea && bytes > bestBytes)) {
      best = i;
      bestArea = w * h;
      bestBytes = bytes;
    }
  }
  const size_t e = kHeader + best * kEntry;
  const uint64_t offset = le(ico, e + 12, 4);
  if (bestBytes == 0 || offset + bestBytes > ico.size()) return std::nullopt;
  return ico.substr(static_cast<size_t>(offset), bestBytes);
}

bool isPng(std::string_view image) { return image.starts_with("\x89PNG\r\n\x1a\n"); }

}  // namespace velora
