// The Power of a node whose program entry gave none: nothing can be read or
// changed, so the self-check shows both entries as not readable and the
// routes answer why.
//
// Thread-safety: stateless.
#pragma once

#include "os/power.h"

namespace velora {

class UnsupportedPower final : public Power {
 public:
  Result<PowerTimeouts> queryPowerTimeout(PowerTimeout) override { return unsupported(); }
  Status setPowerTimeout(PowerTimeout, PowerSource, uint32_t) override { return unsupported(); }
  Result<NicPowerState> nicPowerQuery() override { return unsupported(); }
  Result<NicPowerChange> nicPowerDisable() override { return unsupported(); }
  Status openPowerOptions(Host&) override { return unsupported(); }
  Status openDeviceManager(Host&) override { return unsupported(); }

 private:
  static std::unexpected<Error> unsupported() { return fail("此版本不能读取或修改电源设置", ErrorKind::Unsupported); }
};

}  // namespace velora
