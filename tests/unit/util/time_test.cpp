// Time and duration texts. Durations and RFC 3339 stamps follow Go's
// time.Duration.String and time.RFC3339Nano, which index.json and the logs
// already hold; the local forms are the ones file names and log lines use.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "core/util/timefmt.h"

namespace velora {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

SysTime utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, nanoseconds frac = 0ns) {
  const auto date = sys_days(year(y) / month(static_cast<unsigned>(mo)) / day(static_cast<unsigned>(d)));
  return time_point_cast<system_clock::duration>(date + hours(h) + minutes(mi) + seconds(s) + frac);
}

// Sets the zone the C library converts local times in, from a TZ text
// such as "CST-8" (both C libraries read that form); null for none.
void setZone(const char* tz) {
#ifdef _WIN32
  _putenv_s("TZ", tz != nullptr ? tz : "");
  _tzset();
#else
  if (tz != nullptr) {
    setenv("TZ", tz, 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
#endif
}

// Runs each test in a chosen zone and puts the process's zone back after.
class TimeZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override { setZone(saved_ ? saved_->c_str() : nullptr); }
  static void zone(const char* tz) { setZone(tz); }

 private:
  std::optional<std::string> saved_;
};

TEST(FormatDuration, MatchesGoDurationString) {
  struct Case {
    nanoseconds in;
    const char* want;
  };
  const std::vector<Case> cases = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1µs"},
      {1500ns, "1.5µs"},
      {999999ns, "999.999µs"},
      {1ms, "1ms"},
      {1000001ns, "1.000001ms"},
      {850ms, "850ms"},
      {1s, "1s"},
      {1234ms, "1.234s"},
      {59999999999ns, "59.999999999s"},
      {60s, "1m0s"},
      {62003ms, "1m2.003s"},
      {1h, "1h0m0s"},
      {2h + 3min + 4500ms, "2h3m4.5s"},
      {100h, "100h0m0s"},
      {-1ns, "-1ns"},
      {-1500ms, "-1.5s"},
      {-(1h + 1s), "-1h0m1s"},
      {nanoseconds::max(), "2562047h47m16.854775807s"},
      {nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.in), c.want) << c.in.count();
}

TEST_F(TimeZoneTest, RFC3339NanoInUTC) {
  zone("UTC0");
  struct Case {
    SysTime in;
    const char* want;
  };
  const std::vector<Case> cases = {
      {utc(2026, 3, 5, 14, 7, 31), "2026-03-05T14:07:31Z"},
      {utc(2026, 3, 5, 14, 7, 31, 120ms), "2026-03-05T14:07:31.12Z"},
      {utc(2026, 3, 5, 14, 7, 31, 1ns), "2026-03-05T14:07:31.000000001Z"},
      {utc(2026, 3, 5, 14, 7, 31, 123456789ns), "2026-03-05T14:07:31.123456789Z"},
      {utc(2026, 3, 5, 14, 7, 31, 500us), "2026-03-05T14:07:31.0005Z"},
      {utc(1970, 1, 1), "1970-01-01T00:00:00Z"},
      {utc(1970, 1, 1) - 1ns, "1969-12-31T23:59:59.999999999Z"},
      {utc(2024, 2, 29, 23, 59, 59), "2024-02-29T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatRFC3339Nano(c.in), c.want);
}

TEST_F(TimeZoneTest, RFC3339NanoCarriesTheLocalOffset) {
  zone("CST-8");
  EXPECT_EQ(formatRFC3339Nano(utc(2026, 3, 5, 14, 7, 31, 120ms)), "2026-03-05T22:07:31.12+08:00");
  EXPECT_EQ(formatRFC3339Nano(utc(2026, 3, 5, 20)), "2026-03-06T04:00:00+08:00");
  EXPECT_EQ(formatRFC3339Nano(utc(1969, 12, 31, 20)), "1970-01-01T04:00:00+08:00");
  EXPECT_EQ(formatRFC3339Nano(utc(1960, 2, 29, 20, 0, 0, 5ms)), "1960-03-01T04:00:00.005+08:00");
  zone("NST3:30");
  EXPECT_EQ(formatRFC3339Nano(utc(2026, 3, 5, 14, 7, 31)), "2026-03-05T10:37:31-03:30");
  EXPECT_EQ(formatRFC3339Nano(utc(1970, 1, 1, 2)), "1969-12-31T22:30:00-03:30");
  EXPECT_EQ(formatRFC3339Nano(utc(2262, 1, 1, 2)), "2261-12-31T22:30:00-03:30");
}

TEST_F(TimeZoneTest, ParseRoundTripsWhatFormatWrites) {
  const std::vector<SysTime> instants = {
      utc(2026, 3, 5, 14, 7, 31),          utc(2026, 3, 5, 14, 7, 31, 120ms), utc(2026, 3, 5, 14, 7, 31, 1ns),
      utc(1970, 1, 1) - 1ns,               utc(2000, 2, 29, 12),              utc(2099, 12, 31, 23, 59, 59, 999999999ns),
      utc(1969, 12, 31, 20),               utc(1900, 3, 1, 6, 30),            utc(1700, 1, 1),
  };
  for (const char* tz : {"UTC0", "CST-8", "NST3:30"}) {
    zone(tz);
    for (const auto& t : instants) {
      const std::string text = formatRFC3339Nano(t);
      const auto back = parseRFC3339(text);
      ASSERT_TRUE(back.has_value()) << tz << " " << text;
      EXPECT_EQ(*back, t) << tz << " " << text;
    }
  }
}

TEST(ParseRFC3339, ReadsOffsetsAndFractions) {
  const SysTime t = utc(2026, 3, 5, 14, 7, 31, 120ms);
  EXPECT_EQ(parseRFC3339("2026-03-05T14:07:31.12Z"), t);
  EXPECT_EQ(parseRFC3339("2026-03-05T22:07:31.120+08:00"), t);
  EXPECT_EQ(parseRFC3339("2026-03-05T10:37:31.12-03:30"), t);
  EXPECT_EQ(parseRFC3339("2026-03-05T14:07:31.1200000009Z"), t) << "digits past nanoseconds are dropped";
  EXPECT_EQ(parseRFC3339("2024-02-29T00:00:00Z"), utc(2024, 2, 29));
  EXPECT_EQ(parseRFC3339("2000-02-29T00:00:00+00:00"), utc(2000, 2, 29));
}

TEST(ParseRFC3339, RejectsGarbage) {
  for (const char* bad : {
           "",
           "2026-03-05",
           "2026-03-05T14:07:31",
           "2026-03-05 14:07:31Z",
           "2026-03-05T14:07Z",
           "2026/03/05T14:07:31Z",
           "abcd-03-05T14:07:31Z",
           "2026-13-01T00:00:00Z",
           "2026-00-01T00:00:00Z",
           "2026-03-00T00:00:00Z",
           "2026-02-29T00:00:00Z",
           "1900-02-29T00:00:00Z",
           "2026-04-31T00:00:00Z",
           "2026-03-05T24:00:00Z",
           "2026-03-05T14:60:00Z",
           "2026-03-05T14:07:60Z",
           "2026-03-05T14:07:31.Z",
           "2026-03-05T14:07:31+0800",
           "2026-03-05T14:07:31+08",
           "2026-03-05T14:07:31+24:00",
           "2026-03-05T14:07:31+08:60",
           "2026-03-05T14:07:31Zjunk",
           "2026-03-05T14:07:31+08:00 ",
           " 2026-03-05T14:07:31Z",
       }) {
    EXPECT_FALSE(parseRFC3339(bad).has_value()) << '"' << bad << '"';
  }
}

TEST_F(TimeZoneTest, LocalTexts) {
  zone("CST-8");
  const SysTime t = utc(2026, 3, 5, 6, 7, 31, 250ms);  // 14:07:31.25 in UTC+8
  EXPECT_EQ(localDate(t), "2026-03-05");
  EXPECT_EQ(localDateTime(t), "2026-03-05 14:07:31");
  EXPECT_EQ(logLineStamp(t), "2026/03/05 14:07:31");
  EXPECT_EQ(compactStamp(t), "20260305-140731");

  // Single digits are padded; the local day is not the UTC day here.
  const SysTime early = utc(2026, 1, 1, 19, 4, 5);  // 03:04:05 on the 2nd, locally
  EXPECT_EQ(localDate(early), "2026-01-02");
  EXPECT_EQ(localDateTime(early), "2026-01-02 03:04:05");
  EXPECT_EQ(logLineStamp(early), "2026/01/02 03:04:05");
  EXPECT_EQ(compactStamp(early), "20260102-030405");
}

TEST_F(TimeZoneTest, LocalFieldsAndMidnight) {
  zone("CST-8");
  const SysTime t = utc(2026, 3, 5, 6, 7, 31, 250ms);
  const LocalTime lt = toLocal(t);
  EXPECT_EQ(lt.year, 2026);
  EXPECT_EQ(lt.month, 3);
  EXPECT_EQ(lt.day, 5);
  EXPECT_EQ(lt.hour, 14);
  EXPECT_EQ(lt.minute, 7);
  EXPECT_EQ(lt.second, 31);
  EXPECT_EQ(lt.nanos, 250000000);
  EXPECT_EQ(lt.offsetSeconds, 8 * 3600);
  EXPECT_EQ(lt.weekday, 4);  // Thursday
  EXPECT_EQ(toLocal(utc(1969, 7, 20, 12)).weekday, 0) << "a Sunday, locally";
  EXPECT_EQ(toLocal(utc(1969, 7, 20, 20)).weekday, 1) << "a Monday, locally";

  EXPECT_EQ(fromLocal(2026, 3, 5, 14, 7, 31), utc(2026, 3, 5, 6, 7, 31));
  EXPECT_EQ(localMidnight(t), utc(2026, 3, 4, 16));
  EXPECT_EQ(fromLocal(2026, 2, 29), utc(2026, 2, 28, 16)) << "out-of-range days roll over";
  EXPECT_EQ(fromLocal(1969, 7, 20, 20), utc(1969, 7, 20, 12));
  EXPECT_EQ(fromLocal(1969, 2, 29), utc(1969, 2, 28, 16)) << "out-of-range days roll over before 1970 too";
  EXPECT_EQ(fromLocal(1969, 13, 1), utc(1969, 12, 31, 16)) << "and months";
  EXPECT_EQ(localMidnight(utc(1960, 5, 1, 12)), utc(1960, 4, 30, 16));
}

}  // namespace
}  // namespace velora
