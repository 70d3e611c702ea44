#include "core/install/port_name.h"

#include "core/util/format.h"
#include "core/util/strings.h"

namespace velora {

int rawPortOrDefault(int port) { return port <= 0 ? kDefaultRawPort : port; }

std::string installPortName(std::string_view ip, int port) {
  if (port == kDefaultRawPort || port <= 0) return "IP_" + std::string(ip);
  return sprintf("IP_%s_%d", ip, port);
}

InstallPortTarget parseInstallPortName(std::string_view portName) {
  std::string_view rest = portName;
  if (rest.starts_with("IP_")) rest.remove_prefix(3);
  const size_t us = rest.find('_');
  if (us == std::string_view::npos) return InstallPortTarget{std::string(rest), kDefaultRawPort};
  const auto port = parseInt(rest.substr(us + 1));
  const bool usable = port && *port > 0 && *port <= 2147483647LL;
  return InstallPortTarget{std::string(rest.substr(0, us)), usable ? static_cast<int>(*port) : kDefaultRawPort};
}

Result<int> installRawPort(int requested) {
  const int port = rawPortOrDefault(requested);
  if (port > 65535) return fail("RAW 端口必须是 1~65535 的数字");
  return port;
}

}  // namespace velora
