#include "core/intake/whitelist.h"

#include <mutex>

#include "core/util/ipaddr.h"
#include "core/util/strings.h"

namespace velora {

std::optional<std::string> normalizeIP(std::string_view text) {
  std::string_view s = trimSpace(text);
  if (s.starts_with('[')) {
    const auto close = s.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view rest = s.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
    s = s.substr(1, close - 1);
  } else if (const auto colon = s.find(':'); colon != std::string_view::npos && s.find(':', colon + 1) == std::string_view::npos) {
    s = s.substr(0, colon);  // host:port with an IPv4 or name host
  }
  auto addr = parseIP(s);
  if (!addr) return std::nullopt;
  return ipText(addr->unmapped());
}

bool isLoopbackIP(const std::string& canonical) {
  auto addr = parseIP(canonical);
  return addr && addr->isLoopback();
}

bool isLocalIP(Host& host, const std::string& ip) {
  auto addrs = host.interfaceAddresses();
  if (!addrs) return false;
  for (const auto& a : *addrs) {
    if (a == ip) return true;
    if (auto n = normalizeIP(a); n && *n == ip) return true;
  }
  return false;
}

void Whitelist::Set(const std::vector<WLItem>& items) {
  std::set<std::string> next;
  for (const auto& item : items) {
    if (auto ip = normalizeIP(item.IP)) next.insert(*ip);
  }
  std::unique_lock lock(mu_);
  ips_ = std::move(next);
}

bool Whitelist::Allow(const std::string& ip) const {
  const auto canonical = normalizeIP(ip);
  if (!canonical) return false;
  if (isLoopbackIP(*canonical)) return true;
  if (isLocalIP(host_, *canonical)) return true;
  std::shared_lock lock(mu_);
  return ips_.contains(*canonical);
}

int Whitelist::Count() const {
  std::shared_lock lock(mu_);
  return static_cast<int>(ips_.size());
}

}  // namespace velora
