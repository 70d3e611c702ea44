// The Linux power settings against a fake sysfs tree, a fake systemctl and
// gsettings (shell scripts that answer from files of the test and record
// their arguments) and fake settings programs, all in a temporary folder:
// never this machine's own settings.
#include "platform/linux/linux_power.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/util/file.h"
#include "core/util/strings.h"
#include "platform/linux/detached_start.h"
#include "platform/linux/linux_host.h"
#include "tests/support/temp_dir.h"

namespace velora {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// systemctl show prints a block per target with LoadState "masked" when
// state/<target> exists; systemctl mask creates those files. The file
// `mode` makes it misbehave: down (no systemd), garbage, short (one block
// missing), hang, deny (mask refused).
constexpr const char* kFakeSystemctl = R"sh(#!/bin/sh
dir=$(dirname "$0")
printf '%s\n' "$*" >> "$dir/systemctl.calls"
mode=$(cat "$dir/mode" 2>/dev/null)
case "$mode" in
  down) echo "System has not been booted with systemd as init system (PID 1). Can't operate." >&2; exit 1 ;;
  hang) sleep 30 ;;
esac
cmd=$1; shift
case "$cmd" in
  show)
    shift
    [ "$mode" = garbage ] && { echo "what?"; exit 0; }
    for u in "$@"; do
      [ "$mode" = short ] && [ "$u" = hibernate.target ] && continue
      state=loaded
      [ -e "$dir/state/$u" ] && state=masked
      printf 'LoadState=%s\nId=%s\n\n' "$state" "$u"
    done ;;
  mask)
    [ "$mode" = deny ] && { echo "Failed to mask unit: Access denied" >&2; exit 1; }
    for u in "$@"; do mkdir -p "$dir/state"; : > "$dir/state/$u"; echo "Created symlink /etc/systemd/system/$u → /dev/null." >&2; done ;;
esac
)sh";

// gsettings prints gsettings.out, or fails with its exit code in gsettings.rc.
constexpr const char* kFakeGsettings = R"sh(#!/bin/sh
dir=$(dirname "$0")
printf '%s\n' "$*" >> "$dir/gsettings.calls"
rc=$(cat "$dir/gsettings.rc" 2>/dev/null)
[ -n "$rc" ] && { echo "No such schema “$2”" >&2; exit "$rc"; }
cat "$dir/gsettings.out"
)sh";

constexpr const char* kGnomeSuspendAfter15Min =
    "org.gnome.settings-daemon.plugins.power sleep-inactive-ac-timeout 900\n"
    "org.gnome.settings-daemon.plugins.power sleep-inactive-ac-type 'suspend'\n"
    "org.gnome.settings-daemon.plugins.power sleep-inactive-battery-timeout 600\n"
    "org.gnome.settings-daemon.plugins.power sleep-inactive-battery-type 'hibernate'\n";

class LinuxPowerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin = dir.path() + "/bin";
    ASSERT_TRUE(makeDirs(bin));
    script("systemctl", kFakeSystemctl);
    ASSERT_TRUE(makeDirs(dir.path() + "/sys/class/net"));
  }

  void write(const std::string& rel, const std::string& text) {
    const std::string path = dir.path() + "/" + rel;
    ASSERT_TRUE(makeDirs(stdfs::path(path).parent_path().string()));
    ASSERT_TRUE(writeFile(path, text));
  }
  void script(const std::string& name, const std::string& text) {
    write("bin/" + name, text);
    ::chmod((bin + "/" + name).c_str(), 0755);
  }
  std::string read(const std::string& rel) { return readFile(dir.path() + "/" + rel).value_or(""); }
  std::vector<std::string> calls(const std::string& tool) {
    auto lines = split(read("bin/" + tool + ".calls"), "\n");
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }

  // A physical adapter (its device link, as a folder here) and its control file.
  void adapter(const std::string& name, const std::optional<std::string>& control) {
    ASSERT_TRUE(makeDirs(dir.path() + "/sys/class/net/" + name + "/device/power"));
    if (control) write("sys/class/net/" + name + "/device/power/control", *control);
  }
  void virtualAdapter(const std::string& name) { ASSERT_TRUE(makeDirs(dir.path() + "/sys/class/net/" + name)); }

  LinuxPower power(bool root = true) {
    LinuxPowerOptions o;
    o.sysClassNet = dir.path() + "/sys/class/net";
    o.systemctl = bin + "/systemctl";
    o.configRoots = {dir.path() + "/etc", dir.path() + "/run", dir.path() + "/usr/lib"};
    o.toolPath = bin;
    o.root = root;
    o.environment = [this](const std::string& name) {
      const auto it = env.find(name);
      return it == env.end() ? std::string() : it->second;
    };
    o.queryLimit = 1500ms;
    o.maskLimit = 1500ms;
    return LinuxPower(host, std::move(o));
  }

  static std::string text(const Result<PowerTimeouts>& r) {
    return r ? std::to_string(r->mains) + "/" + std::to_string(r->battery) : "error: " + r.error().message();
  }

  testing::TempDir dir;
  std::string bin;
  std::map<std::string, std::string> env;
  LinuxHost host;
};

TEST_F(LinuxPowerTest, AMachineWithNothingThatSleepsReadsNeverAndAsksSystemctlOnce) {
  auto p = power();
  EXPECT_EQ(text(p.queryPowerTimeout(PowerTimeout::Sleep)), "0/0");
  EXPECT_EQ(text(p.queryPowerTimeout(PowerTimeout::Hibernate)), "0/0");
  EXPECT_EQ(calls("systemctl"),
            (std::vector<std::string>(2, "show --property=Id,LoadState sleep.target suspend.target hibernate.target "
                                         "hybrid-sleep.target")));
}

TEST_F(LinuxPowerTest, LogindsIdleActionFromTheMainFileAndItsDropIns) {
  write("etc/systemd/logind.conf", "[Login]\n#IdleAction=ignore\nIdleAction=suspend\n");
  write("usr/lib/systemd/logind.conf", "[Login]\nIdleAction=poweroff\n");  // hidden by the one in etc
  write("usr/lib/systemd/logind.conf.d/10-vendor.conf", "[Login]\nIdleActionSec=10min\n");
  write("usr/lib/systemd/logind.conf.d/20-site.conf", "[Login]\nIdleActionSec=5min\n");
  write("etc/systemd/logind.conf.d/20-site.conf", "[Login]\nIdleActionSec=20min\n");  // hides the vendor's 20-site
  write("run/systemd/logind.conf.d/not-a-drop-in.txt", "[Login]\nIdleAction=hibernate\n");
  auto p = power();
  EXPECT_EQ(text(p.queryPowerTimeout(PowerTimeout::Sleep)), "1200/1200");
  EXPECT_EQ(text(p.queryPowerTimeout(PowerTimeout::Hibernate)), "0/0");
}

TEST_F(LinuxPowerTest, TheDesktopsOwnSettingCountsWhereASessionReachesIt) {
  script("gsettings", kFakeGsettings);
  write("bin/gsettings.out", kGnomeSuspendAfter15Min);
  auto p = power();
  EXPECT_EQ(text(p.queryPowerTimeout(PowerTimeout::Sleep)), "0/0") << "no session in the environment";
  EXPECT_TRUE(calls("gsettings").empty());

  env["WAYLAND_DISPLAY"] = "wayland-0";
  EXPECT_EQ(text(p.queryPowerTimeout(PowerTimeout::Sleep)), "900/0");
  EXPECT_EQ(text(p.queryPowerTimeout(PowerTimeout::Hibernate)), "0/600");
  EXPECT_EQ(calls("gsettings").front(), "list-recursively org.gnome.settings-daemon.plugins.power");

  // Another desktop: no such schema, so no desktop setting.
  write("bin/gsettings.rc", "1");
  EXPECT_EQ(text(p.queryPowerTimeout(PowerTimeout::Sleep)), "0/0");
  // A masked sleep.target wins over the desktop.
  write("bin/gsettings.rc", "");
  write("bin/state/sleep.target", "");
  EXPECT_EQ(text(p.queryPowerTimeout(PowerTimeout::Sleep)), "0/0");
  EXPECT_EQ(text(p.queryPowerTimeout(PowerTimeout::Hibernate)), "0/0");
}

TEST_F(LinuxPowerTest, WhatCannotBeReadIsNotReadNeverZero) {
  struct Case {
    const char* name;
    const char* mode;
    std::string logindConf;  // "dir": a folder where the file should be
    std::string gsettings;   // empty: none installed
    std::string error;
  };
  const Case cases[] = {
      {"no systemd", "down", "", "",
       "System has not been booted with systemd as init system (PID 1). Can't operate."},
      {"output that is no unit list", "garbage", "", "", "无法识别 systemctl 的输出：what?"},
      {"a target missing from the list", "short", "", "", "无法识别 systemctl 的输出：LoadState=loaded"},
      {"systemctl hangs", "hang", "", "", "命令超时（1.5s）"},
      {"a configuration that cannot be read", "", "dir", "", "无法读取"},
      {"a desktop answer that does not parse", "", "",
       "org.gnome.settings-daemon.plugins.power sleep-inactive-ac-timeout soon\n", "无法识别 gsettings 的输出"},
  };
  for (const auto& c : cases) {
    write("bin/mode", c.mode);
    std::error_code ec;
    stdfs::remove_all(dir.path() + "/etc", ec);
    if (c.logindConf == "dir") {
      ASSERT_TRUE(makeDirs(dir.path() + "/etc/systemd/logind.conf"));
    }
    stdfs::remove(bin + "/gsettings", ec);
    if (!c.gsettings.empty()) {
      script("gsettings", kFakeGsettings);
      write("bin/gsettings.out", c.gsettings);
      env["DISPLAY"] = ":0";
    }
    auto p = power();
    const std::string got = text(p.queryPowerTimeout(PowerTimeout::Sleep));
    EXPECT_TRUE(startsWith(got, "error: " + c.error)) << c.name << ": " << got;
  }
}

TEST_F(LinuxPowerTest, SwitchingOffMasksTheTargetsAsRootOnly) {
  write("etc/systemd/logind.conf", "[Login]\nIdleAction=suspend\nIdleActionSec=15min\n");
  auto user = power(false);
  auto refused = user.setPowerTimeout(PowerTimeout::Sleep, PowerSource::Mains, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "需要 root 权限才能屏蔽系统的睡眠目标（systemctl mask），请以 root 身份运行 Velora 后重试");
  EXPECT_TRUE(calls("systemctl").empty()) << "nothing is run without root";

  auto root = power(true);
  auto minutes = root.setPowerTimeout(PowerTimeout::Sleep, PowerSource::Mains, 600);
  ASSERT_FALSE(minutes);
  EXPECT_TRUE(minutes.error().is(ErrorKind::Unsupported));
  EXPECT_EQ(text(root.queryPowerTimeout(PowerTimeout::Sleep)), "900/900");
  EXPECT_TRUE(root.setPowerTimeout(PowerTimeout::Sleep, PowerSource::Mains, 0));
  EXPECT_TRUE(root.setPowerTimeout(PowerTimeout::Hibernate, PowerSource::Battery, 0));
  EXPECT_EQ(text(root.queryPowerTimeout(PowerTimeout::Sleep)), "0/0");
  const auto made = calls("systemctl");
  ASSERT_EQ(made.size(), 4u);
  EXPECT_EQ(made[1], "mask sleep.target suspend.target hybrid-sleep.target");
  EXPECT_EQ(made[2], "mask hibernate.target");
  for (const char* t : {"sleep.target", "suspend.target", "hybrid-sleep.target", "hibernate.target"}) {
    EXPECT_TRUE(fileExists(bin + "/state/" + t)) << t;
  }

  write("bin/mode", "deny");
  auto denied = root.setPowerTimeout(PowerTimeout::Sleep, PowerSource::Battery, 0);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), "Failed to mask unit: Access denied");
  write("bin/mode", "hang");
  auto hung = root.setPowerTimeout(PowerTimeout::Sleep, PowerSource::Battery, 0);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().message(), "命令超时（1.5s）");
}

TEST_F(LinuxPowerTest, PhysicalAdaptersWithRuntimePowerManagementAreCounted) {
  adapter("enp3s0", "auto\n");
  adapter("wlp2s0", "on\n");
  adapter("usb0", std::nullopt);  // no runtime power management
  virtualAdapter("lo");
  virtualAdapter("br0");
  auto p = power();
  auto state = p.nicPowerQuery();
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(state->found, 2);
  EXPECT_EQ(state->enabled, 1);

  adapter("eth9", "suspended\n");
  auto odd = p.nicPowerQuery();
  ASSERT_FALSE(odd);
  EXPECT_TRUE(contains(odd.error().message(), "eth9/device/power/control 的内容")) << odd.error().message();
  EXPECT_FALSE(p.nicPowerDisable()) << "nothing is written when a read fails";
  EXPECT_EQ(read("sys/class/net/enp3s0/device/power/control"), "auto\n");
}

TEST_F(LinuxPowerTest, SwitchingAdaptersOffWritesOnAsRootOnly) {
  adapter("enp3s0", "auto\n");
  adapter("enp4s0", "auto\n");
  adapter("wlp2s0", "on\n");
  virtualAdapter("lo");
  auto user = power(false);
  auto refused = user.nicPowerDisable();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrorKind::Permission));
  EXPECT_TRUE(contains(refused.error().message(), "需要 root 权限")) << refused.error().message();
  EXPECT_EQ(read("sys/class/net/enp3s0/device/power/control"), "auto\n");

  auto root = power(true);
  auto change = root.nicPowerDisable();
  ASSERT_TRUE(change) << change.error().message();
  EXPECT_EQ(change->found, 3);
  EXPECT_EQ(change->done, 3);
  EXPECT_EQ(change->failed, 0);
  EXPECT_EQ(read("sys/class/net/enp3s0/device/power/control"), "on");
  EXPECT_EQ(read("sys/class/net/enp4s0/device/power/control"), "on");
  auto after = root.nicPowerQuery();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->enabled, 0);
  // Nothing left to change: no root needed to say so.
  auto again = user.nicPowerDisable();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->done, 3);
}

TEST_F(LinuxPowerTest, AnAdapterThatRefusesTheWriteIsCountedAsFailed) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes a read-only file";
  adapter("enp3s0", "auto\n");
  adapter("enp4s0", "auto\n");
  ::chmod((dir.path() + "/sys/class/net/enp4s0/device/power/control").c_str(), 0444);
  auto change = power(true).nicPowerDisable();
  ASSERT_TRUE(change);
  EXPECT_EQ(change->found, 2);
  EXPECT_EQ(change->done, 1);
  EXPECT_EQ(change->failed, 1);
}

TEST_F(LinuxPowerTest, NoAdapterListIsAnError) {
  std::error_code ec;
  stdfs::remove_all(dir.path() + "/sys", ec);
  auto state = power().nicPowerQuery();
  ASSERT_FALSE(state);
  EXPECT_TRUE(startsWith(state.error().message(), "无法读取网卡列表")) << state.error().message();
}

// Waits for a file a detached program writes.
std::string awaitFile(const std::string& path) {
  for (int i = 0; i < 200; ++i) {
    if (auto text = readFile(path); text && endsWith(*text, "\n")) return *text;
    std::this_thread::sleep_for(50ms);
  }
  return {};
}

TEST_F(LinuxPowerTest, TheSettingsPagesOpenInTheDesktopSession) {
  auto p = power();
  auto noSession = p.openPowerOptions(host);
  ASSERT_FALSE(noSession);
  EXPECT_EQ(noSession.error().message(), "没有桌面会话（未设置 DISPLAY 或 WAYLAND_DISPLAY）");

  env["DISPLAY"] = ":0";
  auto none = p.openPowerOptions(host);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "未找到桌面的电源设置程序（gnome-control-center、xfce4-power-manager-settings 等）");
  auto noNetwork = p.openDeviceManager(host);
  ASSERT_FALSE(noNetwork);
  EXPECT_EQ(noNetwork.error().message(), "未找到桌面的网络设置程序（gnome-control-center、nm-connection-editor 等）");

  script("nm-connection-editor", "#!/bin/sh\necho \"nm $*\" > \"$(dirname \"$0\")/nm.out\"\n");
  EXPECT_TRUE(p.openDeviceManager(host));
  EXPECT_EQ(awaitFile(bin + "/nm.out"), "nm \n");

  // GNOME's panel is preferred, and it keeps running after the call.
  script("gnome-control-center",
         "#!/bin/sh\necho \"gcc $*\" > \"$(dirname \"$0\")/gcc.$1\"\nsleep 1\n");
  EXPECT_TRUE(p.openPowerOptions(host));
  EXPECT_TRUE(p.openDeviceManager(host));
  EXPECT_EQ(awaitFile(bin + "/gcc.power"), "gcc power\n");
  EXPECT_EQ(awaitFile(bin + "/gcc.network"), "gcc network\n");
}

TEST(StartDetached, TheProgramRunsInASessionOfItsOwnWithoutInput) {
  testing::TempDir dir;
  const std::string out = dir.path() + "/facts";
  const std::string prog = dir.path() + "/prog";
  ASSERT_TRUE(writeFile(prog, "#!/bin/sh\nread -r input || input=none\n"
                              "fds=$(ls /proc/$$/fd | sort -n | tr '\\n' ,)\n"
                              "echo \"$(cut -d' ' -f6 /proc/$$/stat) $input $fds\" > \"$1.tmp\"\nmv \"$1.tmp\" \"$1\"\n"));
  ::chmod(prog.c_str(), 0755);
  // A descriptor the node holds open without close-on-exec, as a socket may be.
  // (Numbered apart from those the shell opens for itself.)
  const int opened = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 0);
  const int held = ::fcntl(opened, F_DUPFD, 77);
  ::close(opened);
  ASSERT_GE(held, 77);
  const auto st = startDetached(prog, {out});
  ::close(held);
  ASSERT_TRUE(st) << st.error().message();
  std::string facts;
  for (int i = 0; i < 200 && facts.empty(); ++i) {
    facts = readFile(out).value_or("");
    if (facts.empty()) std::this_thread::sleep_for(50ms);
  }
  const auto parts = split(trimmed(facts), " ");
  ASSERT_EQ(parts.size(), 3u) << facts;
  EXPECT_NE(parts[0], std::to_string(::getsid(0))) << "a session of its own";
  EXPECT_EQ(parts[1], "none") << "standard input is /dev/null";
  // The shell's own descriptors (the script it reads, ls's listing) may be
  // there; the node's is not.
  EXPECT_FALSE(contains("," + parts[2], "," + std::to_string(held) + ",")) << parts[2];

  auto missing = startDetached(dir.path() + "/nothing-here", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::NotFound)) << missing.error().message();
}

}  // namespace
}  // namespace velora
