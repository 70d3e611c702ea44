#include "platform/sim/sim_power.h"

#include <algorithm>
#include <vector>

#include "platform/sim/sim_state.h"

namespace velora {
namespace {

using sim::SimContent;
using sim::SimTimeouts;

Error injectedPowerFault(std::string_view operation) { return Error(sprintf("模拟的电源故障（%s）", operation)); }

bool injected(const SimContent& c, std::string_view operation) {
  return std::find(c.power.fail.begin(), c.power.fail.end(), operation) != c.power.fail.end();
}

SimTimeouts& timeoutsOf(SimContent& c, PowerTimeout which) {
  return which == PowerTimeout::Sleep ? c.power.sleep : c.power.hibernate;
}

const char* timeoutName(PowerTimeout which) { return which == PowerTimeout::Sleep ? "sleep" : "hibernate"; }

struct TimeoutLine {
  std::string timeout;
  std::string source;
  uint32_t seconds = 0;

  void toJson(JsonWriter& w) const {
    w.beginObject().field("timeout", timeout).field("source", source).field("seconds", seconds).endObject();
  }
};

struct AdapterLine {
  std::string adapter;
  bool done = false;

  void toJson(JsonWriter& w) const { w.beginObject().field("adapter", adapter).field("done", done).endObject(); }
};

struct OpenLine {
  std::string open;

  void toJson(JsonWriter& w) const { w.beginObject().field("open", open).endObject(); }
};

}  // namespace

SimPower::SimPower(SimPrintSystem& system) : impl_(system.impl_) {}

Result<PowerTimeouts> SimPower::queryPowerTimeout(PowerTimeout which) {
  return impl_->withContent([which](SimContent& c, const std::string&) -> Result<PowerTimeouts> {
    const char* operation = which == PowerTimeout::Sleep ? "querySleep" : "queryHibernate";
    if (injected(c, operation)) return fail(injectedPowerFault(operation));
    const SimTimeouts& t = timeoutsOf(c, which);
    return PowerTimeouts{static_cast<uint32_t>(t.ac), static_cast<uint32_t>(t.dc)};
  });
}

Status SimPower::setPowerTimeout(PowerTimeout which, PowerSource source, uint32_t seconds) {
  const bool mains = source == PowerSource::Mains;
  auto st = impl_->withContent([&](SimContent& c, const std::string&) -> Status {
    const char* operation = which == PowerTimeout::Sleep ? "setSleep" : "setHibernate";
    if (injected(c, operation)) return fail(injectedPowerFault(operation));
    SimTimeouts& t = timeoutsOf(c, which);
    (mains ? t.ac : t.dc) = seconds;
    return {};
  });
  if (st) impl_->appendLineOrWarn("power.jsonl", TimeoutLine{timeoutName(which), mains ? "ac" : "dc", seconds});
  return st;
}

Result<NicPowerState> SimPower::nicPowerQuery() {
  return impl_->withContent([](SimContent& c, const std::string&) -> Result<NicPowerState> {
    if (injected(c, "nicPowerQuery")) return fail(injectedPowerFault("nicPowerQuery"));
    NicPowerState state;
    for (const auto& a : c.power.adapters) {
      ++state.found;
      if (a.allowTurnOff) ++state.enabled;
    }
    return state;
  });
}

Result<NicPowerChange> SimPower::nicPowerDisable() {
  std::vector<AdapterLine> lines;
  auto change = impl_->withContent([&lines](SimContent& c, const std::string&) -> Result<NicPowerChange> {
    if (injected(c, "nicPowerDisable")) return fail(injectedPowerFault("nicPowerDisable"));
    NicPowerChange out;
    for (auto& a : c.power.adapters) {
      ++out.found;
      if (a.fail) {
        ++out.failed;
      } else {
        a.allowTurnOff = false;
        ++out.done;
      }
      lines.push_back({a.name, !a.fail});
    }
    return out;
  });
  for (const auto& line : lines) impl_->appendLineOrWarn("power.jsonl", line);
  return change;
}

Status SimPower::openPowerOptions(Host&) { return openPage("openPowerOptions", "powerOptions"); }

Status SimPower::openDeviceManager(Host&) { return openPage("openDeviceManager", "deviceManager"); }

Status SimPower::openPage(const char* operation, const char* page) {
  auto st = impl_->withContent([operation](SimContent& c, const std::string&) -> Status {
    if (injected(c, operation)) return fail(injectedPowerFault(operation));
    return {};
  });
  if (st) impl_->appendLineOrWarn("power.jsonl", OpenLine{page});
  return st;
}

}  // namespace velora
