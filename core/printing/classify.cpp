#include "core/printing/classify.h"

#include <algorithm>
#include <array>

#include "core/net/http_client.h"
#include "core/util/format.h"
#include "core/util/json.h"
#include "core/util/strings.h"

namespace velora {
namespace {

constexpr std::array<std::string_view, 4> kVirtualMarks = {"pdf", "xps", "fax", "onenote"};
// A setup offer is a few kilobytes; anything far larger is no node of ours.
constexpr size_t kProbeBodyLimit = 1 << 20;

bool hasVirtualMark(std::string_view text) {
  const std::string lower = asciiLower(text);
  return std::any_of(kVirtualMarks.begin(), kVirtualMarks.end(),
                     [&](std::string_view mark) { return contains(lower, mark); });
}

bool isDecimal(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Host part of a URL: IPv6 literals need brackets.
std::string urlHost(const std::string& ip) { return ip.find(':') != std::string::npos ? "[" + ip + "]" : ip; }

bool isNodeOffer(std::string_view body) {
  auto parsed = parseJson(body);
  if (!parsed || !parsed->is_object()) return false;
  const auto* node = parsed->as_object().if_contains("node");
  return node != nullptr && node->is_object() && node->as_object().contains("name");
}

}  // namespace

bool isIPv4(std::string_view s) {
  const auto parts = split(s, ".");
  if (parts.size() != 4) return false;
  return std::all_of(parts.begin(), parts.end(), [](const std::string& p) {
    return !p.empty() && p.size() <= 3 && isDecimal(p) && std::stoi(p) <= 255;
  });
}

bool IsVirtualPrinter(std::string_view name, std::string_view driver) {
  return hasVirtualMark(name) || hasVirtualMark(driver);
}

bool isSharedPortName(std::string_view port) { return startsWith(port, "\\\\"); }

bool isTcpIpPortName(std::string_view port) { return !port.empty() && (startsWith(port, "IP_") || isIPv4(port)); }

bool IsNetworkSharedPrinter(PrintSystem& ps, const std::string& printer) {
  return isSharedPortName(ps.printerPort(printer));
}

bool IsTcpIpNetworkPrinter(PrintSystem& ps, const std::string& printer) {
  return isTcpIpPortName(ps.printerPort(printer));
}

PrinterKind classifyPrinter(PrintSystem& ps, const std::string& printer, const std::string& driver) {
  PrinterKind k;
  k.port = ps.printerPort(printer);
  k.tcpIp = isTcpIpPortName(k.port);
  k.networked = isSharedPortName(k.port) || k.tcpIp;
  k.isVirtual = IsVirtualPrinter(printer, driver) || ps.isVirtualDevice(printer);
  return k;
}

std::string extractIPFromPort(std::string_view portName) {
  const std::string_view t = trimSpace(portName);
  if (t.size() >= 3 && startsWith(t, "IP_")) return std::string(t.substr(3));
  return std::string(t);
}

std::string portHostAddress(PrintSystem& ps, const std::string& portName) {
  if (portName.empty()) return {};
  std::string host = ps.tcpIpPortAddress(portName);
  if (host.empty()) host = extractIPFromPort(portName);
  return host;
}

bool DetectVeloraServer(const std::string& ip, int port, std::chrono::milliseconds timeout) {
  if (ip.empty() || port <= 0) return false;
  HttpClientRequest req;
  req.url = sprintf("http://%s:%d/api/setup", urlHost(ip), port);
  req.timeout = timeout;
  req.maxBody = kProbeBodyLimit;
  auto res = httpRequest(req);
  if (!res || res->status != 200) return false;
  return isNodeOffer(res->body);
}

}  // namespace velora
