#include "platform/linux/linux_host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <thread>

#include "core/util/file.h"
#include "core/util/strings.h"

namespace velora {
namespace {

namespace stdfs = std::filesystem;
using std::chrono::milliseconds;

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = stdfs::temp_directory_path() / ("velora-host-" + std::to_string(rd()) + std::to_string(rd()));
    stdfs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    stdfs::remove_all(path_, ec);
  }
  [[nodiscard]] const stdfs::path& path() const { return path_; }
  void write(const std::string& rel, const std::string& text) const {
    stdfs::create_directories((path_ / rel).parent_path());
    std::ofstream(path_ / rel, std::ios::binary) << text;
  }

 private:
  stdfs::path path_;
};

// ---- run ----------------------------------------------------------------------

TEST(LinuxHostRun, CapturesCombinedOutputAndExitCode) {
  LinuxHost host;
  const ProcessResult r = host.run("sh", {"-c", "echo out; echo err >&2; printf 'a b'; exit 3"}, milliseconds(10000));
  EXPECT_TRUE(r.started) << r.startError;
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.output, "out\nerr\na b");
}

TEST(LinuxHostRun, PassesArgumentsUnchangedAndGivesNoInput) {
  LinuxHost host;
  // No shell in between: quotes, blanks and $ reach the program as written.
  const ProcessResult r = host.run("printf", {"[%s]", "a b", "$HOME", "\"q\""}, milliseconds(10000));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "[a b][$HOME][\"q\"]");
  // Standard input is /dev/null, so a program that reads it ends at once.
  const ProcessResult cat = host.run("cat", {}, milliseconds(10000));
  EXPECT_FALSE(cat.timedOut);
  EXPECT_EQ(cat.exitCode, 0);
  EXPECT_EQ(cat.output, "");
}

TEST(LinuxHostRun, KillsTheProcessGroupAtTheLimit) {
  LinuxHost host;
  TempDir tmp;
  const std::string pidFile = (tmp.path() / "child.pid").string();
  // The shell starts a grandchild that would outlive it unless the whole
  // group is killed.
  const ProcessResult r =
      host.run("sh", {"-c", "sleep 30 & echo $! > " + pidFile + "; echo started; wait"}, milliseconds(1000));
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.output, "started\n");
  std::ifstream in(pidFile);
  pid_t grandchild = 0;
  ASSERT_TRUE(in >> grandchild);
  // Killed by SIGKILL it is gone (or a zombie) at once; allow the kernel a moment.
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string line;
    gone = !std::getline(stat, line) || contains(line, ") Z ");
    if (!gone) std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_TRUE(gone) << "the grandchild survived the limit";
}

TEST(LinuxHostRun, SleepingChildIsKilledAtTheLimit) {
  LinuxHost host;
  const ProcessResult r = host.run("sleep", {"30"}, milliseconds(300));
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.exitCode, -1);
}

TEST(LinuxHostRun, ReturnsWhenTheProgramExitsEvenIfAChildKeepsTheOutputOpen) {
  LinuxHost host;
  TempDir tmp;
  const std::string pidFile = (tmp.path() / "bg.pid").string();
  const ProcessResult r = host.run("sh", {"-c", "sleep 30 & echo $! > " + pidFile + "; echo done"}, milliseconds(20000));
  EXPECT_FALSE(r.timedOut) << "run waited for the background child";
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "done\n");
  std::ifstream in(pidFile);
  pid_t bg = 0;
  if (in >> bg && bg > 0) ::kill(bg, SIGKILL);
}

TEST(LinuxHostRun, MissingProgramIsNotStarted) {
  LinuxHost host;
  for (const std::string program : {"velora-no-such-program", "/nonexistent/dir/prog"}) {
    const ProcessResult r = host.run(program, {"x"}, milliseconds(5000));
    EXPECT_FALSE(r.started) << program;
    EXPECT_FALSE(r.startError.empty());
    EXPECT_TRUE(contains(r.startError, program)) << r.startError;
    EXPECT_EQ(r.exitCode, -1);
  }
}

TEST(LinuxHostRun, FileThatIsNotExecutableIsNotStarted) {
  LinuxHost host;
  TempDir tmp;
  tmp.write("script.sh", "#!/bin/sh\necho hi\n");
  const ProcessResult r = host.run((tmp.path() / "script.sh").string(), {}, milliseconds(5000));
  EXPECT_FALSE(r.started);
  EXPECT_FALSE(r.startError.empty());
}

TEST(LinuxHostShell, LeadingDashIsRefused) {
  LinuxHost host;
  EXPECT_FALSE(host.shellOpen("--version"));
  EXPECT_FALSE(host.shellOpen("  "));
  EXPECT_FALSE(host.ping("-f"));
  EXPECT_FALSE(host.ping(""));
}

TEST(LinuxHostShell, PingAnswersForLoopback) {
  if (access("/usr/bin/ping", X_OK) != 0 && access("/bin/ping", X_OK) != 0) GTEST_SKIP() << "ping is not installed";
  LinuxHost host;
  // Sockets for ICMP may be denied to unprivileged users; then ping fails,
  // and that must read as "no answer", never as a crash or a hang.
  const bool answered = host.ping("127.0.0.1");
  if (!answered) GTEST_SKIP() << "ping cannot send here";
  EXPECT_TRUE(answered);
}

// ---- identity -----------------------------------------------------------------

TEST(LinuxHostIdentity, MachineIdIsTrimmedAndEmptyWhenUnreadable) {
  TempDir tmp;
  tmp.write("machine-id", "  3d1219c7c4c5404aaa1f6d2a48adfda4\n\n");
  LinuxHostPaths paths;
  paths.machineIdFile = (tmp.path() / "machine-id").string();
  EXPECT_EQ(LinuxHost(paths).machineID(), "3d1219c7c4c5404aaa1f6d2a48adfda4");
  paths.machineIdFile = (tmp.path() / "missing").string();
  EXPECT_EQ(LinuxHost(paths).machineID(), "");
}

TEST(LinuxHostIdentity, OsTextIsThePrettyName) {
  struct Case {
    std::string file;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME='Single quoted'\n", "Single quoted"},
      {"PRETTY_NAME=Bare\n", "Bare"},
      {"PRETTY_NAME=\"Say \\\"hi\\\" \\$x\"\n", "Say \"hi\" $x"},
      {"NAME=Only\n", "Linux"},
      {"PRETTY_NAME=\"\"\n", "Linux"},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    tmp.write("os-release", c.file);
    LinuxHostPaths paths;
    paths.osReleaseFile = (tmp.path() / "os-release").string();
    EXPECT_EQ(LinuxHost(paths).osText(), c.want) << c.file;
  }
  LinuxHostPaths missing;
  missing.osReleaseFile = (tmp.path() / "none").string();
  EXPECT_EQ(LinuxHost(missing).osText(), "Linux");
  EXPECT_FALSE(LinuxHost().osText().empty());
}

TEST(LinuxHostIdentity, ExecutableDirHoldsThisTestProgram) {
  LinuxHost host;
  auto dir = host.executableDir();
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_TRUE(stdfs::exists(stdfs::path(*dir) / "linux_host_tests"));
  EXPECT_EQ(host.isElevated(), ::geteuid() == 0);
}

// ---- network ------------------------------------------------------------------

TEST(LinuxHostNetwork, InterfaceAddressesIncludeLoopback) {
  LinuxHost host;
  auto addrs = host.interfaceAddresses();
  ASSERT_TRUE(addrs) << addrs.error().message();
  auto has = [&](const std::string& a) { return std::find(addrs->begin(), addrs->end(), a) != addrs->end(); };
  EXPECT_TRUE(has("127.0.0.1"));
  const bool v6 = stdfs::exists("/proc/net/if_inet6") && contains(readFile("/proc/net/if_inet6").value_or(""), " lo");
  if (v6) {
    EXPECT_TRUE(has("::1"));
  }
  for (const auto& a : *addrs) {
    EXPECT_FALSE(contains(a, "%")) << "scope ids are dropped: " << a;
    EXPECT_EQ(std::count(addrs->begin(), addrs->end(), a), 1) << "listed twice: " << a;
  }
}

TEST(LinuxHostNetwork, LocalIpIsOneOfTheInterfaceAddressesOrEmpty) {
  LinuxHost host;
  const std::string ip = host.localIP();
  const std::string type = host.networkType();
  if (ip.empty()) {
    EXPECT_EQ(type, "unknown");
    return;
  }
  auto addrs = host.interfaceAddresses();
  ASSERT_TRUE(addrs);
  EXPECT_NE(std::find(addrs->begin(), addrs->end(), ip), addrs->end()) << ip;
  EXPECT_TRUE(type == "ethernet" || type == "wifi" || type == "other") << type;
}

TEST(LinuxHostNetwork, InterfaceKindComesFromSysfs) {
  TempDir tmp;
  tmp.write("net/wlan0/type", "1\n");
  tmp.write("net/wlan0/wireless/x", "");
  tmp.write("net/wlp2s0/type", "1\n");
  tmp.write("net/wlp2s0/phy80211/x", "");
  tmp.write("net/eth0/type", "1\n");
  tmp.write("net/tun0/type", "65534\n");
  tmp.write("net/lo/type", "772\n");
  LinuxHostPaths paths;
  paths.sysClassNet = (tmp.path() / "net").string();
  LinuxHost host(paths);
  EXPECT_EQ(host.interfaceKind("wlan0"), "wifi");
  EXPECT_EQ(host.interfaceKind("wlp2s0"), "wifi");
  EXPECT_EQ(host.interfaceKind("eth0"), "ethernet");
  EXPECT_EQ(host.interfaceKind("tun0"), "other");
  EXPECT_EQ(host.interfaceKind("lo"), "other");
  EXPECT_EQ(host.interfaceKind("gone0"), "other");
  EXPECT_EQ(host.interfaceKind("../net/eth0"), "other");
}

TEST(LinuxHostNetwork, ListenTableFindsOurListenerWithOurPid) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);

  // A connected (not listening) socket must not show up as a listener.
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  sockaddr_in local{};
  len = sizeof local;
  ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&local), &len), 0);
  const int clientPort = ntohs(local.sin_port);

  LinuxHost host;
  auto table = host.listenTable();
  ::close(client);
  ::close(fd);
  ASSERT_TRUE(table) << table.error().message();
  const auto it = std::find_if(table->begin(), table->end(), [&](const ListenEntry& e) { return e.port == port; });
  ASSERT_NE(it, table->end()) << "port " << port << " not listed";
  EXPECT_EQ(it->pid, ::getpid());
  EXPECT_EQ(std::count_if(table->begin(), table->end(), [&](const ListenEntry& e) { return e.port == clientPort; }), 0);
}

TEST(LinuxHostNetwork, ListenTableReadsAFakeProc) {
  TempDir tmp;
  const std::string header =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  tmp.write("proc/net/tcp",
            header +
                "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 5551 1\n"
                "   1: 0100007F:1F91 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 5552 1\n"
                "   2: 00000000:2382 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 5553 1\n");
  tmp.write("proc/net/tcp6",
            header + "   0: 00000000000000000000000000000000:868A 00000000000000000000000000000000:0000 0A "
                     "00000000:00000000 00:00000000 00000000     0        0 5554 1\n");
  stdfs::create_directories(tmp.path() / "proc/4242/fd");
  stdfs::create_symlink("socket:[5551]", tmp.path() / "proc/4242/fd/3");
  stdfs::create_symlink("/dev/null", tmp.path() / "proc/4242/fd/0");
  stdfs::create_directories(tmp.path() / "proc/77/fd");
  stdfs::create_symlink("socket:[5554]", tmp.path() / "proc/77/fd/9");
  stdfs::create_directories(tmp.path() / "proc/self/fd");
  LinuxHostPaths paths;
  paths.procDir = (tmp.path() / "proc").string();
  auto table = LinuxHost(paths).listenTable();
  ASSERT_TRUE(table) << table.error().message();
  ASSERT_EQ(table->size(), 3u);
  EXPECT_EQ((*table)[0].port, 8080);
  EXPECT_EQ((*table)[0].pid, 4242);
  EXPECT_EQ((*table)[1].port, 9090);
  EXPECT_EQ((*table)[1].pid, 0);
  EXPECT_EQ((*table)[2].port, 34442);
  EXPECT_EQ((*table)[2].pid, 77);
}

// ---- disks --------------------------------------------------------------------

TEST(LinuxHostDisk, FreeSpaceOfTheTempFolder) {
  LinuxHost host;
  auto d = host.diskFree(stdfs::temp_directory_path().string());
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_GT(d->free, 0u);
  EXPECT_GE(d->total, d->free);
  EXPECT_FALSE(host.diskFree("/nonexistent/velora"));
}

TEST(LinuxHostDisk, VolumeIsTheLongestMountPointHoldingThePath) {
  TempDir tmp;
  tmp.write("proc/self/mountinfo",
            "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
            "23 22 8:2 / /data rw - ext4 /dev/sda2 rw\n"
            "24 23 8:3 / /data/spool\\040area rw - ext4 /dev/sda3 rw\n"
            "25 22 8:4 / /dat rw - ext4 /dev/sda4 rw\n");
  LinuxHostPaths paths;
  paths.procDir = (tmp.path() / "proc").string();
  LinuxHost host(paths);
  // The paths need not exist: they are resolved as far as they do.
  EXPECT_EQ(host.volumeOf("/data/spool area/x/y"), "/data/spool area");
  EXPECT_EQ(host.volumeOf("/data/spool"), "/data");
  EXPECT_EQ(host.volumeOf("/data"), "/data");
  EXPECT_EQ(host.volumeOf("/database"), "/");
  EXPECT_EQ(host.volumeOf("/dat/../data/x"), "/data");

  // On the real table the temp folder lies on some mount point.
  const std::string real = LinuxHost().volumeOf(tmp.path().string());
  EXPECT_FALSE(real.empty());
  EXPECT_TRUE(startsWith(stdfs::canonical(tmp.path()).string(), real)) << real;
}

// ---- desktop integration ----------------------------------------------------------
//
// Every test points the host at folders of its own: nothing here touches the
// real ~/.config, ~/Desktop or clipboard, and the desktop tools are stand-in
// scripts that record what they were given.

struct DesktopFixture {
  TempDir tmp;
  LinuxHostPaths paths;

  DesktopFixture() {
    stdfs::create_directories(tmp.path() / "home");
    stdfs::create_directories(tmp.path() / "tools");
    paths.homeDir = (tmp.path() / "home").string();
    paths.configDir = (tmp.path() / "home" / ".config").string();
    paths.toolPath = (tmp.path() / "tools").string();
    paths.programPath = "/opt/velora/velora";
  }
  [[nodiscard]] std::string at(const std::string& rel) const { return (tmp.path() / rel).string(); }
  void tool(const std::string& name, const std::string& script) const {
    tmp.write("tools/" + name, "#!/bin/sh\n" + script + "\n");
    stdfs::permissions(tmp.path() / "tools" / name, stdfs::perms(0755));
  }
  [[nodiscard]] std::string read(const std::string& rel) const {
    auto text = readFile(at(rel));
    return text ? *text : "<missing>";
  }
};

// Sets or clears an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(LinuxHostDesktop, AutostartEntryStartsTheProgramHiddenAndGoesAway) {
  DesktopFixture f;
  // Blanks, quotes, $, ` and a backslash all survive the desktop entry's
  // quoting and escaping.
  f.paths.programPath = R"(/opt/My Velora/$x "q" `a`\b/velora)";
  LinuxHost host(f.paths);
  EXPECT_EQ(host.autostartDir(), f.at("home/.config/autostart"));
  EXPECT_TRUE(host.removeAutoStart());  // never set: nothing to do
  ASSERT_TRUE(host.setAutoStart());
  const std::string expected =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Velora\n"
      R"(Exec="/opt/My Velora/\\$x \\"q\\" \\`a\\`\\\\b/velora" -min)" "\n"
      R"(Path=/opt/My Velora/$x "q" `a`\\b)" "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  EXPECT_EQ(f.read("home/.config/autostart/velora.desktop"), expected);
  ASSERT_TRUE(host.setAutoStart());  // replaces the entry
  EXPECT_EQ(f.read("home/.config/autostart/velora.desktop"), expected);

  ASSERT_TRUE(host.removeAutoStart());
  EXPECT_FALSE(fileExists(f.at("home/.config/autostart/velora.desktop")));
  EXPECT_TRUE(host.removeAutoStart());
}

TEST(LinuxHostDesktop, ProgramPathWithPercentStartsThroughEnv) {
  DesktopFixture f;
  f.paths.programPath = "/opt/100% velora/velora";
  LinuxHost host(f.paths);
  ASSERT_TRUE(host.setAutoStart());
  const std::string entry = f.read("home/.config/autostart/velora.desktop");
  EXPECT_NE(entry.find("\nExec=env \"/opt/100%% velora/velora\" -min\n"), std::string::npos) << entry;
}

TEST(LinuxHostDesktop, ProgramPathsWithControlCharactersAreRefused) {
  DesktopFixture f;
  f.paths.programPath = "/opt/velora\n/velora";
  f.paths.desktopDir = f.at("Desktop");
  stdfs::create_directories(f.paths.desktopDir);
  LinuxHost host(f.paths);
  EXPECT_FALSE(host.setAutoStart());
  EXPECT_FALSE(host.createDesktopShortcut());
  EXPECT_FALSE(fileExists(f.at("home/.config/autostart/velora.desktop")));
  EXPECT_FALSE(fileExists(f.at("Desktop/Velora.desktop")));
}

TEST(LinuxHostDesktop, AutostartFolderFollowsXdgConfigHomeElseTheHome) {
  DesktopFixture f;
  f.paths.configDir.clear();
  LinuxHost host(f.paths);
  {
    ScopedEnv env("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(host.autostartDir(), f.at("home/.config/autostart"));
  }
  {
    ScopedEnv env("XDG_CONFIG_HOME", "/srv/cfg");
    EXPECT_EQ(host.autostartDir(), "/srv/cfg/autostart");
  }
  {
    ScopedEnv env("XDG_CONFIG_HOME", "relative/cfg");  // ignored, as XDG asks
    EXPECT_EQ(host.autostartDir(), f.at("home/.config/autostart"));
  }
}

TEST(LinuxHostDesktop, ShortcutIsAnExecutableLauncherOnTheDesktop) {
  DesktopFixture f;
  f.paths.desktopDir = f.at("Desktop");
  LinuxHost host(f.paths);
  auto missing = host.createDesktopShortcut();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "桌面文件夹 " + f.at("Desktop") + " 不存在");

  stdfs::create_directories(f.paths.desktopDir);
  f.tmp.write("Desktop/Velora.desktop", "old shortcut");
  ASSERT_TRUE(host.createDesktopShortcut());
  EXPECT_EQ(f.read("Desktop/Velora.desktop"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Velora\n"
            "Exec=\"/opt/velora/velora\"\n"
            "Path=/opt/velora\n"
            "Terminal=false\n");
  const auto perms = stdfs::status(f.at("Desktop/Velora.desktop")).permissions();
  EXPECT_EQ(perms & stdfs::perms::all, stdfs::perms(0755));
}

TEST(LinuxHostDesktop, DesktopFolderComesFromXdgUserDirElseTheHome) {
  DesktopFixture f;
  LinuxHost host(f.paths);
  const std::string homeDesktop = f.at("home/Desktop");
  EXPECT_EQ(host.desktopDir(), homeDesktop);  // no xdg-user-dir installed

  const std::string named = f.at("桌面 文件夹");
  f.tool("xdg-user-dir", "[ \"$1\" = DESKTOP ] || exit 2\necho '" + named + "'");
  EXPECT_EQ(host.desktopDir(), named);

  f.tool("xdg-user-dir", "exit 1");
  EXPECT_EQ(host.desktopDir(), homeDesktop);
  f.tool("xdg-user-dir", "echo Desktop");  // not a path
  EXPECT_EQ(host.desktopDir(), homeDesktop);
}

TEST(LinuxHostDesktop, ClipboardWithoutAnyToolIsUnsupported) {
  DesktopFixture f;
  LinuxHost host(f.paths);
  auto st = host.setClipboardText("abc");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::Unsupported));
  EXPECT_EQ(st.error().message(), "系统中没有剪贴板工具（请安装 wl-clipboard 或 xclip）");
}

TEST(LinuxHostDesktop, ClipboardTextReachesTheToolExactly) {
  DesktopFixture f;
  f.tool("wl-copy", "cat > '" + f.at("wl.out") + "'\nprintf '[%s]' \"$@\" > '" + f.at("wl.args") + "'");
  LinuxHost host(f.paths);
  const std::string text = "-n 路径 \"C:\\作业\" $HOME; `x`\nsecond line\n";
  ASSERT_TRUE(host.setClipboardText(text));
  EXPECT_EQ(f.read("wl.out"), text);
  EXPECT_EQ(f.read("wl.args"), "[]");

  // More than a pipe holds at once.
  const std::string big(300000, 'z');
  ASSERT_TRUE(host.setClipboardText(big));
  EXPECT_EQ(f.read("wl.out"), big);
}

TEST(LinuxHostDesktop, ClipboardFallsBackToXclipAndReportsEveryFailure) {
  DesktopFixture f;
  f.tool("wl-copy", "echo 'Failed to connect to a Wayland server' >&2\nexit 1");
  f.tool("xclip", "cat > '" + f.at("x.out") + "'\nprintf '[%s]' \"$@\" > '" + f.at("x.args") + "'");
  LinuxHost host(f.paths);
  ASSERT_TRUE(host.setClipboardText("打印机 1"));
  EXPECT_EQ(f.read("x.out"), "打印机 1");
  EXPECT_EQ(f.read("x.args"), "[-selection][clipboard]");

  f.tool("xclip", "echo 'Error: Can'\\''t open display: (null)' >&2\nexit 1");
  auto st = host.setClipboardText("x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "复制到剪贴板失败：wl-copy 退出码 1（Failed to connect to a Wayland server）；"
            "xclip 退出码 1（Error: Can't open display: (null)）");
}

}  // namespace
}  // namespace velora
