// A Power double: time-outs and adapter counts the test sets, changes that
// apply to them or fail with the reason the test gives, and a record of
// every call. What a test does not set up reads as a machine whose power
// settings are all off and which has no manageable adapter.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "os/host.h"
#include "os/power.h"

namespace velora::testing {

inline const char* timeoutName(PowerTimeout t) { return t == PowerTimeout::Sleep ? "sleep" : "hibernate"; }
inline const char* sourceName(PowerSource s) { return s == PowerSource::Mains ? "mains" : "battery"; }

class FakePower : public Power {
 public:
  // Empty: that time-out cannot be read.
  std::optional<PowerTimeouts> sleep = PowerTimeouts{};
  std::optional<PowerTimeouts> hibernate = PowerTimeouts{};
  // The reasons of the changes that fail, by "sleep mains", "hibernate battery", ...
  std::map<std::string, std::string> setErrors;
  // Whether a change the system accepted shows in what is read back.
  bool changesApply = true;

  Result<NicPowerState> nicState = NicPowerState{};
  Result<NicPowerChange> nicChange = NicPowerChange{};
  // What the query answers once the adapters were changed; empty: as before.
  std::optional<Result<NicPowerState>> nicStateAfterChange;

  std::optional<Error> openError;
  std::vector<std::string> calls;

  Result<PowerTimeouts> queryPowerTimeout(PowerTimeout which) override {
    calls.push_back(std::string("query ") + timeoutName(which));
    const auto& value = which == PowerTimeout::Sleep ? sleep : hibernate;
    if (!value) return fail("无法读取");
    return *value;
  }
  Status setPowerTimeout(PowerTimeout which, PowerSource source, uint32_t seconds) override {
    const std::string key = std::string(timeoutName(which)) + " " + sourceName(source);
    calls.push_back("set " + key + " " + std::to_string(seconds));
    if (auto it = setErrors.find(key); it != setErrors.end()) return fail(it->second);
    auto& value = which == PowerTimeout::Sleep ? sleep : hibernate;
    if (changesApply && value) (source == PowerSource::Mains ? value->mains : value->battery) = seconds;
    return {};
  }
  Result<NicPowerState> nicPowerQuery() override {
    calls.push_back("nic query");
    return nicState;
  }
  Result<NicPowerChange> nicPowerDisable() override {
    calls.push_back("nic disable");
    if (nicStateAfterChange) nicState = *nicStateAfterChange;
    return nicChange;
  }
  Status openPowerOptions(Host&) override { return open("open power options"); }
  Status openDeviceManager(Host&) override { return open("open device manager"); }

 private:
  Status open(const std::string& call) {
    calls.push_back(call);
    if (openError) return fail(*openError);
    return {};
  }
};

}  // namespace velora::testing
