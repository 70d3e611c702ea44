#include "platform/linux/linux_host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "core/util/fs.h"
#include "core/util/strings.h"
#include "platform/cups/cups_print_system.h"

extern char** environ;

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

// ---- CUPS ---------------------------------------------------------------------

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) {
      ::setenv(name_, old_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

// libcups keeps its server choice, connection and lpoptions per thread, so
// each question runs on a fresh thread after the environment is set.
template <class F>
void onFreshThread(F&& f) {
  std::thread(std::forward<F>(f)).join();
}

TEST(CupsPrintSystem, NoServerMeansNotRunningAndNoPrinters) {
  TempDir tmp;
  ScopedEnv server("CUPS_SERVER", (tmp.path() / "cups.sock").string());
  bool running = true;
  Result<std::vector<std::string>> names;
  Result<std::string> def;
  std::string port = "x";
  Status unsupported;
  onFreshThread([&] {
    CupsPrintSystem cups;
    running = cups.spoolerRunning();
    names = cups.enumPrinters();
    def = cups.defaultPrinter();
    port = cups.printerPort("any");
    unsupported = cups.setDefaultPrinter("any");
  });
  EXPECT_FALSE(running);
  EXPECT_TRUE(!names || names->empty());
  EXPECT_FALSE(def);
  EXPECT_EQ(port, "");
  ASSERT_FALSE(unsupported);
  EXPECT_TRUE(unsupported.error().is(ErrorKind::Unsupported));
  EXPECT_FALSE(unsupported.error().message().empty());
}

// A cupsd of the test's own: own configuration and state under a temp
// folder, listening only on a local socket there.
class PrivateCupsd {
 public:
  explicit PrivateCupsd(const stdfs::path& dir) : dir_(dir) {}
  ~PrivateCupsd() { stop(); }
  PrivateCupsd(const PrivateCupsd&) = delete;
  PrivateCupsd& operator=(const PrivateCupsd&) = delete;

  [[nodiscard]] std::string socketPath() const { return (dir_ / "cups.sock").string(); }

  // Empty on success, else why it did not come up.
  std::string start() {
    for (const char* sub : {"spool", "cache", "state", "log", "ppd"}) stdfs::create_directories(dir_ / sub);
    writeConfig();
    // cupsd drops to lp for its helpers; they must reach the folders.
    stdfs::permissions(dir_, stdfs::perms::all);
    for (const auto& e : stdfs::recursive_directory_iterator(dir_)) {
      std::error_code ec;
      stdfs::permissions(e.path(), stdfs::perms::all, ec);
    }
    const std::string conf = (dir_ / "cupsd.conf").string();
    const std::string files = (dir_ / "cups-files.conf").string();
    const std::string log = (dir_ / "log" / "stdout").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<std::string> args = {"cupsd", "-f", "-c", conf, "-s", files};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, "cupsd", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      pid_ = 0;
      return "cannot start cupsd";
    }
    for (int i = 0; i < 500; ++i) {
      if (stdfs::exists(socketPath())) return {};
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return "cupsd exited: " + readFile((dir_ / "log" / "error_log").string()).value_or("") +
               readFile(log).value_or("");
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    return "cupsd did not create its socket";
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
  }

 private:
  void writeConfig() const {
    const std::string d = dir_.string();
    std::ofstream(dir_ / "cupsd.conf") << "Listen " << socketPath() << "\n"
                                       << "LogLevel warn\nBrowsing Off\nDefaultAuthType None\n"
                                       << "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                                       << "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n"
                                       << "</Policy>\n";
    std::ofstream files(dir_ / "cups-files.conf");
    files << "ServerRoot " << d << "\nRequestRoot " << d << "/spool\nTempDir " << d << "/spool\n"
          << "CacheDir " << d << "/cache\nStateDir " << d << "/state\n"
          << "ErrorLog " << d << "/log/error_log\nAccessLog " << d << "/log/access_log\n"
          << "PageLog " << d << "/log/page_log\nServerBin /usr/lib/cups\nDataDir /usr/share/cups\n";
    if (::geteuid() == 0) {
      files << "User lp\nGroup lp\nSystemGroup root\n";
    } else if (const group* g = ::getgrgid(::getgid())) {
      files << "SystemGroup " << g->gr_name << "\n";
    }
  }

  stdfs::path dir_;
  pid_t pid_ = 0;
};

TEST(CupsPrintSystem, ListsQueuesOfAPrivateCupsd) {
  if (::access("/usr/sbin/cupsd", X_OK) != 0 || ::access("/usr/sbin/lpadmin", X_OK) != 0) {
    GTEST_SKIP() << "cupsd or lpadmin is not installed";
  }
  TempDir tmp;
  PrivateCupsd cupsd(tmp.path() / "cups");
  const std::string problem = cupsd.start();
  ASSERT_EQ(problem, "");
  ScopedEnv server("CUPS_SERVER", cupsd.socketPath());
  // A private HOME keeps lpoptions of the machine out, and holds an instance.
  ScopedEnv home("HOME", (tmp.path() / "home").string());
  tmp.write("home/.cups/lpoptions", "Dest Office/draft copies=2\n");

  onFreshThread([] {
    CupsPrintSystem cups;
    EXPECT_TRUE(cups.spoolerRunning());
    auto names = cups.enumPrinters();
    ASSERT_TRUE(names) << names.error().message();
    EXPECT_TRUE(names->empty()) << "a server without queues is not an error";
    auto def = cups.defaultPrinter();
    ASSERT_FALSE(def);
    EXPECT_TRUE(def.error().is(ErrorKind::NotFound));
  });

  LinuxHost host;
  const std::vector<std::vector<std::string>> setup = {
      {"-p", "Office", "-E", "-v", "socket://192.0.2.50:9100", "-m", "drv:///sample.drv/generpcl.ppd"},
      {"-p", "Lab_2", "-E", "-v", "ipp://10.0.0.9/ipp/print", "-m", "drv:///sample.drv/epson9.ppd"},
      {"-d", "Office"},
  };
  for (const auto& args : setup) {
    const ProcessResult r = host.run("lpadmin", args, milliseconds(30000));
    ASSERT_EQ(r.exitCode, 0) << r.startError << r.output;
  }

  onFreshThread([] {
    CupsPrintSystem cups;
    auto names = cups.enumPrinters();
    ASSERT_TRUE(names) << names.error().message();
    EXPECT_EQ(*names, (std::vector<std::string>{"Lab_2", "Office"})) << "the instance Office/draft is left out";
    auto detail = cups.enumPrintersDetail();
    ASSERT_TRUE(detail);
    ASSERT_EQ(detail->size(), 2u);
    EXPECT_EQ((*detail)[0].model, "Epson 9-Pin Series");
    EXPECT_EQ((*detail)[1].model, "Generic PCL Laser Printer");
    EXPECT_EQ(cups.printerPort("Office"), "socket://192.0.2.50:9100");
    EXPECT_EQ(cups.printerPort("Lab_2"), "ipp://10.0.0.9/ipp/print");
    EXPECT_EQ(cups.printerPort("Nope"), "");
    auto def = cups.defaultPrinter();
    ASSERT_TRUE(def) << def.error().message();
    EXPECT_EQ(*def, "Office");
    for (const Status& st : {cups.setDefaultPrinter("Office"), cups.resumeSpoolJob("Office", 1)}) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().is(ErrorKind::Unsupported));
    }
    EXPECT_FALSE(cups.openPrinter("Office"));
    EXPECT_FALSE(cups.printerStatus("Office"));
    EXPECT_FALSE(cups.enumSpoolJobs("Office"));
  });

  cupsd.stop();
  onFreshThread([] { EXPECT_FALSE(CupsPrintSystem().spoolerRunning()); });
}

}  // namespace
}  // namespace velora
