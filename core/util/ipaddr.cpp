#include "core/util/ipaddr.h"

#include <cstdio>
#include <vector>

namespace velora {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One hex group of one to four digits; none otherwise.
std::optional<uint16_t> parseGroup(std::string_view g) {
  if (g.empty() || g.size() > 4) return std::nullopt;
  unsigned v = 0;
  for (const char c : g) {
    const int h = hexValue(c);
    if (h < 0) return std::nullopt;
    v = v << 4 | static_cast<unsigned>(h);
  }
  return static_cast<uint16_t>(v);
}

// The groups of one side of "::" (or of the whole text), with an IPv4 tail
// allowed as the last part when allowTail; each tail counts as two groups.
bool parseGroups(std::string_view side, bool allowTail, std::vector<uint16_t>& out) {
  if (side.empty()) return true;
  size_t start = 0;
  for (;;) {
    const size_t colon = side.find(':', start);
    const std::string_view part = side.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    if (colon == std::string_view::npos && allowTail && part.find('.') != std::string_view::npos) {
      auto v4 = parseIPv4(part);
      if (!v4) return false;
      out.push_back(static_cast<uint16_t>(v4->bytes[0] << 8 | v4->bytes[1]));
      out.push_back(static_cast<uint16_t>(v4->bytes[2] << 8 | v4->bytes[3]));
      return true;
    }
    auto g = parseGroup(part);
    if (!g) return false;
    out.push_back(*g);
    if (colon == std::string_view::npos) return true;
    start = colon + 1;
  }
}

}  // namespace

IpAddress IpAddress::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IpAddress ip;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

bool IpAddress::isV4Mapped() const {
  if (!v6) return false;
  for (int i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[10] == 0xff && bytes[11] == 0xff;
}

IpAddress IpAddress::unmapped() const {
  if (!isV4Mapped()) return *this;
  return V4(bytes[12], bytes[13], bytes[14], bytes[15]);
}

bool IpAddress::isLoopback() const {
  const IpAddress a = unmapped();
  if (!a.v6) return a.bytes[0] == 127;
  for (int i = 0; i < 15; ++i) {
    if (a.bytes[i] != 0) return false;
  }
  return a.bytes[15] == 1;
}

std::optional<IpAddress> parseIPv4(std::string_view text) {
  IpAddress ip;
  size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at >= text.size() || text[at] != '.') return std::nullopt;
      ++at;
    }
    const size_t begin = at;
    unsigned v = 0;
    while (at < text.size() && isDigit(text[at]) && at - begin < 3) v = v * 10 + static_cast<unsigned>(text[at++] - '0');
    const size_t digits = at - begin;
    if (digits == 0 || v > 255) return std::nullopt;
    if (digits > 1 && text[begin] == '0') return std::nullopt;
    ip.bytes[part] = static_cast<uint8_t>(v);
  }
  if (at != text.size()) return std::nullopt;
  return ip;
}

std::optional<IpAddress> parseIPv6(std::string_view text) {
  if (text.find(':') == std::string_view::npos) return std::nullopt;
  std::vector<uint16_t> head;
  std::vector<uint16_t> tail;
  const size_t gap = text.find("::");
  if (gap != std::string_view::npos) {
    const std::string_view after = text.substr(gap + 2);
    if (after.find("::") != std::string_view::npos) return std::nullopt;
    if (!parseGroups(text.substr(0, gap), false, head) || !parseGroups(after, true, tail)) return std::nullopt;
    // "::" stands for at least one zero group.
    if (head.size() + tail.size() > 7) return std::nullopt;
  } else {
    if (!parseGroups(text, true, head) || head.size() != 8) return std::nullopt;
  }
  IpAddress ip;
  ip.v6 = true;
  for (size_t i = 0; i < head.size(); ++i) {
    ip.bytes[2 * i] = static_cast<uint8_t>(head[i] >> 8);
    ip.bytes[2 * i + 1] = static_cast<uint8_t>(head[i]);
  }
  const size_t first = 8 - tail.size();
  for (size_t i = 0; i < tail.size(); ++i) {
    ip.bytes[2 * (first + i)] = static_cast<uint8_t>(tail[i] >> 8);
    ip.bytes[2 * (first + i) + 1] = static_cast<uint8_t>(tail[i]);
  }
  return ip;
}

std::optional<IpAddress> parseIP(std::string_view text) {
  if (auto v4 = parseIPv4(text)) return v4;
  return parseIPv6(text);
}

std::string ipText(const IpAddress& addr) {
  char buf[8];
  std::string out;
  if (!addr.v6) {
    for (int i = 0; i < 4; ++i) {
      if (i > 0) out += '.';
      out += std::to_string(addr.bytes[i]);
    }
    return out;
  }
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(addr.bytes[2 * i] << 8 | addr.bytes[2 * i + 1]);
  int bestStart = -1;
  int bestLen = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  if (bestLen < 2) bestStart = -1;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(groups[i]));
    out += buf;
  }
  return out;
}

}  // namespace velora
