#include "core/config/portalloc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/config/portretry.h"
#include "tests/support/fake_host.h"
#include "tests/support/net.h"
#include "tests/support/system_host.h"
#include "tests/support/temp_dir.h"

namespace velora {
namespace {

using testing::FakeHost;
using testing::PortHolder;

// ---- fixtures ----------------------------------------------------------------------

// A TCP socket listening on [::1] only (IPV6_V6ONLY), on a free port.
class V6OnlyListener {
 public:
  V6OnlyListener() {
#ifdef _WIN32
    const SOCKET s = ::socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return;
    fd_ = static_cast<int>(s);
#else
    fd_ = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd_ < 0) return;
#endif
    int one = 1;
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&one), sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof a;
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    port_ = ntohs(a.sin6_port);
  }
  ~V6OnlyListener() {
    if (fd_ >= 0) testing::closeSocket(fd_);
  }
  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
};

// A port that nothing listened on a moment ago.
int closedPort() {
  PortHolder h;
  return h.port();
}

// A host whose listen table is whatever the test says.
class TableHost : public FakeHost {
 public:
  std::vector<ListenEntry> table;
  Result<std::vector<ListenEntry>> listenTable() override { return table; }
};

PortBusyFunc busyIn(std::set<int> ports) {
  return [ports = std::move(ports)](int p) { return ports.contains(p); };
}

struct Printer {
  std::string name;
  int port = 0;
  bool enabled = true;
  bool manual = false;
};

Config configWith(int start, int range, const std::vector<Printer>& printers) {
  Config cfg = defaultConfig();
  cfg.RawStartPort = start;
  cfg.RawPortRange = range;
  cfg.Printers.clear();
  for (const auto& p : printers) {
    PrinterInfo info;
    info.Name = p.name + " (display)";
    info.LocalName = p.name;
    info.Port = p.port;
    info.Enabled = p.enabled;
    info.ManualPort = p.manual;
    cfg.Printers.push_back(info);
  }
  return cfg;
}

std::vector<int> portsOf(const Config& cfg) {
  std::vector<int> out;
  for (const auto& p : cfg.Printers) out.push_back(p.Port);
  return out;
}

// ---- AllocatePorts ----------------------------------------------------------------

struct AllocCase {
  const char* what;
  int start;
  int range;
  std::vector<Printer> printers;
  std::set<int> busy;
  std::vector<int> wantPorts;
  std::vector<std::string> wantConflicts;
  std::map<std::string, int> wantNewHistory;  // besides the entry every case starts with
};

TEST(AllocatePorts, Rules) {
  const std::vector<AllocCase> cases = {
      {"a repeated manual port is reported for its later holder, which keeps it",
       9100, 100,
       {{"A", 9100}, {"B", 9100}, {"C", 0}},
       {},
       {9100, 9100, 9101},
       {"B"},
       {{"C", 9101}}},
      {"a range of 1 allows two ports; the third printer gets none and is reported",
       9100, 1,
       {{"A", 0}, {"B", 0}, {"C", 0}},
       {},
       {9100, 9101, 0},
       {"C"},
       {{"A", 9100}, {"B", 9101}}},
      {"disabled printers get no port and keep the one they have",
       9100, 100,
       {{"Off", 0, false}, {"OffWithPort", 9105, false}, {"C", 0}, {"D", 0}},
       {9101},
       {0, 9105, 9100, 9102},
       {},
       {{"C", 9100}, {"D", 9102}}},
      {"ports of other printers (even disabled ones) and busy ports are skipped",
       9100, 100,
       {{"Manual", 9101}, {"Off", 9102, false}, {"New", 0}},
       {9100, 9103},
       {9101, 9102, 9104},
       {},
       {{"New", 9104}}},
      {"repeated manual ports come before the printers the range had no room for",
       9100, 1,
       {{"A", 9100}, {"B", 9100}, {"C", 0}, {"D", 0}},
       {},
       {9100, 9100, 9101, 0},
       {"B", "D"},
       {{"C", 9101}}},
      {"a range filled by busy ports turns every printer away",
       9100, 2,
       {{"A", 0}, {"B", 0}},
       {9100, 9101, 9102, 9103},
       {0, 0},
       {"A", "B"},
       {}},
      {"without a range the search goes on past any number of busy ports",
       9100, 0,
       {{"A", 0}},
       {9100, 9101, 9102, 9103, 9104, 9105, 9106, 9107, 9108, 9109, 9110},
       {9111},
       {},
       {{"A", 9111}}},
      {"a negative port counts as none",
       9100, 100,
       {{"A", -1}},
       {},
       {9100},
       {},
       {{"A", 9100}}},
      {"printers that already have ports change nothing",
       9100, 100,
       {{"A", 9200}, {"B", 9100, false}},
       {},
       {9200, 9100},
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Config cfg = configWith(c.start, c.range, c.printers);
    cfg.PortHistory = {{"Forgotten", 9999}};
    const auto conflicts = AllocatePorts(cfg, busyIn(c.busy));
    EXPECT_EQ(portsOf(cfg), c.wantPorts);
    EXPECT_EQ(conflicts, c.wantConflicts);
    auto wantHistory = c.wantNewHistory;
    wantHistory["Forgotten"] = 9999;
    EXPECT_EQ(cfg.PortHistory, wantHistory);
  }
}

TEST(AllocatePorts, StartPortHeldByAnotherProgramGivesTheNextPort) {
  const int base = testing::freePortRun(3);
  ASSERT_NE(base, 0);
  PortHolder other(base);
  ASSERT_TRUE(other.ok());
  auto host = testing::systemHost();
  Config cfg = configWith(base, 100, {{"Off", 0, false}, {"A", 0}});
  const auto conflicts = AllocatePorts(cfg, [&host](int p) { return portBusy(*host, p); });
  EXPECT_TRUE(conflicts.empty());
  EXPECT_EQ(portsOf(cfg), (std::vector<int>{0, base + 1}));
  EXPECT_EQ(cfg.PortHistory, (std::map<std::string, int>{{"A", base + 1}}));
}

TEST(AllocatePorts, NeverHandsOutAPortAbove65535) {
  Config cfg = configWith(65534, 0, {{"A", 0}, {"B", 0}, {"C", 0}});
  const auto conflicts = AllocatePorts(cfg, [](int p) { return p == 65535; });
  EXPECT_EQ(portsOf(cfg), (std::vector<int>{65534, 0, 0}));
  EXPECT_EQ(conflicts, (std::vector<std::string>{"B", "C"}));
}

// ---- AssignNewPort ----------------------------------------------------------------

struct AssignCase {
  const char* what;
  int start;
  int range;
  std::vector<Printer> printers;
  std::set<int> busy;
  std::string name;
  int want;
  std::vector<int> wantPorts;
  std::map<std::string, int> wantHistory;
};

TEST(AssignNewPort, Rules) {
  const std::vector<AssignCase> cases = {
      {"skips the ports of other printers and busy ports (its own listener makes its port busy)",
       9100, 100,
       {{"A", 9100, true, true}, {"B", 9101}, {"C", 9103, false}},
       {9100, 9102},
       "A", 9104,
       {9104, 9101, 9103},
       {{"A", 9104}}},
      {"its own port is not held against it when nothing listens there",
       9100, 100,
       {{"A", 9100, true, true}, {"B", 9101}},
       {},
       "A", 9100,
       {9100, 9101},
       {{"A", 9100}}},
      {"a name that matches no printer still gets a port and changes nothing",
       9100, 100,
       {{"A", 9100}, {"B", 9101}},
       {},
       "Nobody", 9102,
       {9100, 9101},
       {}},
      {"the printer is found ignoring case, but only an exact name frees its own port",
       9100, 100,
       {{"HP", 9100}},
       {},
       "hp", 9101,
       {9101},
       {{"hp", 9101}}},
      {"past the range: 0 and no change",
       9100, 1,
       {{"A", 9105, true, true}, {"B", 9100}},
       {9101},
       "A", 0,
       {9105, 9100},
       {}},
      {"past 65535: 0 and no change",
       65534, 0,
       {{"A", 65534, true, true}},
       {65534, 65535},
       "A", 0,
       {65534},
       {}},
      {"65535 itself may be given",
       65535, 0,
       {{"A", 9100, true, true}},
       {},
       "A", 65535,
       {65535},
       {{"A", 65535}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Config cfg = configWith(c.start, c.range, c.printers);
    const Config before = cfg;
    EXPECT_EQ(AssignNewPort(cfg, c.name, busyIn(c.busy)), c.want);
    EXPECT_EQ(portsOf(cfg), c.wantPorts);
    EXPECT_EQ(cfg.PortHistory, c.wantHistory);
    const PrinterInfo* p = cfg.FindPrinter(c.name);
    for (size_t i = 0; i < cfg.Printers.size(); ++i) {
      const bool moved = p == &cfg.Printers[i] && c.want != 0;
      // Only the moved printer loses its manual flag.
      EXPECT_EQ(cfg.Printers[i].ManualPort, moved ? false : before.Printers[i].ManualPort) << i;
    }
  }
}

// ---- the busy test ----------------------------------------------------------------

TEST(PortBusy, ListenerOnIPv4IsBusyAndOwnedByUs) {
  PortHolder listener;
  ASSERT_TRUE(listener.ok());
  auto host = testing::systemHost();
  EXPECT_TRUE(portBusy(*host, listener.port()));
  if (testing::underWine()) GTEST_SKIP() << "wine's listen table names no owner (0 for every listener)";
  EXPECT_EQ(PortOwnerPID(*host, listener.port()), testing::ownPid());
}

TEST(PortBusy, IPv6OnlyListenerIsFoundInTheListenTable) {
  V6OnlyListener listener;
  if (!listener.ok()) GTEST_SKIP() << "this machine has no IPv6 loopback";
  auto host = testing::systemHost();
  EXPECT_TRUE(portBusy(*host, listener.port()));
  if (testing::underWine()) GTEST_SKIP() << "wine's listen table names no owner (0 for every listener)";
  EXPECT_EQ(PortOwnerPID(*host, listener.port()), testing::ownPid());
}

TEST(PortBusy, ClosedPortIsFreeAndHasNoOwner) {
  auto host = testing::systemHost();
  const int port = closedPort();
  EXPECT_FALSE(portBusy(*host, port));
  EXPECT_EQ(PortOwnerPID(*host, port), 0);
}

TEST(PortBusy, UnreadableListenTableLeavesTheDecisionToTheProbe) {
  FakeHost host;  // its listen table answers Unsupported
  PortHolder listener;
  ASSERT_TRUE(listener.ok());
  EXPECT_TRUE(portBusy(host, listener.port()));
  EXPECT_EQ(PortOwnerPID(host, listener.port()), 0);
  EXPECT_FALSE(portBusy(host, closedPort()));
}

TEST(PortBusy, ListenTableAloneMakesAPortBusyAndNamesTheFirstKnownOwner) {
  TableHost host;
  const int port = closedPort();
  host.table = {{port + 1, 77}, {port, 0}, {port, 4321}, {port, 99}};
  EXPECT_TRUE(portBusy(host, port));
  EXPECT_EQ(PortOwnerPID(host, port), 4321);
  EXPECT_EQ(PortOwnerPID(host, port + 2), 0);
}

TEST(DialProbe, AnswersWhetherSomethingAccepts) {
  PortHolder listener;
  ASSERT_TRUE(listener.ok());
  EXPECT_TRUE(dialProbe(listener.port()));
  EXPECT_FALSE(dialProbe(closedPort()));
  for (int invalid : {0, -1, 65536}) EXPECT_FALSE(dialProbe(invalid)) << invalid;
}

// ---- disablePortFailed ------------------------------------------------------------

struct LogLine {
  std::string level, module, msg;
  bool operator==(const LogLine&) const = default;
};

TEST(DisablePortFailed, DisablesOnlyPrintersThatAreStillEnabled) {
  Config cfg = configWith(9100, 100, {{"Alpha", 9100}, {"Beta", 9101, false}, {"Gamma", 9102}});
  std::vector<LogLine> lines;
  const PortRetryLogFunc log = [&](const std::string& l, const std::string& m, const std::string& s) {
    lines.push_back({l, m, s});
  };
  EXPECT_TRUE(disablePortFailed(cfg, {"alpha", "Beta", "Missing"}, log));
  EXPECT_FALSE(cfg.Printers[0].Enabled);
  EXPECT_FALSE(cfg.Printers[1].Enabled);
  EXPECT_TRUE(cfg.Printers[2].Enabled);
  EXPECT_EQ(lines, (std::vector<LogLine>{{"警告", "RAW 端口", "打印机「alpha」端口被占用，已自动取消共享"}}));

  lines.clear();
  EXPECT_FALSE(disablePortFailed(cfg, {"Alpha", "Beta"}, log));
  EXPECT_TRUE(lines.empty());
}

// ---- the retry task ---------------------------------------------------------------

size_t threadCount() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator()));
}

// Polls until pred holds; the limit only keeps a broken build from hanging.
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 30000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

constexpr const char* kRetryStarted = "部分打印机端口被占用，正在自动重试";
constexpr const char* kRetryGaveUp = "部分打印机端口持续被占用，已关闭其共享";

// The App's side of the retry task: a configuration under its own lock and
// listeners that really bind their ports.
class RetryWorld {
 public:
  explicit RetryWorld(std::vector<Printer> printers) : cfg_(configWith(9100, 100, printers)) {
    cfg_.MachineID = "test-machine";
  }

  PortRetryHooks hooks() {
    PortRetryHooks h;
    h.startPrinter = [this](const std::string& name, int port) { return startPrinter(name, port); };
    h.findPrinter = [this](const std::string& name) -> std::optional<PrinterInfo> {
      std::lock_guard lock(cfgMu_);
      const PrinterInfo* p = cfg_.FindPrinter(name);
      if (p == nullptr) return std::nullopt;
      return *p;
    };
    h.disable = [this](const std::vector<std::string>& names) {
      std::lock_guard lock(cfgMu_);
      record([&] { disabledCalls_.push_back(names); });
      const bool changed = disablePortFailed(cfg_, names, logFunc());
      if (changed) saveStatus_ = cfg_.Save(file());
      return changed;
    };
    h.log = logFunc();
    h.emitPrinterChanged = [this](const std::string& msg) { record([&] { emits_.push_back(msg); }); };
    return h;
  }

  template <class F>
  void withConfig(F f) {
    std::lock_guard lock(cfgMu_);
    f(cfg_);
  }

  // Waits until pred(*this) holds under the recorder's lock.
  template <class Pred>
  bool waitFor(Pred pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return pred(*this); });
  }

  // Recorded state; read under the lock through waitFor or after the task ended.
  std::vector<LogLine> logs;
  std::map<std::string, int> attempts;
  std::function<void()> onStart;  // runs inside startPrinter, e.g. to throw

  [[nodiscard]] std::vector<std::string> emits() {
    std::lock_guard lock(mu_);
    return emits_;
  }
  [[nodiscard]] std::vector<std::vector<std::string>> disabledCalls() {
    std::lock_guard lock(mu_);
    return disabledCalls_;
  }
  [[nodiscard]] size_t logsContaining(const std::string& part) {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(
        std::count_if(logs.begin(), logs.end(), [&](const LogLine& l) { return contains(l.msg, part); }));
  }
  [[nodiscard]] bool hasEmit(const std::string& msg) const {
    return std::find(emits_.begin(), emits_.end(), msg) != emits_.end();
  }
  [[nodiscard]] std::string file() const { return dir_.file("config.json"); }
  [[nodiscard]] const Status& saveStatus() const { return saveStatus_; }
  [[nodiscard]] bool listening(const std::string& name) {
    std::lock_guard lock(mu_);
    return listeners_.contains(name);
  }

 private:
  static bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

  template <class F>
  void record(F f) {
    {
      std::lock_guard lock(mu_);
      f();
    }
    cv_.notify_all();
  }

  PortRetryLogFunc logFunc() {
    return [this](const std::string& l, const std::string& m, const std::string& s) {
      record([&] { logs.push_back({l, m, s}); });
    };
  }

  Status startPrinter(const std::string& name, int port) {
    if (onStart) onStart();
    auto listener = std::make_unique<PortHolder>(port);
    const bool ok = listener->ok();
    record([&] {
      ++attempts[name];
      if (ok) listeners_[name] = std::move(listener);
    });
    if (!ok) return fail("端口被占用", ErrorKind::Busy);
    return {};
  }

  testing::TempDir dir_;
  std::mutex cfgMu_;
  Config cfg_;
  Status saveStatus_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> emits_;
  std::vector<std::vector<std::string>> disabledCalls_;
  std::map<std::string, std::unique_ptr<PortHolder>> listeners_;
};

constexpr PortRetryTimings kFastPassesNoDeadline{std::chrono::milliseconds(2), std::chrono::hours(1)};

TEST(PortRetry, PortFreedDuringTheWindowBringsThePrinterBack) {
  auto blocker = std::make_unique<PortHolder>();
  ASSERT_TRUE(blocker->ok());
  const int port = blocker->port();
  RetryWorld world({{"HP LaserJet", port}});
  PortRetry retry(world.hooks(), kFastPassesNoDeadline);

  retry.schedule({"HP LaserJet"});
  ASSERT_TRUE(world.waitFor([](RetryWorld& w) { return w.attempts["HP LaserJet"] >= 2; }));
  blocker.reset();
  ASSERT_TRUE(world.waitFor([](RetryWorld& w) { return w.hasEmit("打印机「HP LaserJet (display)」共享已恢复"); }));
  ASSERT_TRUE(eventually([&] { return !retry.running(); }));

  EXPECT_TRUE(world.listening("HP LaserJet"));
  EXPECT_TRUE(retry.waiting().empty());
  EXPECT_TRUE(world.disabledCalls().empty());
  EXPECT_EQ(world.emits(), (std::vector<std::string>{kRetryStarted, "打印机「HP LaserJet (display)」共享已恢复"}));
  retry.stop();
  EXPECT_EQ(world.logs,
            (std::vector<LogLine>{
                {"警告", "RAW 端口", "1 台打印机共享端口被占用，正在后台自动重试（不会自动关闭共享）"},
                {"信息", "RAW 端口", "打印机「HP LaserJet」端口 " + std::to_string(port) + " 已恢复监听，共享恢复正常"},
            }));
}

TEST(PortRetry, PrintersStillBlockedAtTheDeadlineAreDisabledAndSaved) {
  PortHolder blockA, blockB;
  ASSERT_TRUE(blockA.ok() && blockB.ok());
  RetryWorld world({{"Alpha", blockA.port()}, {"Beta", blockB.port()}});
  PortRetry retry(world.hooks(), {std::chrono::milliseconds(2), std::chrono::milliseconds(40)});

  retry.schedule({});
  EXPECT_FALSE(retry.running());
  retry.schedule({"Alpha"});
  // A second failure joins the running task.
  retry.schedule({"Beta"});
  ASSERT_TRUE(world.waitFor([](RetryWorld& w) { return w.hasEmit(kRetryGaveUp); }));
  retry.stop();

  EXPECT_FALSE(retry.running());
  EXPECT_TRUE(retry.waiting().empty());
  EXPECT_EQ(world.logsContaining("正在后台自动重试"), 1u);
  EXPECT_EQ(world.logs.front(),
            (LogLine{"警告", "RAW 端口", "1 台打印机共享端口被占用，正在后台自动重试（不会自动关闭共享）"}));
  EXPECT_EQ(world.disabledCalls(), (std::vector<std::vector<std::string>>{{"Alpha", "Beta"}}));
  EXPECT_EQ(world.emits(), (std::vector<std::string>{kRetryStarted, kRetryGaveUp}));
  for (const char* name : {"Alpha", "Beta"}) {
    EXPECT_EQ(world.logsContaining(std::string("打印机「") + name + "」端口被占用，已自动取消共享"), 1u) << name;
  }
  EXPECT_GE(world.attempts["Alpha"], 1);
  EXPECT_EQ(world.logsContaining("已恢复监听"), 0u);

  ASSERT_TRUE(world.saveStatus().has_value());
  auto saved = LoadConfig(world.file(), [] { return std::string("test-machine"); });
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  ASSERT_EQ(saved->Printers.size(), 2u);
  EXPECT_FALSE(saved->Printers[0].Enabled);
  EXPECT_FALSE(saved->Printers[1].Enabled);
}

TEST(PortRetry, PrintersDisabledOrRemovedMeanwhileAreDroppedSilently) {
  PortHolder blockA, blockB;
  ASSERT_TRUE(blockA.ok() && blockB.ok());
  RetryWorld world({{"Alpha", blockA.port()}, {"Beta", blockB.port()}});
  PortRetry retry(world.hooks(), kFastPassesNoDeadline);

  retry.schedule({"alpha", "Beta"});
  ASSERT_TRUE(world.waitFor([](RetryWorld& w) { return w.attempts["Alpha"] >= 1 && w.attempts["Beta"] >= 1; }));
  world.withConfig([](Config& cfg) {
    cfg.FindPrinter("Alpha")->Enabled = false;
    cfg.RemovePrinter("Beta");
  });
  ASSERT_TRUE(eventually([&] { return !retry.running(); }));
  retry.stop();

  EXPECT_TRUE(retry.waiting().empty());
  EXPECT_EQ(world.logs.size(), 1u);
  EXPECT_EQ(world.emits(), (std::vector<std::string>{kRetryStarted}));
  EXPECT_TRUE(world.disabledCalls().empty());
}

TEST(PortRetry, StopDuringTheWaitEndsTheTaskAndLeavesNoThread) {
  RetryWorld world({{"Alpha", 9100}});
  // Sanitizer runtimes start a helper thread with the first thread a test
  // creates; start and end one first so it is in the count already.
  std::thread([] {}).join();
  const size_t before = threadCount();
  PortRetry retry(world.hooks(), {std::chrono::hours(1), std::chrono::hours(2)});

  retry.schedule({"Alpha"});
  EXPECT_TRUE(retry.running());
  retry.stop();

  EXPECT_FALSE(retry.running());
  EXPECT_EQ(threadCount(), before);
  EXPECT_TRUE(world.attempts.empty());
  // Stopping is final: a late failure starts nothing.
  retry.schedule({"Alpha"});
  EXPECT_FALSE(retry.running());
  EXPECT_EQ(world.logsContaining("正在后台自动重试"), 1u);
  EXPECT_EQ(threadCount(), before);
}

TEST(PortRetry, CrashInsideAPassIsLoggedAndTheTaskCanStartAgain) {
  RetryWorld world({{"Alpha", 9100}});
  world.onStart = [] { throw std::runtime_error("boom"); };
  PortRetry retry(world.hooks(), kFastPassesNoDeadline);

  retry.schedule({"Alpha"});
  ASSERT_TRUE(world.waitFor([](RetryWorld& w) { return !w.logs.empty() && w.logs.back().level == "错误"; }));
  ASSERT_TRUE(eventually([&] { return !retry.running(); }));
  EXPECT_EQ(world.logs.back(), (LogLine{"错误", "守护", "[端口重试] 协程异常已捕获：boom"}));
  // The name still waits, so the next failure restarts the task with it.
  EXPECT_EQ(retry.waiting(), (std::vector<std::string>{"Alpha"}));

  retry.schedule({"Beta"});
  EXPECT_TRUE(retry.running());
  retry.stop();
  EXPECT_EQ(world.logsContaining("2 台打印机共享端口被占用，正在后台自动重试（不会自动关闭共享）"), 1u);
}

}  // namespace
}  // namespace velora
