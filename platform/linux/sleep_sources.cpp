#include "platform/linux/sleep_sources.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/util/strings.h"

namespace velora {
namespace {

struct Unit {
  std::string_view name;
  long double seconds;
};

// systemd's time span units; a number without one is seconds.
constexpr Unit kUnits[] = {
    {"seconds", 1},       {"second", 1},      {"sec", 1},         {"s", 1},
    {"minutes", 60},      {"minute", 60},     {"min", 60},        {"m", 60},
    {"hours", 3600},      {"hour", 3600},     {"hr", 3600},       {"h", 3600},
    {"days", 86400},      {"day", 86400},     {"d", 86400},       {"weeks", 604800},
    {"week", 604800},     {"w", 604800},      {"months", 2629800}, {"month", 2629800},
    {"M", 2629800},       {"years", 31557600}, {"year", 31557600}, {"y", 31557600},
    {"msec", 1e-3L},      {"ms", 1e-3L},      {"usec", 1e-6L},    {"us", 1e-6L},
    {"\xC2\xB5s", 1e-6L}, {"\xCE\xBCs", 1e-6L}, {"nsec", 1e-9L},   {"ns", 1e-9L},
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isUnitChar(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80; }

std::optional<long double> unitSeconds(std::string_view unit) {
  if (unit.empty()) return 1;
  for (const auto& u : kUnits) {
    if (u.name == unit) return u.seconds;
  }
  return std::nullopt;
}

// logind's HandleAction names; anything else it rejects.
constexpr std::string_view kHandleActions[] = {
    "ignore",  "poweroff",  "reboot",       "halt",  "kexec", "suspend", "hibernate", "hybrid-sleep",
    "suspend-then-hibernate", "lock", "factory-reset", "sleep", "secure-attention-key",
};

bool knownAction(std::string_view a) {
  return std::find(std::begin(kHandleActions), std::end(kHandleActions), a) != std::end(kHandleActions);
}

// What an idle action does to the machine, and the targets it needs.
std::optional<PowerTimeout> kindOf(std::string_view action) {
  if (action == "suspend" || action == "hybrid-sleep" || action == "suspend-then-hibernate" || action == "sleep") {
    return PowerTimeout::Sleep;
  }
  if (action == "hibernate") return PowerTimeout::Hibernate;
  return std::nullopt;
}

std::vector<std::string> targetsOf(std::string_view action) {
  if (action == "hybrid-sleep") return {"sleep.target", "hybrid-sleep.target"};
  if (action == "suspend-then-hibernate") return {"sleep.target", "suspend.target", "hibernate.target"};
  if (action == "hibernate") return {"sleep.target", "hibernate.target"};
  return {"sleep.target", "suspend.target"};
}

bool reachable(const SleepFacts& facts, std::string_view action) {
  for (const auto& t : targetsOf(action)) {
    const auto it = facts.loadStates.find(t);
    if (it == facts.loadStates.end() || it->second != "loaded") return false;
  }
  return true;
}

std::optional<std::string> quotedWord(std::string_view v) {
  if (v.size() < 2 || v.front() != '\'' || v.back() != '\'') return std::nullopt;
  return std::string(v.substr(1, v.size() - 2));
}

std::optional<uint64_t> gvariantInt(std::string_view v) {
  for (std::string_view prefix : {"int32 ", "uint32 "}) {
    if (startsWith(v, prefix)) v.remove_prefix(prefix.size());
  }
  const auto n = parseInt(v);
  if (!n || *n < 0) return std::nullopt;
  return static_cast<uint64_t>(*n);
}

}  // namespace

std::optional<std::map<std::string, std::string>> parseUnitLoadStates(std::string_view output,
                                                                      const std::vector<std::string>& units) {
  std::map<std::string, std::string> states;
  std::string id;
  std::string loadState;
  auto endBlock = [&] {
    if (!id.empty() && !loadState.empty()) states[id] = loadState;
    id.clear();
    loadState.clear();
  };
  for (const auto& raw : split(output, "\n")) {
    const std::string_view line = trimSpace(raw);
    if (line.empty()) {
      endBlock();
      continue;
    }
    if (startsWith(line, "Id=")) id = std::string(line.substr(3));
    if (startsWith(line, "LoadState=")) loadState = std::string(line.substr(10));
  }
  endBlock();
  for (const auto& u : units) {
    if (!states.contains(u)) return std::nullopt;
  }
  return states;
}

std::optional<TimeSpan> parseTimeSpan(std::string_view text) {
  text = trimSpace(text);
  if (text == "infinity") return TimeSpan{true, 0};
  if (text.empty()) return std::nullopt;
  long double total = 0;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isBlank(text[i])) ++i;
    if (i == text.size()) break;
    const size_t start = i;
    while (i < text.size() && isDigit(text[i])) ++i;
    long double value = 0;
    for (size_t k = start; k < i; ++k) value = value * 10 + (text[k] - '0');
    bool digits = i > start;
    if (i < text.size() && text[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < text.size() && isDigit(text[i])) {
        value += (text[i] - '0') * scale;
        scale /= 10;
        digits = true;
        ++i;
      }
    }
    if (!digits) return std::nullopt;
    while (i < text.size() && isBlank(text[i])) ++i;
    const size_t unitStart = i;
    while (i < text.size() && isUnitChar(text[i])) ++i;
    const auto unit = unitSeconds(text.substr(unitStart, i - unitStart));
    if (!unit) return std::nullopt;
    total += value * *unit;
  }
  constexpr auto kMax = static_cast<long double>(std::numeric_limits<uint64_t>::max() / 2);
  if (total > kMax) total = kMax;
  return TimeSpan{false, static_cast<uint64_t>(std::ceil(total))};
}

void applyLogindConf(std::string_view text, LogindIdle& idle) {
  bool inLogin = false;
  for (const auto& raw : split(text, "\n")) {
    const std::string_view line = trimSpace(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      inLogin = line == "[Login]";
      continue;
    }
    if (!inLogin) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trimSpace(line.substr(0, eq));
    const std::string_view value = trimSpace(line.substr(eq + 1));
    if (key == "IdleAction") {
      if (value.empty()) idle.action = LogindIdle{}.action;
      else if (knownAction(value)) idle.action = std::string(value);
    } else if (key == "IdleActionSec") {
      if (value.empty()) idle.after = LogindIdle{}.after;
      else if (auto span = parseTimeSpan(value)) idle.after = *span;
    }
  }
}

std::optional<DesktopIdle> parseGnomePowerSettings(std::string_view output) {
  std::optional<std::string> acType, batteryType;
  std::optional<uint64_t> acTimeout, batteryTimeout;
  for (const auto& raw : split(output, "\n")) {
    const std::string_view line = trimSpace(raw);
    // "<schema> <key> <value>"; other lines are the tool's own messages.
    const size_t a = line.find(' ');
    if (a == std::string_view::npos || line.substr(0, a) != "org.gnome.settings-daemon.plugins.power") continue;
    const std::string_view rest = line.substr(a + 1);
    const size_t b = rest.find(' ');
    if (b == std::string_view::npos) continue;
    const std::string_view key = rest.substr(0, b);
    const std::string_view value = trimSpace(rest.substr(b + 1));
    if (key == "sleep-inactive-ac-type") acType = quotedWord(value);
    if (key == "sleep-inactive-battery-type") batteryType = quotedWord(value);
    if (key == "sleep-inactive-ac-timeout") acTimeout = gvariantInt(value);
    if (key == "sleep-inactive-battery-timeout") batteryTimeout = gvariantInt(value);
  }
  if (!acType || !batteryType || !acTimeout || !batteryTimeout) return std::nullopt;
  return DesktopIdle{*acType, *batteryType, *acTimeout, *batteryTimeout};
}

PowerTimeouts timeoutsOf(const SleepFacts& facts, PowerTimeout which) {
  auto forSource = [&](const std::string& desktopType, uint64_t desktopTimeout) -> uint32_t {
    uint64_t best = 0;
    auto consider = [&](std::string_view action, uint64_t seconds) {
      if (seconds == 0 || kindOf(action) != which || !reachable(facts, action)) return;
      best = best == 0 ? seconds : std::min(best, seconds);
    };
    consider(facts.logind.action, facts.logind.after.infinite ? 0 : facts.logind.after.seconds);
    if (facts.desktop) consider(desktopType, desktopTimeout);
    return static_cast<uint32_t>(std::min<uint64_t>(best, std::numeric_limits<uint32_t>::max()));
  };
  const DesktopIdle d = facts.desktop.value_or(DesktopIdle{});
  return {forSource(d.acType, d.acTimeout), forSource(d.batteryType, d.batteryTimeout)};
}

}  // namespace velora
