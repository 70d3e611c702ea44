// The name of the TCP/IP port through which a printer of this PC prints to a
// RAW port of another node, and the reading of that name back. The name is
// the only record of an installation: the node keeps no list of its own.
//
//   RAW port            port name
//   9100, 0 or less     IP_<address>
//   any other           IP_<address>_<port>
//
// Reading back: the exact prefix "IP_" is dropped (a lower-case "ip_" is
// not); the text before the first "_" of the rest is the address, the text
// after it the port, 9100 when it is not a decimal number or is 0 or less;
// without a "_" the whole rest is the address and the port is 9100. The
// address need not be an IP address: Windows names its own ports this way.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "core/util/error.h"

namespace velora {

inline constexpr int kDefaultRawPort = 9100;

// 9100 for 0 or less, the port itself otherwise.
int rawPortOrDefault(int port);

// The port name for an address and RAW port (table above).
std::string installPortName(std::string_view ip, int port);

struct InstallPortTarget {
  std::string nodeIP;
  int port = kDefaultRawPort;
};
// The address and RAW port a port name points at (rules above).
InstallPortTarget parseInstallPortName(std::string_view portName);

// The RAW port of an installation request: 9100 for 0 or less; above 65535
// fails with "RAW 端口必须是 1~65535 的数字".
[[nodiscard]] Result<int> installRawPort(int requested);

}  // namespace velora
