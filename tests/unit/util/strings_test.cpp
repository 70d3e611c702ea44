// Text helpers: blanks, integers, UTF-8 and case folding. Printer names are
// Chinese, typed on Windows and compared without regard to case, so the
// Unicode cases matter as much as the ASCII ones.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/util/strings.h"

namespace velora {
namespace {

TEST(TrimSpace, AsciiAndUnicodeBlanks) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\u3000打印机\u3000", "打印机"},
      {"\u00a0x\u2003", "x"},
      {"\u0085x\u2028\u2029", "x"},
      {"\u1680\u200a\u202f\u205fx", "x"},
      {"\ufeffx", "\ufeffx"},  // a byte-order mark is not a blank
      {"\u200bx\u200b", "\u200bx\u200b"},
      {"\xffx ", "\xffx"},
      {" x\xe3\x80", "x\xe3\x80"},  // a cut-off U+3000 is not a blank either
      {"", ""},
      {" \t\u3000 ", ""},
      {"中 文", "中 文"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
    EXPECT_EQ(trimmed(c.in), c.want) << c.in;
  }
}

TEST(ParseInt, SignsOverflowAndJunk) {
  struct Case {
    const char* in;
    std::optional<long long> want;
  };
  const std::vector<Case> cases = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"-0", 0},
      {"007", 7},
      {"9223372036854775807", 9223372036854775807LL},
      {"-9223372036854775808", -9223372036854775807LL - 1},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1a", std::nullopt},
      {"0x10", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {"1_000", std::nullopt},
      {"1.0", std::nullopt},
      {"１", std::nullopt},  // a full-width digit
  };
  for (const auto& c : cases) EXPECT_EQ(parseInt(c.in), c.want) << '"' << c.in << '"';
}

TEST(EqualFold, SimpleCaseFolding) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  };
  const std::vector<Case> cases = {
      {"abc", "ABC", true},
      {"HP LaserJet", "hp laserjet", true},
      {"abc", "abd", false},
      {"abc", "abcd", false},
      {"abcd", "abc", false},
      {"", "", true},
      {"a", "", false},
      {"打印机", "打印机", true},
      {"打印机", "打印", false},
      {"ΑΒΓΔ", "αβγδ", true},
      {"Σ", "σ", true},
      {"Σ", "ς", true},
      {"ПРИВЕТ", "привет", true},
      {"Ёж", "ёЖ", true},
      {"K", "\u212A", true},  // Kelvin sign
      {"k", "\u212A", true},
      {"\u212B", "å", true},  // Angstrom sign
      {"µ", "μ", true},       // micro sign and Greek mu
      {"ß", "ss", false},     // only full folding makes these equal
      {"ß", "SS", false},
      {"ß", "ẞ", true},
      {"İ", "i", false},  // Turkic dotted I folds only under T
      {"a\xff", "A\xfe", true},  // invalid bytes both read as U+FFFD, as in Go
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equalFold(c.a, c.b), c.want) << c.a << " / " << c.b;
    EXPECT_EQ(equalFold(c.b, c.a), c.want) << c.b << " / " << c.a;
  }
}

TEST(SimpleFold, MapsToTheFoldedForm) {
  EXPECT_EQ(simpleFold(U'A'), U'a');
  EXPECT_EQ(simpleFold(U'a'), U'a');
  EXPECT_EQ(simpleFold(U'\u212A'), U'k');
  EXPECT_EQ(simpleFold(U'Σ'), U'σ');
  EXPECT_EQ(simpleFold(U'ς'), U'σ');
  EXPECT_EQ(simpleFold(U'中'), U'中');
  EXPECT_EQ(simpleFold(U'\U00010400'), U'\U00010428');  // Deseret, past the BMP
}

TEST(DecodeUtf8, ValidAndInvalidSequences) {
  struct Case {
    std::string in;
    char32_t cp;
    bool valid;
    size_t advance;
  };
  const std::vector<Case> cases = {
      {"A", U'A', true, 1},
      {"\xc3\xa9", U'é', true, 2},
      {"中", U'中', true, 3},
      {"😀", U'😀', true, 4},
      {"\xf4\x8f\xbf\xbf", U'\U0010FFFF', true, 4},
      {"\xef\xbf\xbd", U'\uFFFD', true, 3},
      {"\xc0\xaf", U'\uFFFD', false, 1},              // overlong, two bytes
      {"\xe0\x80\xaf", U'\uFFFD', false, 1},          // overlong, three bytes
      {"\xf0\x80\x80\xaf", U'\uFFFD', false, 1},      // overlong, four bytes
      {"\xed\xa0\x80", U'\uFFFD', false, 1},          // surrogate half
      {"\xf4\x90\x80\x80", U'\uFFFD', false, 1},      // past U+10FFFF
      {"\xe4\xb8", U'\uFFFD', false, 1},              // cut off
      {"\xe4\xb8" "A", U'\uFFFD', false, 1},          // bad continuation
      {"\x80", U'\uFFFD', false, 1},                  // lone continuation
      {"\xff", U'\uFFFD', false, 1},
      {"\xf8\x88\x80\x80\x80", U'\uFFFD', false, 1},  // five-byte form
  };
  for (const auto& c : cases) {
    size_t i = 0;
    bool valid = !c.valid;
    EXPECT_EQ(decodeUtf8(c.in, i, &valid), c.cp) << testing::PrintToString(c.in);
    EXPECT_EQ(valid, c.valid) << testing::PrintToString(c.in);
    EXPECT_EQ(i, c.advance) << testing::PrintToString(c.in);
  }

  // Decoding goes on after a bad byte.
  const std::string mixed = "a\xff中";
  std::vector<char32_t> seen;
  for (size_t i = 0; i < mixed.size();) seen.push_back(decodeUtf8(mixed, i));
  EXPECT_EQ(seen, (std::vector<char32_t>{U'a', U'\uFFFD', U'中'}));
}

TEST(AppendUtf8, RoundTripsThroughDecode) {
  for (char32_t cp : {U'\0', U'A', U'\u007f', U'\u0080', U'é', U'\u07ff', U'\u0800', U'中', U'\uFFFF', U'\U00010000',
                      U'😀', U'\U0010FFFF'}) {
    std::string text;
    appendUtf8(text, cp);
    size_t i = 0;
    bool valid = false;
    EXPECT_EQ(decodeUtf8(text, i, &valid), cp);
    EXPECT_TRUE(valid);
    EXPECT_EQ(i, text.size());
  }
}

TEST(TextHelpers, SplitReplaceHexCase) {
  EXPECT_EQ(split("a,b,,c", ","), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(split("a--b", "--"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(replaceAll("aaa", "a", "bb"), "bbbbbb");
  EXPECT_EQ(replaceAll("abc", "", "x"), "abc");
  EXPECT_EQ(toHex(std::string("\x00\xff\x1a", 3)), "00ff1a");
  EXPECT_EQ(toHex("\xab", true), "AB");
  EXPECT_EQ(asciiLower("HP 打印机 ÄB"), "hp 打印机 Äb");
  EXPECT_EQ(asciiUpper("hp 打印机 äb"), "HP 打印机 äB");
}

}  // namespace
}  // namespace velora
