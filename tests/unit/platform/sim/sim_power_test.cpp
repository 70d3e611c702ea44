#include "platform/sim/sim_power.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/util/file.h"
#include "core/util/strings.h"
#include "tests/support/fake_host.h"
#include "tests/support/temp_dir.h"

namespace velora {
namespace {

namespace stdfs = std::filesystem;

class SimPowerTest : public ::testing::Test {
 protected:
  // Writes sim.json with its time stamp moved on, so a rewrite within the
  // file system's clock resolution is still a change.
  void writeSim(const std::string& text) {
    const stdfs::path p = dir.file("sim.json");
    const bool existed = stdfs::exists(p);
    const auto before = existed ? stdfs::last_write_time(p) : stdfs::file_time_type{};
    ASSERT_TRUE(writeFile(p.string(), text));
    if (existed) stdfs::last_write_time(p, before + std::chrono::seconds(2));
  }

  std::vector<std::string> journal() {
    auto text = readFile(dir.file("sim-output/power.jsonl"));
    if (!text) return {};
    auto lines = split(*text, "\n");
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }

  static std::string text(const Result<PowerTimeouts>& r) {
    return r ? std::to_string(r->mains) + "/" + std::to_string(r->battery) : "error: " + r.error().message();
  }

  testing::TempDir dir;
  std::vector<std::string> warnings;
  SimPrintSystem sim{dir.path(), [this](const std::string& w) { warnings.push_back(w); }};
  SimPower power{sim};
  testing::FakeHost host;
};

TEST_F(SimPowerTest, WithoutTheKeyEverythingIsOffAndNoAdapterIsThere) {
  writeSim("{}");
  EXPECT_EQ(text(power.queryPowerTimeout(PowerTimeout::Sleep)), "0/0");
  EXPECT_EQ(text(power.queryPowerTimeout(PowerTimeout::Hibernate)), "0/0");
  auto nic = power.nicPowerQuery();
  ASSERT_TRUE(nic);
  EXPECT_EQ(nic->found, 0);
  EXPECT_EQ(nic->enabled, 0);
}

TEST_F(SimPowerTest, ChangesStayInMemoryUntilTheFileChangesAndAreJournaled) {
  const std::string file = R"({"POWER": {"Sleep": {"ac": 1800, "dc": 900}, "hibernate": {"dc": 3600},
      "adapters": [{"name": "以太网"}, {"name": "WLAN", "fail": true}, {"name": "USB", "allowTurnOff": false}]}})";
  writeSim(file);
  EXPECT_EQ(text(power.queryPowerTimeout(PowerTimeout::Sleep)), "1800/900");
  EXPECT_EQ(text(power.queryPowerTimeout(PowerTimeout::Hibernate)), "0/3600");
  ASSERT_TRUE(power.setPowerTimeout(PowerTimeout::Sleep, PowerSource::Battery, 0));
  ASSERT_TRUE(power.setPowerTimeout(PowerTimeout::Hibernate, PowerSource::Mains, 120));
  EXPECT_EQ(text(power.queryPowerTimeout(PowerTimeout::Sleep)), "1800/0");
  EXPECT_EQ(text(power.queryPowerTimeout(PowerTimeout::Hibernate)), "120/3600");

  auto before = power.nicPowerQuery();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->found, 3);
  EXPECT_EQ(before->enabled, 2);
  auto change = power.nicPowerDisable();
  ASSERT_TRUE(change);
  EXPECT_EQ(change->found, 3);
  EXPECT_EQ(change->done, 2);
  EXPECT_EQ(change->failed, 1);
  auto after = power.nicPowerQuery();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->enabled, 1) << "the adapter that refused still may be turned off";

  ASSERT_TRUE(power.openPowerOptions(host));
  ASSERT_TRUE(power.openDeviceManager(host));
  EXPECT_EQ(journal(), (std::vector<std::string>{
                           R"({"timeout":"sleep","source":"dc","seconds":0})",
                           R"({"timeout":"hibernate","source":"ac","seconds":120})",
                           R"({"adapter":"以太网","done":true})",
                           R"({"adapter":"WLAN","done":false})",
                           R"({"adapter":"USB","done":true})",
                           R"({"open":"powerOptions"})",
                           R"({"open":"deviceManager"})",
                       }));
  EXPECT_EQ(*readFile(dir.file("sim.json")), file) << "sim.json is never written";

  writeSim(file + " ");
  EXPECT_EQ(text(power.queryPowerTimeout(PowerTimeout::Sleep)), "1800/900") << "a reload drops the changes";
  EXPECT_EQ(power.nicPowerQuery()->enabled, 2);
  EXPECT_TRUE(warnings.empty());
}

TEST_F(SimPowerTest, InjectedFaultsFailExactlyTheirOperation) {
  writeSim(R"({"power": {"sleep": {"ac": 60}, "adapters": [{"name": "以太网"}], "fail": [
      "querySleep", "setHibernate", "nicPowerQuery", "openDeviceManager"]}})");
  EXPECT_EQ(text(power.queryPowerTimeout(PowerTimeout::Sleep)), "error: 模拟的电源故障（querySleep）");
  EXPECT_EQ(text(power.queryPowerTimeout(PowerTimeout::Hibernate)), "0/0");
  auto setHibernate = power.setPowerTimeout(PowerTimeout::Hibernate, PowerSource::Mains, 0);
  ASSERT_FALSE(setHibernate);
  EXPECT_EQ(setHibernate.error().message(), "模拟的电源故障（setHibernate）");
  EXPECT_TRUE(power.setPowerTimeout(PowerTimeout::Sleep, PowerSource::Mains, 0));
  auto query = power.nicPowerQuery();
  ASSERT_FALSE(query);
  EXPECT_EQ(query.error().message(), "模拟的电源故障（nicPowerQuery）");
  EXPECT_TRUE(power.nicPowerDisable());
  EXPECT_TRUE(power.openPowerOptions(host));
  auto open = power.openDeviceManager(host);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message(), "模拟的电源故障（openDeviceManager）");
  EXPECT_EQ(journal(), (std::vector<std::string>{
                           R"({"timeout":"sleep","source":"ac","seconds":0})",
                           R"({"adapter":"以太网","done":true})",
                           R"({"open":"powerOptions"})",
                       }));
}

TEST_F(SimPowerTest, InvalidPowerSettingsMakeTheFileInvalid) {
  struct Case {
    const char* power;
    const char* problem;
  };
  const Case cases[] = {
      {R"({"sleep": {"ac": -1}})", "power.sleep 的 ac/dc 无效（应为 0 到 4294967295 秒）"},
      {R"({"hibernate": {"dc": 4294967296}})", "power.hibernate 的 ac/dc 无效（应为 0 到 4294967295 秒）"},
      {R"({"adapters": [{"name": " "}]})", "power.adapters[0] 缺少 name"},
      {R"({"fail": ["sleep"]})", "power.fail 中的 \"sleep\" 不是电源操作"},
      {R"({"sleep": {"ac": "30"}})", "simTimeouts"},
  };
  for (const auto& c : cases) {
    warnings.clear();
    writeSim(R"({"power": {"sleep": {"ac": 60, "dc": 60}}})");
    EXPECT_EQ(text(power.queryPowerTimeout(PowerTimeout::Sleep)), "60/60");
    writeSim(std::string(R"({"power": )") + c.power + "}");
    EXPECT_EQ(text(power.queryPowerTimeout(PowerTimeout::Sleep)), "60/60") << "the last good content stays: " << c.power;
    ASSERT_EQ(warnings.size(), 1u) << c.power;
    EXPECT_TRUE(contains(warnings[0], c.problem)) << warnings[0];
  }
}

}  // namespace
}  // namespace velora
