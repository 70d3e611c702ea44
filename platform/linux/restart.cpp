#include "platform/linux/restart.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "core/util/file.h"
#include "core/util/format.h"
#include "platform/linux/single_instance.h"

namespace velora {
namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

// Everything the child needs, prepared before fork: after it, only
// async-signal-safe calls are allowed.
struct ExecPlan {
  std::vector<std::string> args;
  std::vector<char*> argv;

  explicit ExecPlan(std::vector<std::string> a) : args(std::move(a)) {
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
  }
};

// In the forked child: a session of its own, standard streams on
// /dev/null, signals as a fresh program expects them, no descriptor of the
// node (its listeners, the folder lock) except errFd, which reports a
// failed exec and closes on a good one.
[[noreturn]] void execDetached(const ExecPlan& plan, int errFd) {
  ::setsid();
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
  }
  if (errFd != 3) {
    ::dup3(errFd, 3, O_CLOEXEC);
    errFd = 3;
  }
  ::close_range(4, ~0u, 0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  ::execv("/proc/self/exe", plan.argv.data());
  const int err = errno;
  (void)!::write(errFd, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

Result<std::string> runningProgramPath() {
  std::error_code ec;
  std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) return fail(errorf("无法获取程序路径: %v", systemError(ec.value(), "readlink /proc/self/exe")));
  // A program file replaced while it runs (an update) reads as "... (deleted)";
  // the file now at that path is the one to start.
  if (exe.ends_with(kDeletedSuffix)) exe.resize(exe.size() - kDeletedSuffix.size());
  return exe;
}

Status spawnRestart(const std::vector<std::string>& switches) {
  auto exe = runningProgramPath();
  if (!exe) return fail(exe.error());
  std::vector<std::string> args = {*exe, kRestartChildSwitch, std::to_string(::getpid())};
  args.insert(args.end(), switches.begin(), switches.end());
  const ExecPlan plan(std::move(args));

  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(errorf("启动重启子进程失败: %v", systemError(errno, "pipe")));
  // The child puts /dev/null on 0, 1 and 2; a node started with one of them
  // closed could have got its pipe there.
  for (int& end : p) {
    if (end < 3) {
      const int moved = ::fcntl(end, F_DUPFD_CLOEXEC, 3);
      ::close(end);
      end = moved;
    }
  }
  if (p[0] < 0 || p[1] < 0) {
    const int err = errno;
    if (p[0] >= 0) ::close(p[0]);
    if (p[1] >= 0) ::close(p[1]);
    return fail(errorf("启动重启子进程失败: %v", systemError(err, "fcntl")));
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(p[0]);
    ::close(p[1]);
    return fail(errorf("启动重启子进程失败: %v", systemError(err, "fork")));
  }
  if (pid == 0) {
    ::close(p[0]);
    execDetached(plan, p[1]);
  }
  ::close(p[1]);
  int childErr = 0;
  ssize_t n = 0;
  do {
    n = ::read(p[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  ::close(p[0]);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    return fail(errorf("启动重启子进程失败: %v", systemError(childErr, "exec " + plan.args[0])));
  }
  return {};
}

bool processRuns(pid_t pid) {
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  // The state follows the command name, which is in parentheses and may
  // itself hold blanks and parentheses.
  const auto close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return false;
  const char state = (*stat)[close + 2];
  return state != 'Z' && state != 'X' && state != 'x';
}

void waitParentExit(pid_t pid, const std::string& programDir, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (!processRuns(pid)) return;
    if (FolderLock::tryTake(programDir)) return;
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(kParentExitPoll);
  }
}

Status relaunchAfterParentExit(pid_t pid, const std::vector<std::string>& args) {
  auto exe = runningProgramPath();
  if (!exe) return fail(exe.error());
  waitParentExit(pid, std::filesystem::path(*exe).parent_path().string());
  std::vector<std::string> all = {*exe};
  all.insert(all.end(), args.begin(), args.end());
  const ExecPlan plan(std::move(all));
  ::execv(plan.args[0].c_str(), plan.argv.data());
  return fail(errorf("启动新实例失败: %v", systemError(errno, "exec " + plan.args[0])));
}

}  // namespace velora
