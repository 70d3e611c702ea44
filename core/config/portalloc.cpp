#include "core/config/portalloc.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <exception>
#include <optional>
#include <set>

namespace velora {

namespace asio = boost::asio;

namespace {

constexpr int kHighestPort = 65535;

bool validPort(int port) { return port > 0 && port <= kHighestPort; }

// The highest port the range allows, none when the range is unbounded.
std::optional<long long> rangeEnd(const Config& cfg) {
  if (cfg.RawPortRange <= 0) return std::nullopt;
  return static_cast<long long>(cfg.RawStartPort) + cfg.RawPortRange;
}

bool pastRange(const Config& cfg, int port) {
  const auto end = rangeEnd(cfg);
  return end && port > *end;
}

// Port 0 and below mean "none assigned", so a search never starts there
// even when the configuration holds such a start.
int searchStart(const Config& cfg) { return cfg.RawStartPort > 0 ? cfg.RawStartPort : 1; }

bool dialProbeOnce(int port, std::chrono::milliseconds timeout) {
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  const asio::ip::tcp::endpoint target(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  std::optional<boost::system::error_code> outcome;
  sock.async_connect(target, [&](const boost::system::error_code& ec) { outcome = ec; });
  io.run_for(timeout);
  boost::system::error_code ignored;
  if (!outcome) {
    // Out of time: closing aborts the pending connect, whose handler must
    // still run before the socket and the context go away.
    sock.close(ignored);
    io.restart();
    io.run();
    return false;
  }
  const bool connected = !*outcome;
  sock.close(ignored);
  return connected;
}

}  // namespace

bool dialProbe(int port, std::chrono::milliseconds timeout) {
  if (!validPort(port)) return false;
  try {
    return dialProbeOnce(port, timeout);
  } catch (const std::exception&) {
    // Only resource exhaustion (no descriptor, no event queue) lands here;
    // a probe that cannot run says nothing about the port.
    return false;
  }
}

bool portBusy(Host& host, int port) {
  if (auto table = host.listenTable()) {
    for (const auto& entry : *table) {
      if (entry.port == port) return true;
    }
  }
  return dialProbe(port);
}

int PortOwnerPID(Host& host, int port) {
  auto table = host.listenTable();
  if (!table) return 0;
  for (const auto& entry : *table) {
    if (entry.port == port && entry.pid > 0) return entry.pid;
  }
  return 0;
}

std::vector<std::string> AllocatePorts(Config& cfg, const PortBusyFunc& busy) {
  std::vector<std::string> conflicts;
  std::set<int> used;
  for (const auto& p : cfg.Printers) {
    if (p.Port <= 0) continue;
    if (!used.insert(p.Port).second) conflicts.push_back(p.LocalName);
  }

  int k = searchStart(cfg);
  for (auto& p : cfg.Printers) {
    if (!p.Enabled || p.Port > 0) continue;
    while (k <= kHighestPort && (used.contains(k) || busy(k))) ++k;
    // Past 65535 there is no port to give, range or not.
    if (pastRange(cfg, k) || k > kHighestPort) {
      // k stays: the printers after this one get the same answer at once.
      conflicts.push_back(p.LocalName);
      p.Port = 0;
      continue;
    }
    p.Port = k;
    used.insert(k);
    cfg.PortHistory[p.LocalName] = k;
    ++k;
  }
  return conflicts;
}

int AssignNewPort(Config& cfg, const std::string& localName, const PortBusyFunc& busy) {
  std::set<int> taken;
  for (const auto& p : cfg.Printers) {
    // Byte-exact on purpose: a printer's own current port must not block it.
    if (p.Port > 0 && p.LocalName != localName) taken.insert(p.Port);
  }

  int found = 0;
  for (int i = searchStart(cfg);; ++i) {
    if (pastRange(cfg, i) || i > kHighestPort) return 0;
    if (!taken.contains(i) && !busy(i)) {
      found = i;
      break;
    }
  }

  PrinterInfo* p = cfg.FindPrinter(localName);
  if (p == nullptr) return found;
  p->Port = found;
  p->ManualPort = false;
  cfg.PortHistory[localName] = found;
  return found;
}

}  // namespace velora
