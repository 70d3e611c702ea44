// The simulated power settings: the sleep and hibernate time-outs and the
// network adapters a sim.json describes, so that the self-check and its
// tools give the same answers on every run. They share the state of the
// SimPrintSystem they were made from (sim_print_system.h: reading and
// in-memory changes).
//
// sim.json key (optional, keys match case-insensitively):
//   "power": {
//     "sleep": { "ac": 1800, "dc": 900 },
//     "hibernate": { "ac": 0, "dc": 0 },
//     "adapters": [ { "name": "以太网", "allowTurnOff": true, "fail": false } ],
//     "fail": ["nicPowerQuery"]
//   }
//   sleep, hibernate: the time-outs on mains power (ac) and on battery (dc)
//           in seconds, 0 to 4294967295; 0 (and an absent key) is never.
//   adapters: the physical adapters whose power saving can be managed, in
//           the order the system lists them: name (required), allowTurnOff
//           (default true: the system may turn it off to save power), fail
//           (default false: switching that off fails for this adapter).
//   fail:   operations that fail with "模拟的电源故障（<operation>）":
//           querySleep, queryHibernate (the time-out cannot be read),
//           setSleep, setHibernate (every change of it fails),
//           nicPowerQuery, nicPowerDisable, openPowerOptions,
//           openDeviceManager; any other name makes the file invalid.
//   Without the key: every time-out is never and there is no adapter.
//
// In-memory changes, dropped by the next reload of a changed sim.json as
// the spooler's are: setPowerTimeout sets the one value; nicPowerDisable
// clears allowTurnOff on every adapter without fail, counting each adapter
// as found and as done or failed. Nothing is written to sim.json.
//
// Journal: each change and each page opened appends one compact JSON line
// to sim-output/power.jsonl:
//   {"timeout":"sleep"|"hibernate","source":"ac"|"dc","seconds":..}
//   {"adapter":..,"done":true|false}
//   {"open":"powerOptions"|"deviceManager"}
// The pages are not opened on this machine: the host is not asked.
//
// Thread-safety: all operations are safe from any thread; they take the
// lock of the shared state.
#pragma once

#include <memory>

#include "os/power.h"
#include "platform/sim/sim_print_system.h"

namespace velora {

class SimPower final : public Power {
 public:
  // Works on the state of `system`; may outlive it.
  explicit SimPower(SimPrintSystem& system);

  [[nodiscard]] Result<PowerTimeouts> queryPowerTimeout(PowerTimeout which) override;
  [[nodiscard]] Status setPowerTimeout(PowerTimeout which, PowerSource source, uint32_t seconds) override;
  [[nodiscard]] Result<NicPowerState> nicPowerQuery() override;
  [[nodiscard]] Result<NicPowerChange> nicPowerDisable() override;
  [[nodiscard]] Status openPowerOptions(Host& host) override;
  [[nodiscard]] Status openDeviceManager(Host& host) override;

 private:
  [[nodiscard]] Status openPage(const char* operation, const char* page);

  std::shared_ptr<SimPrintSystem::Impl> impl_;
};

}  // namespace velora
