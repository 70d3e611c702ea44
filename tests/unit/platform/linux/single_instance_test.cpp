// One node per program folder: the folder lock and the socket through which
// a later start asks the first one to show its window, with real processes
// holding, losing and inheriting the lock.
#include "platform/linux/single_instance.h"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <filesystem>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace velora {
namespace {

using namespace std::chrono_literals;

bool busy(const std::string& dir) {
  auto lock = FolderLock::tryTake(dir);
  return !lock && lock.error().is(ErrorKind::Busy);
}

// A child process that takes the folder's lock and then waits to be killed.
pid_t childHoldingLock(const std::string& dir) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    auto lock = FolderLock::tryTake(dir);
    const char ok = lock ? '1' : '0';
    (void)!::write(ready[1], &ok, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char ok = 0;
  const bool took = ::read(ready[0], &ok, 1) == 1 && ok == '1';
  ::close(ready[0]);
  if (!took) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

TEST(FolderLock, OneHolderPerFolderUntilItLetsGo) {
  testing::TempDir dir, other;
  {
    auto first = FolderLock::tryTake(dir.path());
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(busy(dir.path()));
    EXPECT_TRUE(std::filesystem::exists(dir.file(kProgramLockFile)));
    // Another folder has a lock of its own.
    EXPECT_TRUE(FolderLock::tryTake(other.path()));
  }
  EXPECT_TRUE(FolderLock::tryTake(dir.path()));
}

TEST(FolderLock, AKilledHolderLeavesNothingThatBlocks) {
  testing::TempDir dir;
  const pid_t holder = childHoldingLock(dir.path());
  ASSERT_GT(holder, 0);
  EXPECT_TRUE(busy(dir.path()));
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_TRUE(FolderLock::tryTake(dir.path()));
}

TEST(FolderLock, ProgramsStartedMeanwhileDoNotKeepIt) {
  testing::TempDir dir;
  pid_t sleeper = 0;
  {
    auto lock = FolderLock::tryTake(dir.path());
    ASSERT_TRUE(lock);
    // posix_spawn without file actions: the child inherits every descriptor
    // that is not close-on-exec.
    char prog[] = "/bin/sleep";
    char arg[] = "30";
    char* argv[] = {prog, arg, nullptr};
    ASSERT_EQ(::posix_spawn(&sleeper, prog, nullptr, nullptr, argv, environ), 0);
  }
  EXPECT_TRUE(FolderLock::tryTake(dir.path()));
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
}

TEST(FolderLock, AFolderWithoutRoomForTheLockFileIsAnotherError) {
  testing::TempDir dir;
  auto lock = FolderLock::tryTake(dir.file("missing/folder"));
  ASSERT_FALSE(lock);
  EXPECT_FALSE(lock.error().is(ErrorKind::Busy));
}

TEST(InstanceListener, AsksOfTheSameFolderReachTheHandler) {
  testing::TempDir dir, other;
  auto listener = InstanceListener::listen(dir.path());
  ASSERT_TRUE(listener) << listener.error().message();
  // No handler yet, as in a headless node: the ask is answered, nothing shown.
  EXPECT_TRUE(askToShow(dir.path(), 2s));
  std::atomic<int> shown{0};
  (*listener)->setOnShow([&] { ++shown; });
  EXPECT_TRUE(askToShow(dir.path(), 2s));
  EXPECT_EQ(shown.load(), 1);
  // The folder reached through a link is the same folder.
  std::filesystem::create_directory_symlink(dir.path(), other.file("link"));
  EXPECT_TRUE(askToShow(other.file("link"), 2s));
  EXPECT_EQ(shown.load(), 2);
  // Another folder has no instance.
  EXPECT_FALSE(askToShow(other.path(), 2s));
  // One listener per folder.
  EXPECT_FALSE(InstanceListener::listen(dir.path()));
  listener->reset();
  EXPECT_FALSE(askToShow(dir.path(), 2s));
  EXPECT_EQ(shown.load(), 2);
}

TEST(InstanceListener, AnythingButShowIsIgnored) {
  testing::TempDir dir;
  auto listener = InstanceListener::listen(dir.path());
  ASSERT_TRUE(listener);
  std::atomic<int> shown{0};
  (*listener)->setOnShow([&] { ++shown; });
  const std::string name = instanceSocketName(dir.path());
  for (const std::string ask : {"quit\n", "show now\n", "sho", ""}) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len), 0);
    ASSERT_EQ(::write(fd, ask.data(), ask.size()), static_cast<ssize_t>(ask.size()));
    ::shutdown(fd, SHUT_WR);
    char reply[8];
    EXPECT_EQ(::read(fd, reply, sizeof reply), 0) << ask;
    ::close(fd);
  }
  EXPECT_EQ(shown.load(), 0);
  // The listener still serves after them.
  EXPECT_TRUE(askToShow(dir.path(), 2s));
  EXPECT_EQ(shown.load(), 1);
}

}  // namespace
}  // namespace velora
