// What kind of printer a local printer is, told from its port name and its
// printer and driver names: a connection to another PC's share, a printer on
// a TCP/IP port, a virtual (file-writing) printer. Every backend answers port
// names in the Windows form ("IP_10.0.0.5", "\\PC\Queue", "USB001"; the cups
// backend derives them from device URIs), so these rules hold unchanged for
// all of them. Also the probe that asks a printer's host whether it is itself
// a node of this system.
//
// Thread-safety: stateless; safe from any thread (the PrintSystem calls are
// the backend's own, which are thread-safe).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "os/print_system.h"

namespace velora {

// Lenient dotted quad: four parts of one to three decimal digits, each at
// most 255; leading zeros and any first part allowed (not an address check).
[[nodiscard]] bool isIPv4(std::string_view s);

// A printer or driver name that marks a PDF, XPS, fax or OneNote writer
// (plain substring test, any letter case).
[[nodiscard]] bool IsVirtualPrinter(std::string_view name, std::string_view driver);

// Port-name rules: a UNC path is a connection to another PC's share; a
// Standard TCP/IP port is named IP_... or is a bare dotted quad.
[[nodiscard]] bool isSharedPortName(std::string_view port);
[[nodiscard]] bool isTcpIpPortName(std::string_view port);

// The same rules applied to a printer's port as the print system reports it
// (an unreadable port counts as neither).
[[nodiscard]] bool IsNetworkSharedPrinter(PrintSystem& ps, const std::string& printer);
[[nodiscard]] bool IsTcpIpNetworkPrinter(PrintSystem& ps, const std::string& printer);

// The classification the printer scan stores for one printer, read with a
// single port look-up.
struct PrinterKind {
  std::string port;        // as printerPort() gives it; empty when unreadable
  bool networked = false;  // shared by another PC or on a TCP/IP port
  bool tcpIp = false;      // on a TCP/IP port (its host may be another node)
  bool isVirtual = false;  // by name, by driver, or by the backend's device
};
[[nodiscard]] PrinterKind classifyPrinter(PrintSystem& ps, const std::string& printer, const std::string& driver);

// The host part of a port name with the IP_ prefix ("IP_192.168.1.30" gives
// "192.168.1.30"); any other name comes back trimmed but otherwise unchanged.
[[nodiscard]] std::string extractIPFromPort(std::string_view portName);

// The address to probe for a printer's port: the backend's own answer for
// the port, else the text extractIPFromPort gives.
[[nodiscard]] std::string portHostAddress(PrintSystem& ps, const std::string& portName);

// True when http://ip:port/api/setup answers 200 with a JSON object whose
// "node" is an object holding a "name" key (any value). Every failure --
// empty address, bad port, transport error, timeout, other status, a body
// that is not such JSON -- is false. Blocks for at most `timeout`.
[[nodiscard]] bool DetectVeloraServer(const std::string& ip, int port, std::chrono::milliseconds timeout);

}  // namespace velora
