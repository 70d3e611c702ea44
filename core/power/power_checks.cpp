#include "core/power/power_checks.h"

#include <vector>

#include "core/power/power_values.h"
#include "core/util/format.h"

namespace velora {
namespace {

struct TimeoutChange {
  PowerTimeout which;
  PowerSource source;
  const char* alias;  // the name the reasons are given under
};

// In this order: a failure of the sleep settings shows first.
constexpr TimeoutChange kChanges[] = {
    {PowerTimeout::Sleep, PowerSource::Mains, "standby-timeout-ac"},
    {PowerTimeout::Sleep, PowerSource::Battery, "standby-timeout-dc"},
    {PowerTimeout::Hibernate, PowerSource::Mains, "hibernate-timeout-ac"},
    {PowerTimeout::Hibernate, PowerSource::Battery, "hibernate-timeout-dc"},
};

bool anyOn(const PowerTimeouts& t) { return t.mains != 0 || t.battery != 0; }

std::string pair(const char* format, const PowerTimeouts& t) {
  return sprintf(format, formatPowerTimeout(t.mains), formatPowerTimeout(t.battery));
}

// "：" and the reasons joined by "；", or nothing when there are none.
std::string reasonsSuffix(const std::vector<std::string>& reasons) {
  if (reasons.empty()) return {};
  std::string out = "：";
  for (size_t i = 0; i < reasons.size(); ++i) {
    if (i > 0) out += "；";
    out += reasons[i];
  }
  return out;
}

}  // namespace

PowerCheck autoSleepCheck(Power& power) {
  const auto sleep = power.queryPowerTimeout(PowerTimeout::Sleep);
  const auto hibernate = power.queryPowerTimeout(PowerTimeout::Hibernate);
  if (!sleep && !hibernate) {
    return {kAutoSleepCheckName, "warn", "未能读取当前电源计划，可点击下方“手动设置说明”检查"};
  }
  std::string parts;
  if (sleep) parts = pair("睡眠：交流 %s / 电池 %s", *sleep);
  if (hibernate) {
    if (!parts.empty()) parts += "；";
    parts += pair("休眠：交流 %s / 电池 %s", *hibernate);
  }
  if ((sleep && anyOn(*sleep)) || (hibernate && anyOn(*hibernate))) {
    return {kAutoSleepCheckName, "warn", parts + "；建议关闭，避免服务端休眠"};
  }
  return {kAutoSleepCheckName, "ok", parts + "（已关闭自动睡眠/休眠）"};
}

PowerCheck nicPowerCheck(Power& power) {
  const auto state = power.nicPowerQuery();
  if (!state) return {kNicPowerCheckName, "warn", "未能读取网卡电源管理设置（可点击下方手动设置说明）"};
  if (state->found <= 0) return {kNicPowerCheckName, "info", "未找到可管理的物理网卡（虚拟机或特殊网卡可手动检查）"};
  if (state->enabled <= 0) return {kNicPowerCheckName, "ok", sprintf("%d 个物理网卡均已关闭电源管理", state->found)};
  return {kNicPowerCheckName, "warn",
          sprintf("%d/%d 个物理网卡仍允许系统关闭设备以节约电源", state->enabled, state->found)};
}

Result<std::string> disableAutoSleep(Power& power) {
  std::vector<std::string> reasons;
  for (const auto& c : kChanges) {
    if (auto st = power.setPowerTimeout(c.which, c.source, 0); !st) {
      reasons.push_back(std::string(c.alias) + "：" + st.error().message());
    }
  }
  // The read-back decides: a change that reported a failure but took
  // effect counts, one that reported nothing but did not, does not.
  const auto sleep = power.queryPowerTimeout(PowerTimeout::Sleep);
  if (sleep && anyOn(*sleep)) return fail(pair("睡眠超时仍未关闭（交流 %s / 电池 %s）", *sleep) + reasonsSuffix(reasons));
  // Nothing confirms failed changes when the sleep setting cannot be read
  // back; success needs at least changes that all went through.
  if (!sleep && !reasons.empty()) return fail("未能读取睡眠超时，无法确认是否已关闭" + reasonsSuffix(reasons));
  const auto hibernate = power.queryPowerTimeout(PowerTimeout::Hibernate);
  // A system without hibernation has no such setting to read.
  if (!hibernate) return std::string("已关闭自动睡眠/休眠（交流/电池均设为从不）");
  if (!anyOn(*hibernate)) return pair("已应用：睡眠 从不 / 从不；休眠 %s / %s", *hibernate);
  return fail(pair("休眠超时仍未关闭（交流 %s / 电池 %s）", *hibernate) + reasonsSuffix(reasons));
}

NicPowerOutcome disableNicPower(Power& power) {
  NicPowerOutcome out;
  const auto change = power.nicPowerDisable();
  if (!change) {
    out.error = "关闭网卡电源管理失败：" + change.error().message();
    return out;
  }
  if (change->found <= 0) {
    out.error = "未找到可管理的物理网卡";
    return out;
  }
  if (change->failed > 0 || change->done < change->found) {
    out.found = change->found;
    out.done = change->done;
    out.failed = change->failed;
    out.error = sprintf("部分网卡设置失败：已成功 %d/%d，失败 %d 个，可手动设置", change->done, change->found,
                        change->failed);
    return out;
  }
  const auto check = power.nicPowerQuery();
  if (!check) {
    out.error = "设置后无法确认网卡电源管理状态：" + check.error().message();
    return out;
  }
  if (check->found > 0 && check->enabled <= 0) {
    out.ok = true;
    out.found = change->found;
    out.done = change->done;
    out.detail = sprintf("已关闭 %d 个物理网卡的电源管理（部分网卡需重启或重新启用网卡后生效）", change->done);
    out.logLine = sprintf("已关闭 %d 个物理网卡的电源管理", change->done);
    return out;
  }
  out.found = check->found;
  out.done = change->done;
  out.failed = change->failed;
  out.error = sprintf("设置后仍有 %d/%d 个物理网卡允许系统关闭设备，可点击“手动设置说明”处理", check->enabled,
                      check->found);
  return out;
}

}  // namespace velora
