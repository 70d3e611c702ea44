// The node's thin facade over processes: CreateProcessW with the standard
// handles, a job object and a time limit; detached starts; waiting for
// another process; the program's own path and process id. Command lines are
// whole texts here (platform/windows/command_line.h builds them from
// separate arguments). The Windows build uses the real DLLs
// (processes_win32.cpp); tests drive the algorithms above it through a
// double.
//
// Thread-safety: implementations are safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/util/error.h"

namespace velora::win32 {

enum class WindowMode { Hidden, Normal };

struct RunOutput {
  bool started = false;
  std::string startError;  // why CreateProcessW failed, with its code
  uint32_t exitCode = 0;
  bool timedOut = false;
  std::string output;  // standard output and error as the program wrote them
};

class Processes {
 public:
  virtual ~Processes() = default;

  // Runs the program of the command line (applicationPath, as given) with
  // standard input from NUL and standard output and error into one pipe, in a
  // job object, without a window of its own. At the limit every process of
  // the job is terminated and timedOut is set. Returns when the program has
  // ended; output that processes it left behind still write is not awaited.
  [[nodiscard]] virtual RunOutput run(const std::string& applicationPath, const std::string& commandLine,
                                      std::chrono::milliseconds limit) = 0;
  // Starts a program and does not wait for it.
  [[nodiscard]] virtual Status start(const std::string& applicationPath, const std::string& commandLine,
                                     WindowMode window) = 0;

  // GetModuleFileNameW of the running program.
  [[nodiscard]] virtual Result<std::string> programPath() = 0;
  [[nodiscard]] virtual uint32_t currentProcessId() = 0;

  // OpenProcess(PROCESS_QUERY_INFORMATION) of another process; none when it
  // is gone (or cannot be opened). exitCode answers STILL_ACTIVE (259)
  // while it runs, none when the call fails.
  using Handle = uintptr_t;
  [[nodiscard]] virtual std::optional<Handle> openForQuery(uint32_t pid) = 0;
  [[nodiscard]] virtual std::optional<uint32_t> exitCode(Handle h) = 0;
  virtual void close(Handle h) = 0;
  virtual void sleep(std::chrono::milliseconds d) = 0;

  // Where programs are looked up: GetSystemDirectoryW, the PATH variable,
  // and whether a file of that name exists.
  [[nodiscard]] virtual std::string systemDirectory() = 0;
  [[nodiscard]] virtual std::string pathVariable() = 0;
  [[nodiscard]] virtual bool isFile(const std::string& path) = 0;
};

#ifdef _WIN32
[[nodiscard]] std::unique_ptr<Processes> systemProcesses();
#endif

}  // namespace velora::win32
