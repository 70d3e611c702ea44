#include "platform/linux/restart.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "core/util/file.h"
#include "core/util/format.h"
#include "platform/linux/detached_start.h"
#include "platform/linux/single_instance.h"

namespace velora {
namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

// The arguments as exec takes them.
struct ExecPlan {
  std::vector<std::string> args;
  std::vector<char*> argv;

  explicit ExecPlan(std::vector<std::string> a) : args(std::move(a)) {
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
  }
};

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
  std::vector<std::string> args = {kRestartChildSwitch, std::to_string(::getpid())};
  args.insert(args.end(), switches.begin(), switches.end());
  if (auto st = startDetached(*exe, args); !st) return fail(errorf("启动重启子进程失败: %v", st.error()));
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
