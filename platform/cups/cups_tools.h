// Running the CUPS tools (lpadmin, lpinfo, lp) and the commands that start
// and stop the server: each with its arguments as separate arguments, never
// through a shell, so that printer names, URIs and paths are data even when
// they hold quotes, "$", ";" or start with "-".
//
// A failed run is described by the command it ran and how it ended; what
// the tool printed is added by the caller where the message wants it, so
// the tool's own words (lpadmin's refusal of a name, say) reach the user.
//
// Thread-safety: pure functions; the runner decides about its own state.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/util/error.h"
#include "os/host.h"

namespace velora {

// Runs a program with separate arguments and a time limit (Host::run).
using ToolRunner =
    std::function<ProcessResult(const std::string&, const std::vector<std::string>&, std::chrono::milliseconds)>;

// The CUPS tools and service commands live in sbin folders that a normal
// user's PATH often lacks: the first of /usr/sbin, /usr/bin, /sbin, /bin
// that holds the program, else the name as given. A path is kept.
std::string resolveCupsProgram(const std::string& program);

// The command as one line for messages, arguments with blanks, quotes or
// backslashes (or none at all) quoted.
std::string commandText(const std::vector<std::string>& command);

// A CUPS tool's command, program first, aimed at `server` with -h unless
// it is empty (then the tool picks the server as libcups does).
std::vector<std::string> cupsToolCommand(const std::string& server, const std::string& program,
                                         std::vector<std::string> args);

// Runs the command (program first, resolved with resolveCupsProgram). An
// empty command does not start.
ProcessResult runToolCommand(const ToolRunner& run, const std::vector<std::string>& command,
                             std::chrono::milliseconds limit);

// Why a run failed, without its output ("lpadmin -x X 退出码 1"); none when
// it started and exited with 0. A run past its limit is of kind Timeout.
std::optional<Error> toolFailure(const std::vector<std::string>& command, const ProcessResult& r,
                                 std::chrono::milliseconds limit);

// The error with "：" and the trimmed output appended; unchanged when the
// output is empty.
Error withOutput(const Error& e, const std::string& output);

}  // namespace velora
