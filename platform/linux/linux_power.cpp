#include "platform/linux/linux_power.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/util/file.h"
#include "core/util/format.h"
#include "core/util/strings.h"
#include "core/util/timefmt.h"
#include "platform/linux/detached_start.h"

namespace velora {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kGnomePowerSchema = "org.gnome.settings-daemon.plugins.power";

// Why a tool run gave no answer: it did not start, ran past its limit, or
// ended with another exit code than 0 (what it said, else that code).
std::optional<Error> runError(const ProcessResult& r, std::chrono::milliseconds limit) {
  if (!r.started) return Error(r.startError);
  if (r.timedOut) return Error(sprintf("命令超时（%s）", formatDuration(limit)), ErrorKind::Timeout);
  if (r.exitCode != 0) {
    std::string text = trimmed(r.output);
    return Error(text.empty() ? sprintf("exit status %d", r.exitCode) : text);
  }
  return std::nullopt;
}

std::string shown(std::string_view output) {
  std::string text = trimmed(output);
  return text.empty() ? "（无输出）" : text;
}

// The file's text; none when it does not exist.
Result<std::optional<std::string>> readIfPresent(const std::string& path) {
  auto text = readFile(path);
  if (text) return std::optional<std::string>(std::move(*text));
  if (text.error().is(ErrorKind::NotFound)) return std::optional<std::string>();
  return fail(errorf("无法读取 %s：%w", path, text.error()));
}

Status writeControl(const std::string& path, std::string_view value) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return fail(systemError(errno, path));
  const ssize_t n = ::write(fd, value.data(), value.size());
  const int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(value.size())) return fail(systemError(n < 0 ? err : EIO, path));
  return {};
}

}  // namespace

bool LinuxPower::isRoot() const { return o_.root.value_or(::geteuid() == 0); }

std::string LinuxPower::env(const std::string& name) const {
  if (o_.environment) return o_.environment(name);
  const char* v = std::getenv(name.c_str());
  return v != nullptr ? v : "";
}

bool LinuxPower::hasDesktopSession() const { return !env("DISPLAY").empty() || !env("WAYLAND_DISPLAY").empty(); }

std::string LinuxPower::findTool(const std::string& name) const {
  const std::string path = o_.toolPath.empty() ? env("PATH") : o_.toolPath;
  for (const auto& dir : split(path, ":")) {
    if (dir.empty()) continue;
    const std::string candidate = joinPath(dir, name);
    if (::access(candidate.c_str(), X_OK) == 0 && !isFolder(candidate)) return candidate;
  }
  return {};
}

// ---- sleep and hibernate ------------------------------------------------------

Result<LogindIdle> LinuxPower::logindIdle() {
  LogindIdle idle;
  // The main file: the first root that has one.
  for (const auto& root : o_.configRoots) {
    auto text = readIfPresent(joinPath(root, "systemd/logind.conf"));
    if (!text) return fail(text.error());
    if (*text) {
      applyLogindConf(**text, idle);
      break;
    }
  }
  // Drop-ins in the order of their names; a name in an earlier root hides
  // the same name in later ones.
  std::map<std::string, std::string> dropIns;
  for (const auto& root : o_.configRoots) {
    const std::string dir = joinPath(root, "systemd/logind.conf.d");
    std::error_code ec;
    stdfs::directory_iterator it(utf8Path(dir), ec);
    if (ec) {
      if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) continue;
      return fail(sprintf("无法读取 %s：%s", dir, ec.message()));
    }
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
      const std::string name = pathText(it->path().filename());
      if (endsWith(name, ".conf") && !dropIns.contains(name)) dropIns[name] = pathText(it->path());
    }
    if (ec) return fail(sprintf("无法读取 %s：%s", dir, ec.message()));
  }
  for (const auto& [name, path] : dropIns) {
    auto text = readIfPresent(path);
    if (!text) return fail(text.error());
    if (*text) applyLogindConf(**text, idle);
  }
  return idle;
}

Result<std::optional<DesktopIdle>> LinuxPower::desktopIdle() {
  if (!hasDesktopSession()) return std::optional<DesktopIdle>();
  const std::string gsettings = findTool("gsettings");
  if (gsettings.empty()) return std::optional<DesktopIdle>();
  const ProcessResult r = host_.run(gsettings, {"list-recursively", kGnomePowerSchema}, o_.queryLimit);
  if (r.timedOut) return fail(*runError(r, o_.queryLimit));
  // No such schema (another desktop), or no session bus to ask.
  if (!r.started || r.exitCode != 0) return std::optional<DesktopIdle>();
  auto idle = parseGnomePowerSettings(r.output);
  if (!idle) return fail(sprintf("无法识别 gsettings 的输出：%s", shown(r.output)));
  return std::optional<DesktopIdle>(*idle);
}

Result<SleepFacts> LinuxPower::sleepFacts() {
  SleepFacts facts;
  std::vector<std::string> args = {"show", "--property=Id,LoadState"};
  args.insert(args.end(), kAllSleepTargets.begin(), kAllSleepTargets.end());
  const ProcessResult r = host_.run(o_.systemctl, args, o_.queryLimit);
  if (auto err = runError(r, o_.queryLimit)) return fail(*err);
  auto states = parseUnitLoadStates(r.output, kAllSleepTargets);
  if (!states) return fail(sprintf("无法识别 systemctl 的输出：%s", shown(r.output)));
  facts.loadStates = std::move(*states);
  auto logind = logindIdle();
  if (!logind) return fail(logind.error());
  facts.logind = std::move(*logind);
  auto desktop = desktopIdle();
  if (!desktop) return fail(desktop.error());
  facts.desktop = std::move(*desktop);
  return facts;
}

Result<PowerTimeouts> LinuxPower::queryPowerTimeout(PowerTimeout which) {
  auto facts = sleepFacts();
  if (!facts) return fail(facts.error());
  return timeoutsOf(*facts, which);
}

Status LinuxPower::setPowerTimeout(PowerTimeout which, PowerSource, uint32_t seconds) {
  if (seconds != 0) return fail("此系统只能关闭自动睡眠/休眠，不能设定超时时长", ErrorKind::Unsupported);
  if (!isRoot()) {
    return fail("需要 root 权限才能屏蔽系统的睡眠目标（systemctl mask），请以 root 身份运行 Velora 后重试",
                ErrorKind::Permission);
  }
  std::vector<std::string> args = {"mask"};
  const auto& targets = which == PowerTimeout::Sleep ? kSleepTargets : kHibernateTargets;
  args.insert(args.end(), targets.begin(), targets.end());
  const ProcessResult r = host_.run(o_.systemctl, args, o_.maskLimit);
  if (auto err = runError(r, o_.maskLimit)) return fail(*err);
  return {};
}

// ---- network adapters ---------------------------------------------------------

Result<std::vector<LinuxPower::Adapter>> LinuxPower::adapters() {
  std::vector<std::string> names;
  std::error_code ec;
  stdfs::directory_iterator it(utf8Path(o_.sysClassNet), ec);
  for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) names.push_back(pathText(it->path().filename()));
  if (ec) return fail(sprintf("无法读取网卡列表（%s）：%s", o_.sysClassNet, ec.message()));
  std::sort(names.begin(), names.end());
  std::vector<Adapter> out;
  for (const auto& name : names) {
    const std::string device = joinPath(joinPath(o_.sysClassNet, name), "device");
    if (!fileExists(device)) continue;  // a virtual adapter
    const std::string control = joinPath(device, "power/control");
    auto text = readIfPresent(control);
    if (!text) return fail(text.error());
    if (!*text) continue;  // no runtime power management for this device
    const std::string value = trimmed(**text);
    if (value != "auto" && value != "on") return fail(sprintf("无法识别 %s 的内容：%q", control, value));
    out.push_back({name, control, value == "auto"});
  }
  return out;
}

Result<NicPowerState> LinuxPower::nicPowerQuery() {
  auto list = adapters();
  if (!list) return fail(list.error());
  NicPowerState state;
  for (const auto& a : *list) {
    ++state.found;
    if (a.allowTurnOff) ++state.enabled;
  }
  return state;
}

Result<NicPowerChange> LinuxPower::nicPowerDisable() {
  auto list = adapters();
  if (!list) return fail(list.error());
  const bool anyToChange = std::any_of(list->begin(), list->end(), [](const Adapter& a) { return a.allowTurnOff; });
  if (anyToChange && !isRoot()) {
    return fail("需要 root 权限才能修改网卡的电源管理（/sys/class/net/*/device/power/control），请以 root 身份运行 Velora 后重试",
                ErrorKind::Permission);
  }
  NicPowerChange change;
  for (const auto& a : *list) {
    ++change.found;
    if (!a.allowTurnOff || writeControl(a.controlFile, "on")) {
      ++change.done;
    } else {
      ++change.failed;
    }
  }
  return change;
}

// ---- the desktop's settings -----------------------------------------------------

Status LinuxPower::openPage(const std::vector<Page>& pages, const char* missing) {
  if (!hasDesktopSession()) return fail("没有桌面会话（未设置 DISPLAY 或 WAYLAND_DISPLAY）", ErrorKind::Unsupported);
  for (const auto& page : pages) {
    const std::string path = findTool(page.program);
    if (path.empty()) continue;
    if (auto st = startDetached(path, page.args); !st) return fail(sprintf("无法启动 %s：%v", page.program, st.error()));
    return {};
  }
  return fail(missing, ErrorKind::Unsupported);
}

Status LinuxPower::openPowerOptions(Host&) {
  return openPage({{"gnome-control-center", {"power"}},
                   {"cinnamon-settings", {"power"}},
                   {"xfce4-power-manager-settings", {}},
                   {"mate-power-preferences", {}}},
                  "未找到桌面的电源设置程序（gnome-control-center、xfce4-power-manager-settings 等）");
}

Status LinuxPower::openDeviceManager(Host&) {
  return openPage({{"gnome-control-center", {"network"}}, {"cinnamon-settings", {"network"}}, {"nm-connection-editor", {}}},
                  "未找到桌面的网络设置程序（gnome-control-center、nm-connection-editor 等）");
}

}  // namespace velora
