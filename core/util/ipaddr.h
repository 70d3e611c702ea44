// IP address texts, parsed and written by the node's own rules so that every
// platform reads a whitelist entry the same way. The system parsers do not:
// Windows' accepts short and octal forms ("192.168.1" is 192.168.0.1,
// "010.0.0.1" is 8.0.0.1), which would let a hand-edited entry admit
// another PC.
//
// Accepted: IPv4 as exactly four decimal parts 0-255 without leading zeros;
// IPv6 as eight groups of one to four hex digits, with at most one "::" and
// optionally an IPv4 tail in that same strict form. No zone ("%eth0"), no
// brackets, no blanks: callers strip those.
// Written: IPv4 in dotted decimal; IPv6 in the recommended form (lower-case
// hex, no leading zeros, the longest run of two or more zero groups as
// "::", the first of equal runs).
//
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velora {

struct IpAddress {
  bool v6 = false;
  // IPv4 in the first four bytes; IPv6 in all sixteen, network byte order.
  std::array<uint8_t, 16> bytes{};

  [[nodiscard]] static IpAddress V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  [[nodiscard]] bool isV4Mapped() const;
  // The IPv4 address an IPv4-mapped IPv6 address stands for; itself otherwise.
  [[nodiscard]] IpAddress unmapped() const;
  [[nodiscard]] bool isLoopback() const;
  bool operator==(const IpAddress&) const = default;
};

[[nodiscard]] std::optional<IpAddress> parseIPv4(std::string_view text);
[[nodiscard]] std::optional<IpAddress> parseIPv6(std::string_view text);
// Either family.
[[nodiscard]] std::optional<IpAddress> parseIP(std::string_view text);
[[nodiscard]] std::string ipText(const IpAddress& addr);

}  // namespace velora
