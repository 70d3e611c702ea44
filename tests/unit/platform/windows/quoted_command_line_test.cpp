#include "platform/windows/quoted_command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velora {
namespace {

// Splits a command line as CommandLineToArgvW and the C runtime do: the
// program up to the first blank (or between quotes, without escapes), then
// arguments where 2n backslashes before a quote give n and toggle quoting,
// 2n+1 give n and a literal quote, and other backslashes are literal.
std::vector<std::string> splitLikeWindows(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  std::string program;
  if (!line.empty() && line[0] == '"') {
    const size_t close = line.find('"', 1);
    program = line.substr(1, close - 1);
    i = close + 1;
  } else {
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') program += line[i++];
  }
  out.push_back(program);
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') ++backslashes, ++i;
      if (i < line.size() && line[i] == '"') {
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          arg += '"';
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(backslashes, '\\');
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
      }
    }
    out.push_back(arg);
  }
  return out;
}

TEST(WindowsCommandLine, EveryArgumentArrivesUnchanged) {
  const std::vector<std::string> args = {
      "printui.dll,PrintUIEntry",
      "/n",
      "Office \"Main\" Printer",
      "$env:windir; Remove-Item C:\\",
      "-Force",
      "财务部 打印机",
      "",
      "C:\\Program Files\\",
      "a\\\\\"b",
      "tab\there",
      "ends with backslash\\",
      "\\\\server\\share",
      "new\nline",
  };
  const auto line = windowsCommandLine("rundll32", args);
  ASSERT_TRUE(line.has_value());
  std::vector<std::string> expected = {"rundll32"};
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_EQ(splitLikeWindows(*line), expected) << *line;
}

TEST(WindowsCommandLine, QuotesOnlyWhatNeedsIt) {
  EXPECT_EQ(windowsCommandLine("sc", {"stop", "spooler"}), "sc stop spooler");
  EXPECT_EQ(windowsCommandLine("C:\\Windows\\Sysnative\\WindowsPowerShell\\v1.0\\powershell.exe", {"-NoProfile"}),
            "C:\\Windows\\Sysnative\\WindowsPowerShell\\v1.0\\powershell.exe -NoProfile");
  EXPECT_EQ(windowsCommandLine("C:\\Program Files\\Tool\\t.exe", {"a b", "C:\\dir\\"}),
            "\"C:\\Program Files\\Tool\\t.exe\" \"a b\" C:\\dir\\");
  EXPECT_EQ(quoteWindowsArgument("say \"hi\""), "\"say \\\"hi\\\"\"");
  EXPECT_EQ(quoteWindowsArgument("dir with space\\"), "\"dir with space\\\\\"");
  EXPECT_EQ(quoteWindowsArgument(""), "\"\"");
}

TEST(WindowsCommandLine, AProgramNameWithAQuoteHasNoCommandLine) {
  EXPECT_FALSE(windowsCommandLine("bad\"name", {}).has_value());
  EXPECT_FALSE(windowsCommandLine("", {"x"}).has_value());
}

}  // namespace
}  // namespace velora
