#include "core/power/power_values.h"

#include <vector>

#include "core/util/format.h"
#include "core/util/strings.h"

namespace velora {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The digits of every 0x<hex> in the text, left to right, not overlapping.
std::vector<std::string_view> hexNumbers(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i + 2 < s.size()) {
    if (s[i] == '0' && s[i + 1] == 'x' && isHexDigit(s[i + 2])) {
      size_t end = i + 2;
      while (end < s.size() && isHexDigit(s[end])) ++end;
      out.push_back(s.substr(i + 2, end - i - 2));
      i = end;
    } else {
      ++i;
    }
  }
  return out;
}

std::optional<uint32_t> parseHex32(std::string_view digits) {
  uint64_t v = 0;
  for (const char c : digits) {
    v = v * 16 + static_cast<uint64_t>(hexValue(c));
    if (v > 0xFFFFFFFFULL) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

}  // namespace

std::optional<PowerTimeouts> parsePowerIndexes(std::string_view output) {
  const auto numbers = hexNumbers(output);
  if (numbers.size() < 2) return std::nullopt;
  const auto mains = parseHex32(numbers[numbers.size() - 2]);
  const auto battery = parseHex32(numbers.back());
  if (!mains || !battery) return std::nullopt;
  return PowerTimeouts{*mains, *battery};
}

std::string formatPowerTimeout(uint32_t seconds) {
  if (seconds == 0) return "从不";
  if (seconds % 60 != 0) return sprintf("%d 秒", seconds);
  return sprintf("%d 分钟", seconds / 60);
}

std::map<std::string, long long> parsePowerKV(std::string_view output) {
  std::map<std::string, long long> out;
  for (const auto& raw : split(output, "\n")) {
    std::string_view line = raw;
    if (startsWith(line, kUtf8Bom)) line.remove_prefix(kUtf8Bom.size());
    line = trimSpace(line);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    const std::string key = asciiUpper(trimSpace(line.substr(0, eq)));
    const auto value = parseInt(trimSpace(line.substr(eq + 1)));
    if (key.empty() || !value) continue;
    out[key] = *value;
  }
  return out;
}

}  // namespace velora
