// Message formatting: the printf verbs plus Go's %v, %q and %w, and errorf's
// cause chain. The expected texts are what Go's fmt prints for the same
// format and values, because peers and logs were written by that code.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/util/error.h"
#include "core/util/format.h"

namespace velora {
namespace {

struct Case {
  std::string got;
  std::string want;
};

void expectAll(const std::vector<Case>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
  }
}

TEST(Format, DefaultTextOfValues) {
  expectAll({
      {sprintf("%v", 42), "42"},
      {sprintf("%v", -7LL), "-7"},
      {sprintf("%v", 18446744073709551615ULL), "18446744073709551615"},
      {sprintf("%v", true), "true"},
      {sprintf("%v", false), "false"},
      {sprintf("%v", "共享打印机1"), "共享打印机1"},
      {sprintf("%v", std::string("text")), "text"},
      {sprintf("%v", Error("磁盘空间不足")), "磁盘空间不足"},
      {sprintf("%v", std::vector<int>{9100, 9101}), "[9100 9101]"},
      {sprintf("%v", std::vector<int>{}), "[]"},
      {sprintf("RAW 端口 %v", std::vector<long long>{9100}), "RAW 端口 [9100]"},
      {sprintf("%5v|%-5v|", 7, "ab"), "    7|ab   |"},
  });
}

TEST(Format, FloatDefaultTextIsShortestWithGoExponentRule) {
  // %v of a float64 is %g with the shortest digits; the exponent form starts
  // at 1e6 and below 1e-4, whatever the digit count.
  expectAll({
      {sprintf("%v", 1.5), "1.5"},
      {sprintf("%v", 0.1), "0.1"},
      {sprintf("%v", 100.0), "100"},
      {sprintf("%v", 123456.0), "123456"},
      {sprintf("%v", 1e6), "1e+06"},
      {sprintf("%v", 1234567.0), "1.234567e+06"},
      {sprintf("%v", 0.0001), "0.0001"},
      {sprintf("%v", 0.00001), "1e-05"},
      {sprintf("%v", -2.5e-10), "-2.5e-10"},
      {sprintf("%v", 0.0), "0"},
      {sprintf("%g", 0.1234567891), "0.1234567891"},
      {sprintf("%G", 1e21), "1E+21"},
      {sprintf("%.3g", 3.14159), "3.14"},
  });
}

TEST(Format, PrintfVerbs) {
  expectAll({
      {sprintf("%d", 9100), "9100"},
      {sprintf("%d", -9223372036854775807LL - 1), "-9223372036854775808"},
      {sprintf("%5d|", 42), "   42|"},
      {sprintf("%-5d|", 42), "42   |"},
      {sprintf("%05d", -42), "-0042"},
      {sprintf("%+d", 5), "+5"},
      {sprintf("%x %X %o", 255, 255, 8), "ff FF 10"},
      {sprintf("%#x", 255u), "0xff"},
      {sprintf("%x", -255), "-ff"},
      {sprintf("%08x", 0x1F4u), "000001f4"},
      {sprintf("%x", std::string("AB")), "4142"},
      {sprintf("%d", std::vector<int>{1, -2}), "[1 -2]"},
      {sprintf("%5.1f", 3.14159), "  3.1"},
      {sprintf("%.1f", 1.25 + 0.01), "1.3"},
      {sprintf("%.2f MB", 1.0 / 3), "0.33 MB"},
      {sprintf("%.0f", 2.5), "2"},
      {sprintf("%f", 1.0), "1.000000"},
      {sprintf("%e", 1234.5), "1.234500e+03"},
      {sprintf("%t", true), "true"},
      {sprintf("%c%c", 65, 0x4E2D), "A中"},
      {sprintf("%c", 0xD800), "\xEF\xBF\xBD"},
      {sprintf("100%%"), "100%"},
      {sprintf("%T %T", 1, "x"), "int string"},
  });
}

TEST(Format, WidthAndPrecisionCountCharactersNotBytes) {
  expectAll({
      {sprintf("%5s|", "中"), "    中|"},
      {sprintf("%-4s|", "打印"), "打印  |"},
      {sprintf("%.2s", "打印机"), "打印"},
      {sprintf("%.1s", "中文"), "中"},
      {sprintf("%.1s", "ab"), "a"},
      {sprintf("%3s", "long"), "long"},
  });
}

TEST(Format, QuoteEscapesLikeGo) {
  expectAll({
      {sprintf("%q", "abc"), R"("abc")"},
      {sprintf("%q", "a\"b\\c"), R"("a\"b\\c")"},
      {sprintf("%q", "打印机「前台」"), R"("打印机「前台」")"},
      {sprintf("%q", "a\nb\tc\r"), R"("a\nb\tc\r")"},
      {sprintf("%q", "\a\b\f\v"), R"("\a\b\f\v")"},
      {sprintf("%q", std::string("\x01\x7f\0", 3)), R"("\x01\x7f\x00")"},
      {sprintf("%q", "\xff"), R"("\xff")"},
      {sprintf("%q", "a\xe4\xb8"), R"("a\xe4\xb8")"},
      {sprintf("%q", "\u00a0\u2028\ufeff"), R"("\u00a0\u2028\ufeff")"},
      {sprintf("%q", "😀"), "\"😀\""},
      {sprintf("%q", ""), R"("")"},
      {sprintf("%8q|", "ab"), R"(    "ab"|)"},
      {quote("x\"y"), R"("x\"y")"},
  });
}

TEST(Format, WrongVerbsMissingAndExtraArgumentsPrintLikeGo) {
  // A mistaken format must print something readable, never throw.
  expectAll({
      {sprintf("%d", "x"), "%!d(string=x)"},
      {sprintf("%d", true), "%!d(bool=true)"},
      {sprintf("%s", 5), "%!s(int=5)"},
      {sprintf("%s", false), "%!s(bool=false)"},
      {sprintf("%f", 5), "%!f(int=5)"},
      {sprintf("%q", 5), "%!q(int=5)"},
      {sprintf("%t", "yes"), "%!t(string=yes)"},
      {sprintf("%z", 5), "%!z(int=5)"},
      {sprintf("%中", 1), "%!中(int=1)"},
      {sprintf("%d %s", 1), "1 %!s(MISSING)"},
      {sprintf("%d"), "%!d(MISSING)"},
      {sprintf("%d", 1, "x"), "1%!(EXTRA string=x)"},
      {sprintf("x", 1, 2.5), "x%!(EXTRA int=1, float64=2.5)"},
      {sprintf("50%"), "50%!(NOVERB)"},
      {sprintf("50%-5"), "50%!(NOVERB)"},
      {sprintf("%99999999999d", 1), "%!(NOVERB)%!(EXTRA int=1)"},
  });
}

TEST(Errorf, WrapsTheErrorGivenToW) {
  const Error missing("系统找不到指定的文件。", ErrorKind::NotFound, 2);
  const Error e = errorf("读取配置失败: %w", missing);
  EXPECT_EQ(e.message(), "读取配置失败: 系统找不到指定的文件。");
  EXPECT_EQ(e.kind(), ErrorKind::Other);
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), missing.message());
  EXPECT_EQ(e.cause()->code(), 2);
  EXPECT_TRUE(e.is(ErrorKind::NotFound));
  EXPECT_FALSE(e.is(ErrorKind::Permission));

  const Error outer = errorf("启动失败（%s）：%w", "config.json", e);
  EXPECT_EQ(outer.message(), "启动失败（config.json）：读取配置失败: 系统找不到指定的文件。");
  EXPECT_TRUE(outer.is(ErrorKind::NotFound)) << "the kind is found two links down";
  ASSERT_NE(outer.cause(), nullptr);
  ASSERT_NE(outer.cause()->cause(), nullptr);
  EXPECT_EQ(outer.cause()->cause()->message(), missing.message());
}

TEST(Errorf, OnlyWKeepsACause) {
  const Error busy("端口被占用", ErrorKind::Busy);
  const Error full("磁盘已满", ErrorKind::NoSpace);

  const Error printed = errorf("保存失败: %v", busy);
  EXPECT_EQ(printed.message(), "保存失败: 端口被占用");
  EXPECT_EQ(printed.cause(), nullptr);
  EXPECT_FALSE(printed.is(ErrorKind::Busy));

  const Error second = errorf("%v；%w", busy, full);
  EXPECT_EQ(second.message(), "端口被占用；磁盘已满");
  ASSERT_NE(second.cause(), nullptr);
  EXPECT_EQ(second.cause()->message(), "磁盘已满");
  EXPECT_TRUE(second.is(ErrorKind::NoSpace));
  EXPECT_FALSE(second.is(ErrorKind::Busy));

  const Error plain = errorf("日期格式无效：%q", "2026-13-01");
  EXPECT_EQ(plain.message(), R"(日期格式无效："2026-13-01")");
  EXPECT_EQ(plain.cause(), nullptr);
}

}  // namespace
}  // namespace velora
