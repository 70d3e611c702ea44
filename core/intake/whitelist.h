// The clients admitted to the RAW ports and the guarded API: a set of
// canonical address texts, filled from the configuration and replaced by the
// whitelist route. Loopback addresses and this PC's own addresses are always
// admitted, whatever the list holds.
//
// Thread-safety: all members are safe from any thread; mu guards ips (Set
// writes, Allow and Count read). The interface-address test of Allow runs
// before the lock is taken.
#pragma once

#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/config/config.h"
#include "os/host.h"

namespace velora {

// Canonical text of an address (IPv4-mapped IPv6 becomes dotted IPv4), after
// dropping blanks and a ":port" or "[v6]:port" suffix; none when it is not an
// IP address by the strict rules of core/util/ipaddr.h, the same on every
// platform.
std::optional<std::string> normalizeIP(std::string_view text);
bool isLoopbackIP(const std::string& canonical);
// True when the address is on one of this PC's interfaces.
bool isLocalIP(Host& host, const std::string& ip);

class Whitelist {
 public:
  explicit Whitelist(Host& host) : host_(host) {}

  void Set(const std::vector<WLItem>& items);
  [[nodiscard]] bool Allow(const std::string& ip) const;
  [[nodiscard]] int Count() const;

 private:
  Host& host_;
  mutable std::shared_mutex mu_;
  std::set<std::string> ips_;
};

}  // namespace velora
