// What the node needs of the machine's power management to stay reachable
// around the clock: the sleep and hibernate time-outs of the active power
// plan, the switch that lets the machine turn network adapters off to save
// power, and the system's own pages for changing both by hand. One
// implementation per system, beside its Host (platform/windows: powercfg,
// NetAdapter and MSPower_DeviceEnable; platform/linux: systemd's sleep
// targets, logind, the desktop's idle sleep and sysfs, with the mapping in
// linux_power.h), and the simulated one of sim.json (platform/sim).
//
// What the node makes of the values stays in core: the self-check entries
// and their levels, the formatting of a time-out, the order of the changes
// and their read-back, every answer text. A value here is what the system
// reports, in seconds, 0 meaning never.
//
// Every operation is pure virtual. A system without such a setting answers
// an Error of kind Unsupported, which the self-check shows as not readable.
//
// Thread-safety: implementations are safe to call from any thread and take
// no lock: two changes at once both set the same target values. The calls
// run system tools with time limits of up to 20 seconds.
#pragma once

#include <cstdint>

#include "core/util/error.h"

namespace velora {

class Host;

// The two time-outs of the active plan (powercfg's STANDBYIDLE and
// HIBERNATEIDLE of SUB_SLEEP).
enum class PowerTimeout { Sleep, Hibernate };
enum class PowerSource { Mains, Battery };

// Seconds on mains power and on battery; 0 is never.
struct PowerTimeouts {
  uint32_t mains = 0;
  uint32_t battery = 0;
};

// The physical network adapters whose power saving the system can manage,
// and how many of them it may still turn off.
struct NicPowerState {
  int found = 0;
  int enabled = 0;
};

// What switching that off did: adapters tried, switched off, failed.
struct NicPowerChange {
  int found = 0;
  int done = 0;
  int failed = 0;
};

class Power {
 public:
  virtual ~Power() = default;

  // The current time-outs of the active plan; fails when the system's
  // report cannot be read.
  [[nodiscard]] virtual Result<PowerTimeouts> queryPowerTimeout(PowerTimeout which) = 0;
  // Sets one time-out of the active plan. The error's text is the reason
  // the system gave (its tool's output, else the tool's failure); callers
  // name the setting themselves and read the value back.
  [[nodiscard]] virtual Status setPowerTimeout(PowerTimeout which, PowerSource source, uint32_t seconds) = 0;

  // The physical adapters that report a power-saving switch (adapters
  // that call it unsupported are left out). Fails when the system cannot
  // be asked.
  [[nodiscard]] virtual Result<NicPowerState> nicPowerQuery() = 0;
  // Forbids the system to turn each of those adapters off. An adapter that
  // refuses is counted and the others go on; fails only when the system
  // cannot be asked at all.
  [[nodiscard]] virtual Result<NicPowerChange> nicPowerDisable() = 0;

  // The system's own pages, opened for the user through the host's desktop
  // (on Windows the control panel's power options, and the device manager
  // where an adapter's power tab is). The error is the host's, unwrapped.
  [[nodiscard]] virtual Status openPowerOptions(Host& host) = 0;
  [[nodiscard]] virtual Status openDeviceManager(Host& host) = 0;
};

}  // namespace velora
