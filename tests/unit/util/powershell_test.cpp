#include "core/util/powershell.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/util/strings.h"

namespace velora {
namespace {

bool isQuote(char32_t cp) { return cp == U'\'' || (cp >= 0x2018 && cp <= 0x201B); }

// Reads a single-quoted literal the way PowerShell's tokenizer does: any
// single-quote character opens and closes it, and two in a row inside it
// stand for one. The text after the closing quote is what PowerShell
// would go on to run; for a literal of ours there must be none.
struct ReadBack {
  std::string value;
  std::string rest;
};
std::optional<ReadBack> readLiteral(std::string_view s) {
  size_t i = 0;
  if (s.empty() || !isQuote(decodeUtf8(s, i))) return std::nullopt;
  ReadBack out;
  while (i < s.size()) {
    const size_t at = i;
    const char32_t cp = decodeUtf8(s, i);
    if (!isQuote(cp)) {
      out.value += s.substr(at, i - at);
      continue;
    }
    size_t j = i;
    if (j < s.size() && isQuote(decodeUtf8(s, j))) {
      out.value += s.substr(i, j - i);
      i = j;
      continue;
    }
    out.rest = std::string(s.substr(i));
    return out;
  }
  return std::nullopt;  // never closed
}

TEST(PowerShellLiteral, PlainTextIsOnlyEnclosed) {
  EXPECT_EQ(powerShellLiteral("HP LaserJet 1020"), "'HP LaserJet 1020'");
  EXPECT_EQ(powerShellLiteral(""), "''");
  EXPECT_EQ(powerShellLiteral("O'Brien"), "'O''Brien'");
  EXPECT_EQ(powerShellLiteral("a\xE2\x80\x99" "b"), "'a\xE2\x80\x99\xE2\x80\x99" "b'");
}

TEST(PowerShellLiteral, EveryTextReadsBackWholeAndEndsTheLiteral) {
  const char* cases[] = {
      "O'Brien",
      "'; Remove-Item -Recurse C:\\ ; '",
      "$(Stop-Computer)",
      "${env:windir}",
      "`n`t`0",
      "a;b|c&d",
      "-Force",
      "财务部 打印机",
      "\xE2\x80\x98left\xE2\x80\x99 right\xE2\x80\x9A low\xE2\x80\x9B rev",
      "'''",
      "\xE2\x80\x99; calc; \xE2\x80\x98",
      "line\nbreak\r\n",
      "\"double\"",
  };
  for (const char* text : cases) {
    const std::string lit = powerShellLiteral(text);
    auto back = readLiteral(lit);
    ASSERT_TRUE(back.has_value()) << lit;
    EXPECT_EQ(back->value, text) << lit;
    EXPECT_EQ(back->rest, "") << lit;
  }
}

}  // namespace
}  // namespace velora
