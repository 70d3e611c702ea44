// What the node makes of the machine's power settings: the two self-check
// entries, the switching off of every sleep and hibernate time-out with its
// read-back, and the switching off of the adapters' power saving with its
// confirmation. The values come from the backend's Power; every text the
// user reads is made here, so each backend answers in the same words.
//
// A value that cannot be read counts as not readable, never as 0: a check
// then warns, and a change is confirmed only by what could be read back.
//
// Thread-safety: no state of their own; as safe as the Power they ask. Two
// changes at once both set the same target values.
#pragma once

#include <optional>
#include <string>

#include "core/util/error.h"
#include "os/power.h"

namespace velora {

// One self-check entry: its name, its level ("ok", "info", "warn",
// "error") and the line the user reads.
struct PowerCheck {
  std::string name;
  std::string level;
  std::string detail;
};

inline constexpr const char* kAutoSleepCheckName = "自动睡眠/休眠";
inline constexpr const char* kNicPowerCheckName = "网卡电源管理";

[[nodiscard]] PowerCheck autoSleepCheck(Power& power);
[[nodiscard]] PowerCheck nicPowerCheck(Power& power);

// Sets the four time-outs (sleep and hibernate, mains and battery) to never
// and reads them back; the read-back decides. The success text, or an
// error that names what is still on and the reasons the changes gave.
[[nodiscard]] Result<std::string> disableAutoSleep(Power& power);

// The answer of switching off the adapters' power saving: ok with a detail,
// or an error; the counts where the answer shows them.
struct NicPowerOutcome {
  bool ok = false;
  std::string error;
  std::string detail;
  std::optional<int> found;
  std::optional<int> done;
  std::optional<int> failed;
  // The log line of a success; empty otherwise.
  std::string logLine;
};

// Switches the power saving off on every adapter, then confirms with a
// fresh query that none may be turned off any more.
[[nodiscard]] NicPowerOutcome disableNicPower(Power& power);

}  // namespace velora
