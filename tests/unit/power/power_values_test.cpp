#include "core/power/power_values.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace velora {
namespace {

// What powercfg /query SCHEME_CURRENT SUB_SLEEP STANDBYIDLE prints on a
// Chinese Windows (its text parts are code page 936 there; only the
// numbers matter).
constexpr const char* kStandbyReport =
    "电源方案 GUID: 381b4222-f694-41f0-9685-ff5bb260df2e  (平衡)\r\n"
    "  子组 GUID: 238c9fa8-0aad-41ed-83f4-97be242c8f20  (睡眠)\r\n"
    "    GUID 别名: SUB_SLEEP\r\n"
    "    电源设置 GUID: 29f6c1db-86da-48c5-9fdb-f2b67b1f44da  (在此时间后睡眠)\r\n"
    "      GUID 别名: STANDBYIDLE\r\n"
    "      最小可能的设置: 0x00000000\r\n"
    "      最大可能的设置: 0xffffffff\r\n"
    "      可能的设置增量: 0x00000001\r\n"
    "      可能的设置单位: 秒\r\n"
    "    当前交流电源设置索引: 0x00000708\r\n"
    "    当前直流电源设置索引: 0x00000384\r\n"
    "\r\n";

TEST(ParsePowerIndexes, TakesTheLastTwoHexadecimalNumbers) {
  struct Case {
    const char* name;
    std::string output;
    std::optional<PowerTimeouts> want;
  };
  const Case cases[] = {
      {"a full report", kStandbyReport, PowerTimeouts{1800, 900}},
      {"upper-case digits, no line end", "0xFFFFFFFF 0x0000070A", PowerTimeouts{0xFFFFFFFF, 1802}},
      {"never on both", "AC: 0x00000000\nDC: 0x0", PowerTimeouts{0, 0}},
      {"one number only", "当前交流电源设置索引: 0x00000708\r\n", std::nullopt},
      {"no number: an error text", "参数无效。请键入“/?”以获得帮助。\r\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"the prefix alone is no number", "0x 0x00000001 0x", std::nullopt},
      {"a capital X is no prefix", "0X00000001 0x00000002", std::nullopt},
      {"more than 32 bits is no value", "0x00000708 0x100000000", std::nullopt},
      {"leading zeros do not count", "0x0000000000000708 0x00000384", PowerTimeouts{1800, 900}},
      {"a long number before the last two", "0x123456789abcdef 0x3c 0x78", PowerTimeouts{60, 120}},
      {"inside other text", "a10x3cb 0x78z", PowerTimeouts{0x3cb, 0x78}},
  };
  for (const auto& c : cases) {
    const auto got = parsePowerIndexes(c.output);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->mains, c.want->mains) << c.name;
    EXPECT_EQ(got->battery, c.want->battery) << c.name;
  }
}

TEST(FormatPowerTimeout, NeverSecondsOrMinutes) {
  const std::pair<uint32_t, const char*> cases[] = {
      {0, "从不"},          {90, "90 秒"},          {59, "59 秒"},
      {60, "1 分钟"},       {1800, "30 分钟"},      {900, "15 分钟"},
      {4294967295u, "4294967295 秒"}, {4294967280u, "71582788 分钟"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(formatPowerTimeout(seconds), text) << seconds;
}

TEST(ParsePowerKV, KeysInUpperCaseWithDecimalValues) {
  struct Case {
    const char* name;
    std::string output;
    std::map<std::string, long long> want;
  };
  const Case cases[] = {
      {"byte order mark, blanks around =, no key", "\xEF\xBB\xBF" "FOUND=2\r\nENABLED = 1\r\n=5\r\n",
       {{"FOUND", 2}, {"ENABLED", 1}}},
      {"the change script's three lines", "FOUND=3\nDONE=2\nFAIL=1\n", {{"FOUND", 3}, {"DONE", 2}, {"FAIL", 1}}},
      {"a key in any letter case", "found=4\r\nEnabled=0", {{"FOUND", 4}, {"ENABLED", 0}}},
      {"values that are no integer are skipped", "FOUND=abc\nDONE=\nFAIL=1.5\nENABLED=2 个\n", {}},
      {"only the first = splits", "A=1=2\nB= -3 \n", {{"B", -3}}},
      {"a key made of blanks", "  =5\n \t = 6\n", {}},
      {"a later line wins", "FOUND=1\nFOUND=7\n", {{"FOUND", 7}}},
      {"a byte order mark inside a value", "FOUND=\xEF\xBB\xBF" "1\n", {}},
      {"every line may carry one", "\xEF\xBB\xBF" "FOUND=1\n\xEF\xBB\xBF" "ENABLED=1\n", {{"FOUND", 1}, {"ENABLED", 1}}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parsePowerKV(c.output), c.want) << c.name;
}

}  // namespace
}  // namespace velora
