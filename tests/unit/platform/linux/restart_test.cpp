// The restart child's wait for the old instance: it ends when the old
// process is gone or a zombie, or when the program folder's lock is free,
// and gives up at its limit. The whole restart (spawnRestart and the new
// instance) runs in the node tests.
#include "platform/linux/restart.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/linux/single_instance.h"
#include "tests/support/temp_dir.h"

namespace velora {
namespace {

using namespace std::chrono_literals;

// A child that runs until it is killed, or ends by itself after `life`.
pid_t child(std::optional<std::chrono::milliseconds> life = std::nullopt) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (life) {
      std::this_thread::sleep_for(*life);
      ::_exit(0);
    }
    for (;;) ::pause();
  }
  return pid;
}

bool busy(const std::string& dir) {
  auto lock = FolderLock::tryTake(dir);
  return !lock && lock.error().is(ErrorKind::Busy);
}

void end(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(ProcessRuns, RunningZombieAndGone) {
  EXPECT_TRUE(processRuns(::getpid()));
  const pid_t pid = child(0ms);
  ASSERT_GT(pid, 0);
  // Ended but not reaped: a zombie, which no longer runs.
  while (processRuns(pid)) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(pid)));
  ::waitpid(pid, nullptr, 0);
  EXPECT_FALSE(processRuns(pid));
}

// The waits below have a limit far beyond the test; a watchdog ends the
// other condition long before it, so a wait that missed the one under test
// shows as the watchdog's doing instead of passing slowly.
class Watchdog {
 public:
  explicit Watchdog(std::function<void()> act)
      : thread_([this, act = std::move(act)] {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, 20s, [this] { return cancelled_; })) {
            fired = true;
            act();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  std::atomic<bool> fired{false};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  std::thread thread_;
};

TEST(WaitParentExit, EndsWhenTheFolderLockIsFreeAlthoughTheProcessRuns) {
  testing::TempDir dir;
  const pid_t parent = child();
  auto lock = FolderLock::tryTake(dir.path());
  ASSERT_TRUE(lock);
  std::atomic<bool> released{false};
  std::thread freer([&] {
    std::this_thread::sleep_for(300ms);
    released = true;
    FolderLock gone = std::move(*lock);
  });
  {
    Watchdog watchdog([&] { ::kill(parent, SIGKILL); });
    waitParentExit(parent, dir.path(), 60s);
    EXPECT_TRUE(released.load());
    EXPECT_FALSE(watchdog.fired.load()) << "the wait ended only when the watchdog killed the process";
  }
  freer.join();
  end(parent);
}

TEST(WaitParentExit, EndsWhenTheProcessIsAZombieAlthoughTheLockIsHeld) {
  testing::TempDir dir;
  auto lock = FolderLock::tryTake(dir.path());
  ASSERT_TRUE(lock);
  const pid_t parent = child(300ms);
  {
    Watchdog watchdog([&] { FolderLock gone = std::move(*lock); });
    waitParentExit(parent, dir.path(), 60s);
    EXPECT_FALSE(watchdog.fired.load()) << "the wait ended only when the watchdog freed the lock";
  }
  // It had ended (a zombie), which is what the wait saw.
  EXPECT_EQ(::waitpid(parent, nullptr, WNOHANG), parent);
}

TEST(WaitParentExit, GivesUpAtItsLimit) {
  testing::TempDir dir;
  auto lock = FolderLock::tryTake(dir.path());
  ASSERT_TRUE(lock);
  const pid_t parent = child();
  waitParentExit(parent, dir.path(), 300ms);
  // Neither condition was met: the limit ended it.
  EXPECT_TRUE(processRuns(parent));
  EXPECT_TRUE(busy(dir.path()));
  end(parent);
}

}  // namespace
}  // namespace velora
