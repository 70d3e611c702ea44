// Windows command lines from separate arguments, and where a program named
// without a folder is found. A Windows program receives one text and splits
// it itself (CommandLineToArgvW and the C runtime agree on these rules):
// blanks separate arguments, double quotes group, backslashes are literal
// except before a double quote, where 2n backslashes give n and a quote
// ends or starts a group, and 2n+1 give n and a literal quote. Every
// argument is written so that those rules give it back unchanged, whatever
// it holds (quotes, blanks, $, ;, a leading -, Chinese text).
//
// Thread-safety: pure functions.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velora {

// One argument as the command line must hold it.
[[nodiscard]] std::string quoteArgument(const std::string& arg);
// The program and its arguments as one command line.
[[nodiscard]] std::string commandLineOf(const std::vector<std::string>& argv);

// The file a program name stands for. A name with a folder is taken as it
// is. A bare name (".exe" added when it has no extension) is looked up in
// the system folder first, then in the folders of the PATH text; never in
// the program's own folder or the current folder, where a planted file of
// that name would run instead. None when no such file exists.
[[nodiscard]] std::optional<std::string> resolveProgram(const std::string& name, const std::string& systemDir,
                                                        const std::string& pathVariable,
                                                        const std::function<bool(const std::string&)>& isFile);

}  // namespace velora
