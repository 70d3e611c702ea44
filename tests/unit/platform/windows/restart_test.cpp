#include "platform/windows/restart.h"

#include <gtest/gtest.h>

#include "tests/support/win32_doubles.h"

namespace velora {
namespace {

using testing::FakeProcesses;

TEST(SpawnRestart, StartsTheHiddenChildWithThisProcessAndTheExtraArguments) {
  FakeProcesses p;
  p.program = std::string("C:\\Program Files\\Velora\\Velora.exe");
  ASSERT_TRUE(spawnRestart(p, {"-min", "a b"}).has_value());
  ASSERT_EQ(p.starts.size(), 1u);
  EXPECT_EQ(p.starts[0].application, "C:\\Program Files\\Velora\\Velora.exe");
  EXPECT_EQ(p.starts[0].commandLine, "\"C:\\Program Files\\Velora\\Velora.exe\" -restart-child 4242 -min \"a b\"");
  EXPECT_EQ(p.starts[0].window, win32::WindowMode::Hidden);
}

TEST(SpawnRestart, FailuresCarryTheirTexts) {
  FakeProcesses noPath;
  noPath.program = fail("GetModuleFileNameW 失败，错误码 5");
  auto st = spawnRestart(noPath, {});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "无法获取程序路径: GetModuleFileNameW 失败，错误码 5");
  EXPECT_TRUE(noPath.starts.empty());

  FakeProcesses refused;
  refused.startAnswer = fail("CreateProcessW 失败，错误码 2");
  st = spawnRestart(refused, {});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "启动重启子进程失败: CreateProcessW 失败，错误码 2");
}

TEST(WaitParentExit, PollsEvery200msUntilTheParentIsGoneOr30sPassed) {
  struct Case {
    const char* name;
    bool openable;
    std::deque<std::optional<uint32_t>> codes;
    size_t sleeps;
  };
  const Case cases[] = {
      {"already gone", false, {}, 0},
      {"ended before the first look", true, {0}, 0},
      {"ends after three polls", true, {kStillActive, kStillActive, kStillActive, 1}, 3},
      {"exit code unreadable", true, {kStillActive, std::nullopt}, 1},
      {"never ends", true, {kStillActive}, 150},
  };
  for (const auto& c : cases) {
    FakeProcesses p;
    p.openable = c.openable;
    p.exitCodes = c.codes;
    waitParentExit(p, 99);
    EXPECT_EQ(p.sleeps.size(), c.sleeps) << c.name;
    for (const auto d : p.sleeps) EXPECT_EQ(d, std::chrono::milliseconds(200)) << c.name;
    EXPECT_EQ(p.closed, c.openable ? 1 : 0) << c.name;
  }
}

TEST(RelaunchAfterParentExit, StartsAVisibleInstanceWithTheGivenArguments) {
  FakeProcesses p;
  p.exitCodes = {0};
  ASSERT_TRUE(relaunchAfterParentExit(p, 99, {"-backend", "sim", "打印 机"}).has_value());
  ASSERT_EQ(p.starts.size(), 1u);
  EXPECT_EQ(p.starts[0].commandLine, "C:\\Velora\\Velora.exe -backend sim \"打印 机\"");
  EXPECT_EQ(p.starts[0].window, win32::WindowMode::Normal);

  FakeProcesses refused;
  refused.openable = false;
  refused.startAnswer = fail("CreateProcessW 失败，错误码 5");
  auto st = relaunchAfterParentExit(refused, 99, {});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "启动新实例失败: CreateProcessW 失败，错误码 5");
}

}  // namespace
}  // namespace velora
