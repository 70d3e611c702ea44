// What decides whether a Linux machine may suspend or hibernate by itself,
// read from the texts the system keeps it in, and what that means as the
// sleep and hibernate time-outs of os/power.h:
//
// - systemd's sleep targets (sleep.target, suspend.target,
//   hibernate.target, hybrid-sleep.target), as `systemctl show` lists their
//   LoadState: a target that is masked (or not loaded at all) cannot be
//   reached, and without sleep.target no kind of sleep can;
// - logind's IdleAction and IdleActionSec (logind.conf and its drop-ins):
//   what logind does once every session has been idle that long, on mains
//   and on battery alike;
// - the desktop's own idle action where one is reachable: GNOME's
//   sleep-inactive-{ac,battery}-{type,timeout} of
//   org.gnome.settings-daemon.plugins.power, per power source, 0 meaning
//   never.
//
// The sleep time-out of a power source is the shortest idle time after
// which logind or the desktop suspends (suspend, hybrid-sleep,
// suspend-then-hibernate); the hibernate time-out the shortest after which
// one hibernates; each 0 (never) when there is none or its targets cannot
// be reached.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/power.h"

namespace velora {

// The targets that are read, and masked by the change: the sleep time-out
// masks the first three, the hibernate time-out the last.
inline const std::vector<std::string> kSleepTargets = {"sleep.target", "suspend.target", "hybrid-sleep.target"};
inline const std::vector<std::string> kHibernateTargets = {"hibernate.target"};
inline const std::vector<std::string> kAllSleepTargets = {"sleep.target", "suspend.target", "hibernate.target",
                                                          "hybrid-sleep.target"};

// The LoadState of each unit from `systemctl show --property=Id,LoadState
// <units>` (blocks of KEY=value lines, separated by blank lines). None
// unless every unit asked for has a block with a LoadState.
[[nodiscard]] std::optional<std::map<std::string, std::string>> parseUnitLoadStates(
    std::string_view output, const std::vector<std::string>& units);

// A systemd time span ("30min", "1h 30min", "90", "2.5s", "infinity") in
// whole seconds, rounded up; "infinity" is none. None when it does not
// parse either.
struct TimeSpan {
  bool infinite = false;
  uint64_t seconds = 0;
};
[[nodiscard]] std::optional<TimeSpan> parseTimeSpan(std::string_view text);

// logind's idle settings, starting from its built-in defaults.
struct LogindIdle {
  std::string action = "ignore";
  TimeSpan after{false, 30 * 60};
};
// Applies the [Login] assignments of one logind.conf (or drop-in) text in
// order, as logind does: an empty value restores the default, a value it
// would reject is ignored.
void applyLogindConf(std::string_view text, LogindIdle& idle);

// GNOME's idle sleep per power source.
struct DesktopIdle {
  std::string acType;
  std::string batteryType;
  uint64_t acTimeout = 0;
  uint64_t batteryTimeout = 0;
};
// From `gsettings list-recursively org.gnome.settings-daemon.plugins.power`;
// None unless all four keys are there with values of their kind.
[[nodiscard]] std::optional<DesktopIdle> parseGnomePowerSettings(std::string_view output);

struct SleepFacts {
  std::map<std::string, std::string> loadStates;  // of kAllSleepTargets
  LogindIdle logind;
  std::optional<DesktopIdle> desktop;  // none: no desktop setting reachable
};

[[nodiscard]] PowerTimeouts timeoutsOf(const SleepFacts& facts, PowerTimeout which);

}  // namespace velora
