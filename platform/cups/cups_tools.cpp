#include "platform/cups/cups_tools.h"

#include <unistd.h>

#include <iterator>

#include "core/util/format.h"
#include "core/util/strings.h"

namespace velora {

std::string resolveCupsProgram(const std::string& program) {
  if (program.empty() || contains(program, "/")) return program;
  for (const std::string dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    const std::string path = dir + "/" + program;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return program;
}

std::string commandText(const std::vector<std::string>& command) {
  std::string out;
  for (const auto& a : command) {
    if (!out.empty()) out += ' ';
    out += a.empty() || a.find_first_of(" \t\"'\\") != std::string::npos ? quote(a) : a;
  }
  return out;
}

std::vector<std::string> cupsToolCommand(const std::string& server, const std::string& program,
                                         std::vector<std::string> args) {
  std::vector<std::string> cmd{program};
  if (!server.empty()) {
    cmd.push_back("-h");
    cmd.push_back(server);
  }
  cmd.insert(cmd.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return cmd;
}

ProcessResult runToolCommand(const ToolRunner& run, const std::vector<std::string>& command,
                             std::chrono::milliseconds limit) {
  if (command.empty()) {
    ProcessResult r;
    r.startError = "没有可运行的命令";
    return r;
  }
  const std::vector<std::string> args(command.begin() + 1, command.end());
  return run(resolveCupsProgram(command.front()), args, limit);
}

std::optional<Error> toolFailure(const std::vector<std::string>& command, const ProcessResult& r,
                                 std::chrono::milliseconds limit) {
  if (!r.started) return Error(r.startError.empty() ? sprintf("无法启动 %s", command.front()) : r.startError);
  if (r.timedOut) {
    return Error(sprintf("%s 超时（%d 秒后被终止）", commandText(command), limit.count() / 1000), ErrorKind::Timeout);
  }
  if (r.exitCode != 0) return Error(sprintf("%s 退出码 %d", commandText(command), r.exitCode));
  return std::nullopt;
}

Error withOutput(const Error& e, const std::string& output) {
  const std::string out = trimmed(output);
  return out.empty() ? e : Error(sprintf("%s：%s", e.message(), out), e.kind());
}

}  // namespace velora
