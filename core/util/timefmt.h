// Local wall-clock texts and Go-compatible time and duration formats.
//
// Thread-safety: pure functions (the local zone is read through the C
// library's reentrant calls).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velora {

using SysTime = std::chrono::system_clock::time_point;

struct LocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  long nanos = 0;
  int offsetSeconds = 0;  // east of UTC
  int weekday = 0;
};

LocalTime toLocal(SysTime t);
// The instant of a local wall-clock time (normalising out-of-range fields).
SysTime fromLocal(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);
// Midnight at the start of the local day of t.
SysTime localMidnight(SysTime t);

std::string localDate(SysTime t);         // 2026-03-05
std::string localDateTime(SysTime t);     // 2026-03-05 14:07:31
std::string logLineStamp(SysTime t);      // 2026/03/05 14:07:31
std::string compactStamp(SysTime t);      // 20260305-140731

// RFC 3339 with nanoseconds trimmed of trailing zeros and the local offset
// ("Z" when the offset is zero), as Go's time.RFC3339Nano.
std::string formatRFC3339Nano(SysTime t);
std::optional<SysTime> parseRFC3339(std::string_view s);

// Go's time.Duration text: 0s, 850ms, 1.234s, 1m2.003s, 2h0m0s, 1.5µs.
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace velora
