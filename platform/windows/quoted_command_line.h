// The command line that hands a program its arguments one by one. Windows
// passes a process one text; programs split it with the rules of the C
// runtime (CommandLineToArgvW), so each argument is quoted and escaped
// here in the form those rules read back as exactly that argument:
// blanks, quotes, backslashes, `$`, `;` and a leading `-` arrive unchanged.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velora {

// One argument in the form CommandLineToArgvW reads back as `arg`.
[[nodiscard]] std::string quoteWindowsArgument(std::string_view arg);

// The program, then each argument after one blank. The program's own
// part follows different rules (no escapes: it is quoted only when it
// holds a blank), so a program name with a double quote has no command
// line: none.
[[nodiscard]] std::optional<std::string> windowsCommandLine(std::string_view program,
                                                            const std::vector<std::string>& args);

}  // namespace velora
