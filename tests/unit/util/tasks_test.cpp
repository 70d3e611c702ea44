// The stop-aware periodic task every background service is built on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/util/tasks.h"

namespace velora {
namespace {

using namespace std::chrono_literals;

// Counts passes and lets a test wait for the n-th one.
struct Passes {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;

  void add() {
    {
      std::lock_guard lock(mu);
      ++count;
    }
    cv.notify_all();
  }
  bool waitFor(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return count >= n; });
  }
  int now() {
    std::lock_guard lock(mu);
    return count;
  }
};

TEST(StopSignal, EndsEveryWaitNowAndLater) {
  StopSignal signal;
  EXPECT_TRUE(signal.sleepFor(0ms)) << "an unstopped zero wait runs its course";
  std::atomic<bool> woke{false};
  std::thread sleeper([&] { woke = !signal.sleepFor(std::chrono::hours(1)); });
  signal.stop();
  sleeper.join();
  EXPECT_TRUE(woke) << "the hour-long wait ended with the stop";
  EXPECT_FALSE(signal.sleepFor(std::chrono::hours(1))) << "waits after the stop end at once";
  EXPECT_TRUE(signal.stopped());
}

TEST(PeriodicTask, RunsPassesAfterTheFirstPauseUntilStopped) {
  Passes passes;
  PeriodicTask task;
  task.start(0ms, 1ms, [&] { passes.add(); });
  ASSERT_TRUE(passes.waitFor(3));
  task.stop();
  const int atStop = passes.now();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(passes.now(), atStop) << "no pass runs after stop returned";
}

TEST(PeriodicTask, StopEndsALongPauseAndAStoppedTaskNeverStarts) {
  Passes passes;
  PeriodicTask waiting;
  waiting.start(std::chrono::hours(1), std::chrono::hours(1), [&] { passes.add(); });
  waiting.stop();  // returns although the first pass is an hour away

  PeriodicTask stopped;
  stopped.stop();
  stopped.start(0ms, 1ms, [&] { passes.add(); });
  stopped.stop();
  EXPECT_EQ(passes.now(), 0);
}

TEST(PeriodicTask, APassMayEndItsOwnTaskAndAskForThePauseAnew) {
  Passes passes;
  std::atomic<int> pausesAsked{0};
  PeriodicTask task;
  task.start(
      0ms,
      [&] {
        ++pausesAsked;
        return 1ms;
      },
      [&] {
        passes.add();
        if (passes.now() == 2) task.stop();  // from inside: no join, no successor
      });
  ASSERT_TRUE(passes.waitFor(2));
  task.stop();
  EXPECT_EQ(passes.now(), 2);
  EXPECT_GE(pausesAsked.load(), 1);
}

TEST(PeriodicTask, StartTwiceRunsOneThread) {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  Passes passes;
  PeriodicTask task;
  const auto pass = [&] {
    const int n = ++inside;
    most = std::max(most.load(), n);
    std::this_thread::sleep_for(1ms);
    --inside;
    passes.add();
  };
  task.start(0ms, 0ms, pass);
  task.start(0ms, 0ms, pass);
  ASSERT_TRUE(passes.waitFor(5));
  task.stop();
  EXPECT_EQ(most.load(), 1);
}

}  // namespace
}  // namespace velora
