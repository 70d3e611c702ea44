#include "core/power/power_checks.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/fake_power.h"

namespace velora {
namespace {

using testing::FakePower;

constexpr std::optional<PowerTimeouts> kUnreadable = std::nullopt;

TEST(AutoSleepCheck, LevelAndDetailFollowWhatCanBeRead) {
  struct Case {
    std::optional<PowerTimeouts> sleep, hibernate;
    const char* level;
    std::string detail;
  };
  const Case cases[] = {
      {kUnreadable, kUnreadable, "warn", "未能读取当前电源计划，可点击下方“手动设置说明”检查"},
      {PowerTimeouts{0, 0}, kUnreadable, "ok", "睡眠：交流 从不 / 电池 从不（已关闭自动睡眠/休眠）"},
      {kUnreadable, PowerTimeouts{0, 0}, "ok", "休眠：交流 从不 / 电池 从不（已关闭自动睡眠/休眠）"},
      {PowerTimeouts{0, 0}, PowerTimeouts{0, 0}, "ok",
       "睡眠：交流 从不 / 电池 从不；休眠：交流 从不 / 电池 从不（已关闭自动睡眠/休眠）"},
      {PowerTimeouts{1800, 900}, PowerTimeouts{0, 0}, "warn",
       "睡眠：交流 30 分钟 / 电池 15 分钟；休眠：交流 从不 / 电池 从不；建议关闭，避免服务端休眠"},
      {PowerTimeouts{0, 0}, PowerTimeouts{0, 90}, "warn",
       "睡眠：交流 从不 / 电池 从不；休眠：交流 从不 / 电池 90 秒；建议关闭，避免服务端休眠"},
      {kUnreadable, PowerTimeouts{10800, 0}, "warn", "休眠：交流 180 分钟 / 电池 从不；建议关闭，避免服务端休眠"},
  };
  for (const auto& c : cases) {
    FakePower power;
    power.sleep = c.sleep;
    power.hibernate = c.hibernate;
    const PowerCheck check = autoSleepCheck(power);
    EXPECT_EQ(check.name, "自动睡眠/休眠");
    EXPECT_EQ(check.level, c.level) << c.detail;
    EXPECT_EQ(check.detail, c.detail);
    EXPECT_EQ(power.calls, (std::vector<std::string>{"query sleep", "query hibernate"})) << "reads only";
  }
}

TEST(NicPowerCheck, LevelAndDetailFollowTheCounts) {
  struct Case {
    Result<NicPowerState> state;
    const char* level;
    const char* detail;
  };
  const Case cases[] = {
      {fail("命令超时（20s）"), "warn", "未能读取网卡电源管理设置（可点击下方手动设置说明）"},
      {NicPowerState{0, 0}, "info", "未找到可管理的物理网卡（虚拟机或特殊网卡可手动检查）"},
      {NicPowerState{2, 0}, "ok", "2 个物理网卡均已关闭电源管理"},
      {NicPowerState{2, -1}, "ok", "2 个物理网卡均已关闭电源管理"},
      {NicPowerState{2, 1}, "warn", "1/2 个物理网卡仍允许系统关闭设备以节约电源"},
      {NicPowerState{3, 3}, "warn", "3/3 个物理网卡仍允许系统关闭设备以节约电源"},
  };
  for (const auto& c : cases) {
    FakePower power;
    power.nicState = c.state;
    const PowerCheck check = nicPowerCheck(power);
    EXPECT_EQ(check.name, "网卡电源管理");
    EXPECT_EQ(check.level, c.level) << c.detail;
    EXPECT_EQ(check.detail, c.detail);
  }
}

TEST(DisableAutoSleep, ChangesAllFourThenTheReadBackDecides) {
  struct Case {
    const char* name;
    std::optional<PowerTimeouts> sleep, hibernate;
    std::map<std::string, std::string> setErrors;
    bool changesApply;
    std::string result;  // the success text, or "error: " and the error
  };
  const Case cases[] = {
      {"everything switched off", PowerTimeouts{1800, 900}, PowerTimeouts{3600, 3600}, {}, true,
       "已应用：睡眠 从不 / 从不；休眠 从不 / 从不"},
      {"one change failed but the read-back shows 0 everywhere", PowerTimeouts{0, 0}, PowerTimeouts{0, 0},
       {{"sleep battery", "无效的参数"}}, false, "已应用：睡眠 从不 / 从不；休眠 从不 / 从不"},
      {"a system without hibernation", PowerTimeouts{1800, 900}, kUnreadable, {}, true,
       "已关闭自动睡眠/休眠（交流/电池均设为从不）"},
      {"sleep still on, with the reasons", PowerTimeouts{1800, 0}, PowerTimeouts{0, 0},
       {{"sleep mains", "拒绝访问。"}, {"hibernate battery", "命令超时（10s）"}}, false,
       "error: 睡眠超时仍未关闭（交流 30 分钟 / 电池 从不）：standby-timeout-ac：拒绝访问。；hibernate-timeout-dc：命令超时（10s）"},
      {"sleep still on without a reported failure", PowerTimeouts{60, 60}, PowerTimeouts{0, 0}, {}, false,
       "error: 睡眠超时仍未关闭（交流 1 分钟 / 电池 1 分钟）"},
      {"hibernate still on", PowerTimeouts{0, 0}, PowerTimeouts{0, 5400}, {{"hibernate battery", "拒绝访问。"}}, false,
       "error: 休眠超时仍未关闭（交流 从不 / 电池 90 分钟）：hibernate-timeout-dc：拒绝访问。"},
      {"sleep unreadable and every change failed", kUnreadable, kUnreadable,
       {{"sleep mains", "a"}, {"sleep battery", "b"}, {"hibernate mains", "c"}, {"hibernate battery", "d"}}, false,
       "error: 未能读取睡眠超时，无法确认是否已关闭：standby-timeout-ac：a；standby-timeout-dc：b；"
       "hibernate-timeout-ac：c；hibernate-timeout-dc：d"},
      {"sleep unreadable, changes accepted, hibernate off", kUnreadable, PowerTimeouts{0, 0}, {}, true,
       "已应用：睡眠 从不 / 从不；休眠 从不 / 从不"},
  };
  for (const auto& c : cases) {
    FakePower power;
    power.sleep = c.sleep;
    power.hibernate = c.hibernate;
    power.setErrors = c.setErrors;
    power.changesApply = c.changesApply;
    const auto got = disableAutoSleep(power);
    EXPECT_EQ(got ? *got : "error: " + got.error().message(), c.result) << c.name;
    ASSERT_GE(power.calls.size(), 5u) << c.name;
    EXPECT_EQ(std::vector<std::string>(power.calls.begin(), power.calls.begin() + 5),
              (std::vector<std::string>{"set sleep mains 0", "set sleep battery 0", "set hibernate mains 0",
                                        "set hibernate battery 0", "query sleep"}))
        << c.name;
  }
}

TEST(DisableNicPower, AnswersByTheChangeAndItsConfirmation) {
  struct Case {
    const char* name;
    Result<NicPowerChange> change;
    std::optional<Result<NicPowerState>> after;
    bool ok;
    std::string text;  // detail or error
    std::optional<int> found, done, failed;
    std::string logLine;
  };
  const Case cases[] = {
      {"all switched off and confirmed", NicPowerChange{2, 2, 0}, NicPowerState{2, 0}, true,
       "已关闭 2 个物理网卡的电源管理（部分网卡需重启或重新启用网卡后生效）", 2, 2, std::nullopt,
       "已关闭 2 个物理网卡的电源管理"},
      {"the system cannot be asked", fail("命令超时（20s）"), std::nullopt, false, "关闭网卡电源管理失败：命令超时（20s）",
       std::nullopt, std::nullopt, std::nullopt, ""},
      {"no adapter to manage", NicPowerChange{0, 0, 0}, std::nullopt, false, "未找到可管理的物理网卡", std::nullopt,
       std::nullopt, std::nullopt, ""},
      {"one refused", NicPowerChange{3, 2, 1}, std::nullopt, false, "部分网卡设置失败：已成功 2/3，失败 1 个，可手动设置", 3, 2,
       1, ""},
      {"fewer done than found", NicPowerChange{2, 1, 0}, std::nullopt, false,
       "部分网卡设置失败：已成功 1/2，失败 0 个，可手动设置", 2, 1, 0, ""},
      {"the confirmation cannot be read", NicPowerChange{1, 1, 0}, Result<NicPowerState>(fail("exit status 1")), false,
       "设置后无法确认网卡电源管理状态：exit status 1", std::nullopt, std::nullopt, std::nullopt, ""},
      {"one still allowed afterwards", NicPowerChange{2, 2, 0}, NicPowerState{3, 1}, false,
       "设置后仍有 1/3 个物理网卡允许系统关闭设备，可点击“手动设置说明”处理", 3, 2, 0, ""},
      {"the confirmation finds none", NicPowerChange{2, 2, 0}, NicPowerState{0, 0}, false,
       "设置后仍有 0/0 个物理网卡允许系统关闭设备，可点击“手动设置说明”处理", 0, 2, 0, ""},
  };
  for (const auto& c : cases) {
    FakePower power;
    power.nicState = NicPowerState{9, 9};
    power.nicChange = c.change;
    power.nicStateAfterChange = c.after;
    const NicPowerOutcome out = disableNicPower(power);
    EXPECT_EQ(out.ok, c.ok) << c.name;
    EXPECT_EQ(out.ok ? out.detail : out.error, c.text) << c.name;
    EXPECT_EQ(out.found, c.found) << c.name;
    EXPECT_EQ(out.done, c.done) << c.name;
    EXPECT_EQ(out.failed, c.failed) << c.name;
    EXPECT_EQ(out.logLine, c.logLine) << c.name;
  }
}

}  // namespace
}  // namespace velora
