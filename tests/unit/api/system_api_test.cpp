// The four power routes and the two self-check entries of the diagnostics,
// in-process through the outer handler against a Power double, and the
// same entries on the simulated backend.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/util/json.h"
#include "platform/sim/sim_power.h"
#include "platform/sim/sim_print_system.h"
#include "tests/support/app_harness.h"
#include "tests/support/fake_host.h"
#include "tests/support/fake_power.h"
#include "tests/support/fake_print_system.h"
#include "tests/support/log_lines.h"

namespace velora {
namespace {

using testing::FakeHost;
using testing::FakePower;
using testing::FakePrintSystem;
using testing::RequestParts;

constexpr const char* kConfig = R"({"machineId": "test-machine", "httpPort": 34090})";
const std::vector<std::string> kRoutes = {"/api/system/disable-sleep", "/api/system/disable-nic-power",
                                          "/api/system/open-power-options", "/api/system/open-device-manager"};

class SystemApiTest : public ::testing::Test, public testing::AppHarness {
 protected:
  void TearDown() override { app.reset(); }

  void makeApp(Power* p) {
    writeText("config.json", kConfig);
    AppHarness::makeApp(host, print, [p](AppOptions& o) { o.power = p; });
  }

  std::string post(const std::string& path) {
    RequestParts parts;
    parts.body = "{}";
    return request("POST", path, std::move(parts)).body;
  }

  // The checks of the diagnostics named like the power entries, as name|level|detail.
  std::vector<std::string> powerChecks() {
    auto v = parseJson(request("GET", "/api/debug/info").body);
    std::vector<std::string> out;
    if (!v) return out;
    for (const auto& c : v->as_object().at("checks").as_array()) {
      const auto& o = c.as_object();
      const std::string name(o.at("name").as_string());
      if (name != "自动睡眠/休眠" && name != "网卡电源管理") continue;
      out.push_back(name + "|" + std::string(o.at("level").as_string()) + "|" + std::string(o.at("detail").as_string()));
    }
    return out;
  }

  size_t logged(const std::string& text) { return testing::logsWith(*app->Log, text).size(); }

  FakeHost host;
  FakePrintSystem print;
  FakePower power;
};

TEST_F(SystemApiTest, EveryRouteIsPostOnlyAndForThisPCOnly) {
  makeApp(&power);
  for (const auto& path : kRoutes) {
    for (const char* method : {"GET", "PUT"}) {
      const HttpResponse w = request(method, path);
      EXPECT_EQ(w.status, 200) << method << " " << path;
      EXPECT_EQ(w.body, "{\"error\":\"仅支持 POST\",\"ok\":false}\n") << method << " " << path;
    }
    // This PC's own LAN address passes the whitelist but is no local caller.
    for (const char* remote : {"192.168.1.5:5000", "10.0.0.9:5000"}) {
      RequestParts parts;
      parts.body = "{}";
      parts.remote = remote;
      const HttpResponse w = request("POST", path, parts);
      EXPECT_EQ(w.status, 403) << remote << " " << path;
      EXPECT_EQ(w.body, R"({"ok":false,"error":"安装打印机接口仅允许本机访问"})") << remote << " " << path;
    }
  }
  EXPECT_TRUE(power.calls.empty()) << "nothing ran for a refused caller";
}

TEST_F(SystemApiTest, DisableSleepAnswersTheReadBackAndLogsSuccess) {
  struct Case {
    const char* name;
    std::optional<PowerTimeouts> sleep, hibernate;
    bool changesApply;
    std::string body;
    size_t logLines;
  };
  const Case cases[] = {
      {"switched off", PowerTimeouts{1800, 900}, PowerTimeouts{0, 0}, true,
       "{\"detail\":\"已应用：睡眠 从不 / 从不；休眠 从不 / 从不\",\"ok\":true}\n", 1},
      {"no hibernation", PowerTimeouts{1800, 900}, std::nullopt, true,
       "{\"detail\":\"已关闭自动睡眠/休眠（交流/电池均设为从不）\",\"ok\":true}\n", 1},
      {"still on", PowerTimeouts{1800, 900}, PowerTimeouts{0, 0}, false,
       "{\"error\":\"睡眠超时仍未关闭（交流 30 分钟 / 电池 15 分钟）\",\"ok\":false}\n", 0},
  };
  for (const auto& c : cases) {
    power = FakePower();
    power.sleep = c.sleep;
    power.hibernate = c.hibernate;
    power.changesApply = c.changesApply;
    makeApp(&power);
    EXPECT_EQ(post("/api/system/disable-sleep"), c.body) << c.name;
    EXPECT_EQ(logged("已执行关闭自动睡眠/休眠"), c.logLines) << c.name;
    if (c.logLines == 1) {
      const auto line = testing::logsWith(*app->Log, "已执行关闭自动睡眠/休眠").front();
      EXPECT_EQ(line.Level, "信息");
      EXPECT_EQ(line.Module, "系统");
      EXPECT_EQ(line.Msg, "已执行关闭自动睡眠/休眠");
    }
  }
}

TEST_F(SystemApiTest, DisableNicPowerAnswersWithTheCountsItHas) {
  struct Case {
    const char* name;
    Result<NicPowerChange> change;
    std::optional<Result<NicPowerState>> after;
    std::string body;
    const char* logLine;  // nullptr: none
  };
  const Case cases[] = {
      {"confirmed", NicPowerChange{2, 2, 0}, NicPowerState{2, 0},
       "{\"detail\":\"已关闭 2 个物理网卡的电源管理（部分网卡需重启或重新启用网卡后生效）\",\"done\":2,\"found\":2,"
       "\"ok\":true}\n",
       "已关闭 2 个物理网卡的电源管理"},
      {"the script cannot run", fail("命令超时（20s）"), std::nullopt,
       "{\"error\":\"关闭网卡电源管理失败：命令超时（20s）\",\"ok\":false}\n", nullptr},
      {"only unsupported adapters", NicPowerChange{0, 0, 0}, std::nullopt,
       "{\"error\":\"未找到可管理的物理网卡\",\"ok\":false}\n", nullptr},
      {"one refused", NicPowerChange{2, 1, 1}, std::nullopt,
       "{\"done\":1,\"error\":\"部分网卡设置失败：已成功 1/2，失败 1 个，可手动设置\",\"failed\":1,\"found\":2,\"ok\":false}\n",
       nullptr},
      {"confirmation unreadable", NicPowerChange{1, 1, 0}, Result<NicPowerState>(fail("exit status 1")),
       "{\"error\":\"设置后无法确认网卡电源管理状态：exit status 1\",\"ok\":false}\n", nullptr},
      {"still allowed", NicPowerChange{2, 2, 0}, NicPowerState{2, 1},
       "{\"done\":2,\"error\":\"设置后仍有 1/2 个物理网卡允许系统关闭设备，可点击“手动设置说明”处理\",\"failed\":0,"
       "\"found\":2,\"ok\":false}\n",
       nullptr},
  };
  for (const auto& c : cases) {
    power = FakePower();
    power.nicState = NicPowerState{2, 2};
    power.nicChange = c.change;
    power.nicStateAfterChange = c.after;
    makeApp(&power);
    EXPECT_EQ(post("/api/system/disable-nic-power"), c.body) << c.name;
    const auto lines = testing::logsWith(*app->Log, "物理网卡的电源管理");
    ASSERT_EQ(lines.size(), c.logLine ? 1u : 0u) << c.name;
    if (c.logLine) {
      EXPECT_EQ(lines[0].Msg, c.logLine);
      EXPECT_EQ(lines[0].Module, "系统");
      EXPECT_EQ(lines[0].Level, "信息");
    }
  }
}

TEST_F(SystemApiTest, OpenRoutesPassTheHostsErrorOnWithTheirOwnWords) {
  makeApp(&power);
  EXPECT_EQ(post("/api/system/open-power-options"), "{\"ok\":true}\n");
  EXPECT_EQ(post("/api/system/open-device-manager"), "{\"ok\":true}\n");
  EXPECT_EQ(power.calls, (std::vector<std::string>{"open power options", "open device manager"}));
  power.openError = Error("找不到文件“powercfg.cpl”。");
  EXPECT_EQ(post("/api/system/open-power-options"),
            "{\"error\":\"打开电源选项失败：找不到文件“powercfg.cpl”。\",\"ok\":false}\n");
  power.openError = Error("ShellExecute 失败，错误码 2");
  EXPECT_EQ(post("/api/system/open-device-manager"),
            "{\"error\":\"打开设备管理器失败：ShellExecute 失败，错误码 2\",\"ok\":false}\n");
}

TEST_F(SystemApiTest, WithoutAPowerNothingCanBeReadOrChanged) {
  makeApp(nullptr);
  EXPECT_EQ(powerChecks(), (std::vector<std::string>{
                               "自动睡眠/休眠|warn|未能读取当前电源计划，可点击下方“手动设置说明”检查",
                               "网卡电源管理|warn|未能读取网卡电源管理设置（可点击下方手动设置说明）",
                           }));
  const std::string why = "此版本不能读取或修改电源设置";
  EXPECT_EQ(post("/api/system/disable-sleep"),
            "{\"error\":\"未能读取睡眠超时，无法确认是否已关闭：standby-timeout-ac：" + why + "；standby-timeout-dc：" + why +
                "；hibernate-timeout-ac：" + why + "；hibernate-timeout-dc：" + why + "\",\"ok\":false}\n");
  EXPECT_EQ(post("/api/system/disable-nic-power"), "{\"error\":\"关闭网卡电源管理失败：" + why + "\",\"ok\":false}\n");
  EXPECT_EQ(post("/api/system/open-power-options"), "{\"error\":\"打开电源选项失败：" + why + "\",\"ok\":false}\n");
  EXPECT_EQ(post("/api/system/open-device-manager"), "{\"error\":\"打开设备管理器失败：" + why + "\",\"ok\":false}\n");
}

TEST_F(SystemApiTest, DiagnosticsShowBothEntriesFromThePower) {
  power.sleep = PowerTimeouts{1800, 900};
  power.hibernate = std::nullopt;
  power.nicState = NicPowerState{2, 1};
  makeApp(&power);
  EXPECT_EQ(powerChecks(), (std::vector<std::string>{
                               "自动睡眠/休眠|warn|睡眠：交流 30 分钟 / 电池 15 分钟；建议关闭，避免服务端休眠",
                               "网卡电源管理|warn|1/2 个物理网卡仍允许系统关闭设备以节约电源",
                           }));
}

// The simulated backend reports what sim.json says, and its changes show in
// the next self-check.
TEST_F(SystemApiTest, TheSimulatedPowerSettingsGoThroughTheRoutes) {
  writeText("sim.json", R"({"power": {
      "sleep": {"ac": 1800, "dc": 900}, "hibernate": {"ac": 0, "dc": 3600},
      "adapters": [{"name": "以太网"}, {"name": "WLAN", "allowTurnOff": false}]}})");
  SimPrintSystem sim(dir.path());
  SimPower simPower(sim);
  writeText("config.json", kConfig);
  AppHarness::makeApp(host, sim, [&](AppOptions& o) { o.power = &simPower; });
  EXPECT_EQ(powerChecks(), (std::vector<std::string>{
                               "自动睡眠/休眠|warn|睡眠：交流 30 分钟 / 电池 15 分钟；休眠：交流 从不 / 电池 60 分钟；建议关闭，避免服务端休眠",
                               "网卡电源管理|warn|1/2 个物理网卡仍允许系统关闭设备以节约电源",
                           }));
  EXPECT_EQ(post("/api/system/disable-sleep"), "{\"detail\":\"已应用：睡眠 从不 / 从不；休眠 从不 / 从不\",\"ok\":true}\n");
  EXPECT_EQ(post("/api/system/disable-nic-power"),
            "{\"detail\":\"已关闭 2 个物理网卡的电源管理（部分网卡需重启或重新启用网卡后生效）\",\"done\":2,\"found\":2,"
            "\"ok\":true}\n");
  EXPECT_EQ(powerChecks(), (std::vector<std::string>{
                               "自动睡眠/休眠|ok|睡眠：交流 从不 / 电池 从不；休眠：交流 从不 / 电池 从不（已关闭自动睡眠/休眠）",
                               "网卡电源管理|ok|2 个物理网卡均已关闭电源管理",
                           }));
}

}  // namespace
}  // namespace velora
