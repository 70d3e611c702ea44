// The texts the power tools exchange with the node: the report of a
// powercfg query (its last two hexadecimal numbers are the current mains and
// battery values), the KEY=number lines the adapter scripts print, and a
// time-out as the user reads it. Every backend's values are shown through
// formatPowerTimeout; the two parsers read what Windows tools print and are
// portable so that any platform can test them.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "os/power.h"

namespace velora {

// The last two matches of 0x[0-9a-fA-F]+ in a powercfg query's report as
// the mains (second-to-last) and battery (last) values in seconds. None
// when there are fewer than two, or when either does not fit 32 bits.
[[nodiscard]] std::optional<PowerTimeouts> parsePowerIndexes(std::string_view output);

// "从不" for 0, "%d 分钟" for whole minutes, else "%d 秒".
[[nodiscard]] std::string formatPowerTimeout(uint32_t seconds);

// Lines of KEY=number: a UTF-8 byte order mark at the start of a line is
// dropped, the line trimmed; the key is the trimmed text before the first
// "=" (which must not be the line's first character) in upper case, the
// value the trimmed text after it as a decimal integer. Lines without a
// key or whose value is no integer are skipped; a later line for the same
// key wins.
[[nodiscard]] std::map<std::string, long long> parsePowerKV(std::string_view output);

}  // namespace velora
