// The node's thin facade over process creation in kernel32: a program run
// to its end or to a time limit, with separate arguments, no window and
// its standard output and error collected together. The Windows build
// uses CreateProcessW (processes_win32.cpp) with the command line of
// command_line.h and a job object, so that the limit ends the program and
// everything it started; tests use a double that records what was run.
//
// Thread-safety: safe to call from any thread; every run has its own
// process, pipe and limit.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "os/host.h"

namespace velora::win32 {

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // `program` is a path, or a name the system looks up on its search
  // path. A program that cannot be started answers started = false with
  // the reason in startError; one that passes `limit` is ended and answers
  // timedOut = true with the output collected so far.
  [[nodiscard]] virtual ProcessResult run(const std::string& program, const std::vector<std::string>& args,
                                          std::chrono::milliseconds limit) = 0;
};

#ifdef _WIN32
// The facade backed by kernel32.
[[nodiscard]] std::unique_ptr<ProcessRunner> systemProcessRunner();
#endif

}  // namespace velora::win32
