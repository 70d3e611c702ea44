#include "platform/windows/quoted_command_line.h"

#include "platform/windows/command_line.h"

namespace velora {
// One argument as CommandLineToArgvW reads it back: the rule lives once,
// in command_line.h.
std::string quoteWindowsArgument(std::string_view arg) { return quoteArgument(std::string(arg)); }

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
