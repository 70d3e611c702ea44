#include "platform/windows/listen_table.h"

#include <cstddef>

#include "core/util/format.h"

namespace velora {

namespace {

// The documented row layouts of the owner-pid tables. They are used only
// for their offsets and sizes: fields are decoded byte by byte, so the
// parser gives the same answers on a host of any byte order.
struct TcpRowOwnerPid {
  uint32_t state;
  uint32_t localAddr;
  uint32_t localPort;
  uint32_t remoteAddr;
  uint32_t remotePort;
  uint32_t owningPid;
};
static_assert(sizeof(TcpRowOwnerPid) == 24);

struct Tcp6RowOwnerPid {
  uint8_t localAddr[16];
  uint32_t localScopeId;
  uint32_t localPort;
  uint8_t remoteAddr[16];
  uint32_t remoteScopeId;
  uint32_t remotePort;
  uint32_t state;
  uint32_t owningPid;
};
static_assert(sizeof(Tcp6RowOwnerPid) == 56);

// The count is a 32-bit field; the rows follow it with 4-byte alignment.
constexpr size_t kRowsOffset = 4;

struct RowLayout {
  size_t size;
  size_t state;
  size_t localPort;
  size_t pid;
};

template <class Row>
constexpr RowLayout layoutOf() {
  return {sizeof(Row), offsetof(Row, state), offsetof(Row, localPort), offsetof(Row, owningPid)};
}

constexpr RowLayout layoutFor(win32::TcpFamily family) {
  return family == win32::TcpFamily::V6 ? layoutOf<Tcp6RowOwnerPid>() : layoutOf<TcpRowOwnerPid>();
}

// Callers guarantee four readable bytes at `at`.
uint32_t readLE32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
         static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// The port sits in network byte order in the field's two low bytes, which a
// little-endian read delivers swapped.
int portOfField(uint32_t field) { return static_cast<int>((field & 0xFFu) << 8 | (field >> 8 & 0xFFu)); }

}  // namespace

std::vector<ListenEntry> parseListenTable(std::span<const uint8_t> table, win32::TcpFamily family) {
  std::vector<ListenEntry> out;
  if (table.size() < kRowsOffset) return out;
  const RowLayout row = layoutFor(family);
  const size_t claimed = readLE32(table, 0);
  const size_t fitting = (table.size() - kRowsOffset) / row.size;
  const size_t count = claimed < fitting ? claimed : fitting;
  for (size_t i = 0; i < count; ++i) {
    const size_t base = kRowsOffset + i * row.size;
    if (readLE32(table, base + row.state) != kTcpStateListen) continue;
    out.push_back({portOfField(readLE32(table, base + row.localPort)),
                   static_cast<int>(readLE32(table, base + row.pid))});
  }
  return out;
}

std::optional<int> listenTablePID(win32::IpHlpApi& api, int port, win32::TcpFamily family) {
  auto table = api.listenerTable(family);
  if (!table) return std::nullopt;
  for (const auto& entry : parseListenTable(*table, family)) {
    if (entry.port == port) return entry.pid;
  }
  return std::nullopt;
}

bool portInListenTable(win32::IpHlpApi& api, int port, win32::TcpFamily family) {
  return listenTablePID(api, port, family).has_value();
}

Result<std::vector<ListenEntry>> readListenTable(win32::IpHlpApi& api) {
  auto v4 = api.listenerTable(win32::TcpFamily::V4);
  if (!v4) return fail(errorf("无法读取监听端口表：%w", v4.error()));
  std::vector<ListenEntry> out = parseListenTable(*v4, win32::TcpFamily::V4);
  if (auto v6 = api.listenerTable(win32::TcpFamily::V6)) {
    auto more = parseListenTable(*v6, win32::TcpFamily::V6);
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}

}  // namespace velora
