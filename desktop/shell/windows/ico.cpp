#include "desktop/shell/windows/ico.h"

namespace velora {
namespace {

constexpr size_t kHeaderBytes = 6;
constexpr size_t kEntryBytes = 16;

uint32_t readLE(std::string_view b, size_t at, size_t width) {
  uint32_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
  return v;
}

int sideOf(uint32_t stored) { return stored == 0 ? 256 : static_cast<int>(stored); }

}  // namespace

std::optional<IcoImage> chooseIcoImage(std::string_view bytes) {
  if (bytes.size() < kHeaderBytes) return std::nullopt;
  const uint32_t reserved = readLE(bytes, 0, 2);
  const uint32_t type = readLE(bytes, 2, 2);
  const uint32_t count = readLE(bytes, 4, 2);
  if (reserved != 0 || type != 1 || count == 0) return std::nullopt;
  if (bytes.size() < kHeaderBytes + count * kEntryBytes) return std::nullopt;

  std::optional<IcoImage> best;
  long long bestArea = -1;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t at = kHeaderBytes + i * kEntryBytes;
    IcoImage e;
    e.width = sideOf(readLE(bytes, at, 1));
    e.height = sideOf(readLE(bytes, at + 1, 1));
    e.size = readLE(bytes, at + 8, 4);
    e.offset = readLE(bytes, at + 12, 4);
    const long long area = static_cast<long long>(e.width) * e.height;
    // Strictly greater: the earlier entry keeps a full tie.
    if (area > bestArea || (area == bestArea && e.size > best->size)) {
      best = e;
      bestArea = area;
    }
  }
  if (best->size == 0) return std::nullopt;
  // offset + size > length, without the sum overflowing.
  if (best->offset > bytes.size() || best->size > bytes.size() - best->offset) return std::nullopt;
  return best;
}

}  // namespace velora
