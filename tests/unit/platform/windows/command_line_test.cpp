#include "platform/windows/command_line.h"

#include <gtest/gtest.h>

#include <set>

namespace velora {
namespace {

// What the program on the other side splits a command line into, by the
// rules of CommandLineToArgvW for arguments after the first. (The Windows
// test run checks the same table against the real CommandLineToArgvW.)
std::vector<std::string> splitLikeWindows(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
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
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          ++i;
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

TEST(CommandLine, QuotesOnlyWhatNeedsIt) {
  struct Case {
    const char* arg;
    const char* quoted;
  };
  const Case cases[] = {
      {"-n", "-n"},
      {"192.168.1.20", "192.168.1.20"},
      {"", "\"\""},
      {"HP LaserJet", "\"HP LaserJet\""},
      {"C:\\Program Files\\", "\"C:\\Program Files\\\\\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"C:\\dir\\file", "C:\\dir\\file"},
      {"tab\there", "\"tab\there\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteArgument(c.arg), c.quoted) << c.arg;
}

TEST(CommandLine, EveryArgumentComesBackUnchanged) {
  const std::vector<std::string> args = {
      "-n",
      "1",
      "",
      "HP \"LaserJet\" M404",
      "$env:PATH; Remove-Item C:\\ -Recurse",
      "-leading dash",
      "打印机 财务部",
      "trailing\\",
      "trailing space\\",
      "\\\\server\\share\\",
      "\"",
      "\\\"",
      "a\\\\\"b c",
      "'single' & | < > ^ %PATH%",
  };
  std::vector<std::string> argv = {"C:\\Windows\\system32\\ping.exe"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto split = splitLikeWindows(commandLineOf(argv));
  ASSERT_EQ(split.size(), argv.size()) << commandLineOf(argv);
  for (size_t i = 1; i < argv.size(); ++i) EXPECT_EQ(split[i], argv[i]) << i;
}

TEST(ResolveProgram, SystemFolderFirstThenAbsolutePathFoldersNeverTheCurrentOne) {
  const std::set<std::string> files = {
      "C:\\Windows\\system32\\ping.exe", "C:\\Tools\\ping.exe",    "C:\\Tools\\tool.exe",
      "C:\\Tools\\script.cmd",           "\\\\srv\\bin\\net.exe",  "tool.exe",
      ".\\tool.exe",                     "C:\\Velora\\Velora.exe", "bin\\other.exe",
  };
  auto isFile = [&files](const std::string& p) { return files.contains(p); };
  struct Case {
    const char* name;
    const char* path;
    const char* found;  // nullptr: not found
  };
  const Case cases[] = {
      {"ping", "C:\\Tools", "C:\\Windows\\system32\\ping.exe"},
      {"ping.exe", "C:\\Tools", "C:\\Windows\\system32\\ping.exe"},
      {"tool", "C:\\Tools", "C:\\Tools\\tool.exe"},
      {"tool", "\"C:\\Tools\"", "C:\\Tools\\tool.exe"},
      {"tool", " ; C:\\Tools\\ ;", "C:\\Tools\\tool.exe"},
      {"script.cmd", "C:\\Tools", "C:\\Tools\\script.cmd"},
      {"net", "\\\\srv\\bin", "\\\\srv\\bin\\net.exe"},
      {"tool", ".;bin", nullptr},
      {"other", "bin", nullptr},
      {"missing", "C:\\Tools", nullptr},
      {"C:\\Velora\\Velora.exe", "", "C:\\Velora\\Velora.exe"},
      {"C:\\Velora\\Gone.exe", "", nullptr},
      {"", "C:\\Tools", nullptr},
  };
  for (const auto& c : cases) {
    const auto got = resolveProgram(c.name, "C:\\Windows\\system32", c.path, isFile);
    if (c.found == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.name << " gave " << got.value_or("");
    } else {
      EXPECT_EQ(got.value_or("(none)"), c.found) << c.name << " with PATH " << c.path;
    }
  }
}

}  // namespace
}  // namespace velora
