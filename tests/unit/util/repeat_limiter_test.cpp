#include "core/util/repeat_limiter.h"

#include <gtest/gtest.h>

namespace velora {
namespace {

using namespace std::chrono_literals;

TEST(RepeatLimiter, OneLinePerKeyAndWindowCarryingWhatWasCounted) {
  RepeatLimiter limiter(60s, 8);
  const auto t0 = RepeatLimiter::Clock::time_point{} + 1h;
  struct Step {
    const char* key;
    std::chrono::seconds at;
    int want;
  };
  const Step steps[] = {
      {"10.0.0.1", 0s, 1},    // the first event is a line
      {"10.0.0.1", 1s, 0},    // counted
      {"10.0.0.1", 59s, 0},   // counted
      {"10.0.0.2", 30s, 1},   // another address has its own window
      {"10.0.0.1", 60s, 3},   // the window is over: this one and the two counted
      {"10.0.0.1", 61s, 0},
      {"10.0.0.1", 300s, 2},  // long after: this one and the one counted
      {"10.0.0.1", 400s, 1},  // nothing counted since
  };
  for (const auto& s : steps) {
    EXPECT_EQ(limiter.note(s.key, t0 + s.at), s.want) << s.key << " at " << s.at.count() << " s";
  }
}

TEST(RepeatLimiter, ManyKeysNeverGrowTheMemoryBeyondItsBound) {
  RepeatLimiter limiter(60s, 4);
  const auto t0 = RepeatLimiter::Clock::time_point{} + 1h;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(limiter.note("k" + std::to_string(i), t0), 1);
  // Full and all inside their window: a new key is not remembered, so each
  // of its events is a line.
  EXPECT_EQ(limiter.note("new", t0 + 1s), 1);
  EXPECT_EQ(limiter.note("new", t0 + 2s), 1);
  // Once the old keys' windows end they make room.
  EXPECT_EQ(limiter.note("new", t0 + 61s), 1);
  EXPECT_EQ(limiter.note("new", t0 + 62s), 0);
}

}  // namespace
}  // namespace velora
