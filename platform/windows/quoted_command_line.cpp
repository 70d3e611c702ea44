#include "platform/windows/quoted_command_line.h"

namespace velora {
namespace {

bool needsQuotes(std::string_view arg) {
  return arg.empty() || arg.find_first_of(" \t\n\v\"") != std::string_view::npos;
}

}  // namespace

std::string quoteWindowsArgument(std::string_view arg) {
  if (!needsQuotes(arg)) return std::string(arg);
  std::string out = "\"";
  size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count only in front of a quote: there each one is
    // doubled, and the quote itself escaped.
    if (c == '"') out.append(backslashes * 2 + 1, '\\');
    else out.append(backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  // The closing quote follows: trailing backslashes must not escape it.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::optional<std::string> windowsCommandLine(std::string_view program, const std::vector<std::string>& args) {
  if (program.empty() || program.find('"') != std::string_view::npos) return std::nullopt;
  std::string line;
  if (program.find_first_of(" \t") != std::string_view::npos) {
    line = "\"" + std::string(program) + "\"";
  } else {
    line = std::string(program);
  }
  for (const auto& a : args) {
    line += ' ';
    line += quoteWindowsArgument(a);
  }
  return line;
}

}  // namespace velora
