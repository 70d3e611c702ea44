#include "platform/windows/listen_table.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>

namespace velora {

// Found by argument lookup, so it lives beside ListenEntry; internal to this test.
static bool operator==(const ListenEntry& a, const ListenEntry& b) { return a.port == b.port && a.pid == b.pid; }
static void PrintTo(const ListenEntry& e, std::ostream* os) { *os << "{port " << e.port << ", pid " << e.pid << "}"; }

namespace {

using win32::TcpFamily;

constexpr uint32_t kEstablished = 5;

// The iphlpapi facade with tables the test wrote byte by byte.
class FakeIpHlpApi : public win32::IpHlpApi {
 public:
  std::map<TcpFamily, Result<std::vector<uint8_t>>> tables;

  Result<std::vector<uint8_t>> listenerTable(TcpFamily family) override {
    const auto it = tables.find(family);
    if (it == tables.end()) return fail("GetExtendedTcpTable 调用失败（错误码 87）");
    return it->second;
  }
};

struct Row {
  uint32_t state;
  int localPort;
  uint32_t pid;
  int remotePort = 0;
};

void putLE32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A port field as the system fills it: the port's bytes in network order,
// then two bytes that carry no meaning (garbage, to prove they are ignored).
void putPort(std::vector<uint8_t>& b, size_t at, int port) {
  b[at] = static_cast<uint8_t>(port >> 8);
  b[at + 1] = static_cast<uint8_t>(port);
  b[at + 2] = 0xAB;
  b[at + 3] = 0xCD;
}

// The documented layouts, offsets written out by hand.
std::vector<uint8_t> v4Table(const std::vector<Row>& rows, std::optional<uint32_t> count = {}) {
  std::vector<uint8_t> b(4 + rows.size() * 24, 0);
  putLE32(b, 0, count.value_or(static_cast<uint32_t>(rows.size())));
  for (size_t i = 0; i < rows.size(); ++i) {
    const size_t r = 4 + i * 24;
    putLE32(b, r + 0, rows[i].state);
    b[r + 4] = 127, b[r + 7] = 1;  // local address 127.0.0.1
    putPort(b, r + 8, rows[i].localPort);
    putPort(b, r + 16, rows[i].remotePort);
    putLE32(b, r + 20, rows[i].pid);
  }
  return b;
}

std::vector<uint8_t> v6Table(const std::vector<Row>& rows, std::optional<uint32_t> count = {}) {
  std::vector<uint8_t> b(4 + rows.size() * 56, 0);
  putLE32(b, 0, count.value_or(static_cast<uint32_t>(rows.size())));
  for (size_t i = 0; i < rows.size(); ++i) {
    const size_t r = 4 + i * 56;
    b[r + 15] = 1;            // local address ::1
    putLE32(b, r + 16, 2);    // local scope id
    putPort(b, r + 20, rows[i].localPort);
    putLE32(b, r + 40, 2);    // remote scope id
    putPort(b, r + 44, rows[i].remotePort);
    putLE32(b, r + 48, rows[i].state);
    putLE32(b, r + 52, rows[i].pid);
  }
  return b;
}

std::vector<uint8_t> tableFor(TcpFamily family, const std::vector<Row>& rows, std::optional<uint32_t> count = {}) {
  return family == TcpFamily::V6 ? v6Table(rows, count) : v4Table(rows, count);
}

class ListenTableTest : public ::testing::TestWithParam<TcpFamily> {};

INSTANTIATE_TEST_SUITE_P(Families, ListenTableTest, ::testing::Values(TcpFamily::V4, TcpFamily::V6),
                         [](const auto& info) { return info.param == TcpFamily::V6 ? "IPv6" : "IPv4"; });

TEST_P(ListenTableTest, ListeningRowsGiveTheirPortAndOwner) {
  // 9100 is 0x238C; read without the byte swap it would be 35875.
  const auto table = tableFor(GetParam(), {
                                              {kTcpStateListen, 9100, 1111},
                                              {kEstablished, 9200, 2222, 9300},
                                              {kTcpStateListen, 80, 3333, 9400},
                                              {kTcpStateListen, 9100, 4444},
                                          });
  EXPECT_EQ(parseListenTable(table, GetParam()),
            (std::vector<ListenEntry>{{9100, 1111}, {80, 3333}, {9100, 4444}}));

  FakeIpHlpApi api;
  api.tables.emplace(GetParam(), table);
  struct Case {
    int port;
    std::optional<int> pid;
  };
  const Case cases[] = {
      {9100, 1111},           // the first match wins
      {80, 3333},
      {9200, std::nullopt},   // not listening
      {9400, std::nullopt},   // a remote port is no local one
      {35875, std::nullopt},  // the bytes of 9100 taken in the wrong order
      {8080, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(listenTablePID(api, c.port, GetParam()), c.pid) << c.port;
    EXPECT_EQ(portInListenTable(api, c.port, GetParam()), c.pid.has_value()) << c.port;
  }
}

TEST_P(ListenTableTest, ShortBuffersAndOverstatedCountsReadOnlyWholeRows) {
  const TcpFamily family = GetParam();
  const auto full = tableFor(family, {{kTcpStateListen, 9100, 1}, {kTcpStateListen, 9101, 2}});
  const size_t rowSize = family == TcpFamily::V6 ? 56 : 24;

  auto overstated = full;
  putLE32(overstated, 0, 0xFFFFFFFFu);
  EXPECT_EQ(parseListenTable(overstated, family), (std::vector<ListenEntry>{{9100, 1}, {9101, 2}}));

  // Every cut of the buffer: only rows that lie completely inside count.
  for (size_t len = 0; len <= full.size(); ++len) {
    const std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(len));
    const size_t whole = len < 4 ? 0 : (len - 4) / rowSize;
    EXPECT_EQ(parseListenTable(cut, family).size(), whole) << len;
  }

  const auto understated = tableFor(family, {{kTcpStateListen, 9100, 1}, {kTcpStateListen, 9101, 2}}, 1);
  EXPECT_EQ(parseListenTable(understated, family), (std::vector<ListenEntry>{{9100, 1}}));
}

TEST_P(ListenTableTest, FailedOrEmptyTablesHoldNoListener) {
  FakeIpHlpApi api;
  EXPECT_EQ(listenTablePID(api, 9100, GetParam()), std::nullopt);
  api.tables.emplace(GetParam(), std::vector<uint8_t>{});
  EXPECT_FALSE(portInListenTable(api, 9100, GetParam()));
}

TEST(ListenTable, EachFamilyIsReadWithItsOwnLayout) {
  // The same listener written in both layouts: read with the other family's
  // layout it must not be taken for a listener on the port.
  const auto v4 = v4Table({{kTcpStateListen, 9100, 42}});
  const auto v6 = v6Table({{kTcpStateListen, 9100, 42}});
  EXPECT_EQ(parseListenTable(v4, TcpFamily::V4), (std::vector<ListenEntry>{{9100, 42}}));
  EXPECT_EQ(parseListenTable(v6, TcpFamily::V6), (std::vector<ListenEntry>{{9100, 42}}));
  for (const auto& e : parseListenTable(v6, TcpFamily::V4)) EXPECT_NE(e.port, 9100);
  for (const auto& e : parseListenTable(v4, TcpFamily::V6)) EXPECT_NE(e.port, 9100);
}

TEST(ListenTable, HostTableListsIPv4RowsThenIPv6Rows) {
  FakeIpHlpApi api;
  api.tables.emplace(TcpFamily::V4, v4Table({{kTcpStateListen, 9100, 10}, {kEstablished, 9101, 11}}));
  api.tables.emplace(TcpFamily::V6, v6Table({{kTcpStateListen, 9102, 12}}));
  auto all = readListenTable(api);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, (std::vector<ListenEntry>{{9100, 10}, {9102, 12}}));

  // Without an IPv6 stack the IPv4 rows still count.
  api.tables.erase(TcpFamily::V6);
  all = readListenTable(api);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, (std::vector<ListenEntry>{{9100, 10}}));

  api.tables.erase(TcpFamily::V4);
  all = readListenTable(api);
  ASSERT_FALSE(all.has_value());
  EXPECT_NE(all.error().cause(), nullptr);
}

}  // namespace
}  // namespace velora
