// The Windows listen table: which process listens on which TCP port, read
// from the owner-pid tables of GetExtendedTcpTable (through the IpHlpApi
// facade) and decoded here without any Windows header, so the decoding is
// tested on every platform.
//
// Table layout (all 32-bit fields little-endian, as on every Windows the
// node runs on): a 32-bit entry count, then that many rows.
//   IPv4 row, 24 bytes: state, local address, local port, remote address,
//                       remote port, owning pid.
//   IPv6 row, 56 bytes: local address (16 bytes), local scope id, local
//                       port, remote address (16 bytes), remote scope id,
//                       remote port, state, owning pid.
// A port field holds the port in network byte order in its two low bytes.
// Rows that the buffer does not hold completely are ignored, whatever the
// count says.
//
// Thread-safety: pure functions apart from the facade calls, which are
// safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "os/host.h"
#include "platform/windows/win32/iphlpapi.h"

namespace velora {

inline constexpr uint32_t kTcpStateListen = 2;

// The listening rows of one family's table, in table order.
[[nodiscard]] std::vector<ListenEntry> parseListenTable(std::span<const uint8_t> table, win32::TcpFamily family);

// The owning pid of the first listening row on `port` in one family's
// table; none when the port is not there or the table cannot be read.
[[nodiscard]] std::optional<int> listenTablePID(win32::IpHlpApi& api, int port, win32::TcpFamily family);
[[nodiscard]] bool portInListenTable(win32::IpHlpApi& api, int port, win32::TcpFamily family);

// Both families, IPv4 rows first: the listen table of a Windows Host. An
// IPv4 table that cannot be read is an error; a missing IPv6 table (no
// IPv6 stack) only contributes no rows.
[[nodiscard]] Result<std::vector<ListenEntry>> readListenTable(win32::IpHlpApi& api);

}  // namespace velora
