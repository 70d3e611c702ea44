// The port retry task: printers whose RAW listener could not start because
// another program holds the port are retried in the background instead of
// losing their share at once.
//
// States: idle (no task) -> running (first failure scheduled) -> idle (every
// waiting name started, dropped because its printer was disabled or removed,
// or disabled after the deadline; also after a crash inside a pass or a
// stop). Names that fail while the task runs join it and share its
// deadline. stop() is final: later schedules are ignored.
//
// Each pass first waits `wait`, then tries every waiting name once; after
// the pass, if names remain and the deadline (measured from the task's
// start) has passed, the remaining printers are disabled.
//
// Locking: mu_ guards names_ and running_, and is held only while they are
// read or changed; the hooks are always called without it. stop_ ends the
// pause at once; it is set under mu_, so schedule() and stop() never cross.
// The task reads printers through findPrinter (a copy) and starts them
// through startPrinter, which take their owners' own locks.
//
// Thread-safety: every member is safe from any thread; stop() must not be
// called from a hook.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/config/config.h"
#include "core/util/error.h"
#include "core/util/tasks.h"

namespace velora {

// (level, module, message), as LogRing::Add takes them.
using PortRetryLogFunc = std::function<void(const std::string& level, const std::string& module, const std::string& msg)>;

struct PortRetryHooks {
  // Starts the listener of one printer on its port.
  std::function<Status(const std::string& localName, int port)> startPrinter;
  // A copy of the printer, found case-insensitively; none when it is gone.
  std::function<std::optional<PrinterInfo>(const std::string& localName)> findPrinter;
  // Turns sharing off for the given printers and saves (see disablePortFailed).
  // The return value is not used.
  std::function<bool(const std::vector<std::string>& names)> disable;
  PortRetryLogFunc log;
  // The "printer_changed" event with data "msg".
  std::function<void(const std::string& msg)> emitPrinterChanged;
};

struct PortRetryTimings {
  std::chrono::milliseconds wait{std::chrono::seconds(10)};     // before every pass
  std::chrono::milliseconds deadline{std::chrono::minutes(10)};  // from the task's start
};

class PortRetry {
 public:
  explicit PortRetry(PortRetryHooks hooks, PortRetryTimings timings = {});
  ~PortRetry();
  PortRetry(const PortRetry&) = delete;
  PortRetry& operator=(const PortRetry&) = delete;

  // Adds names of printers whose listener failed to start; starts the task
  // (with one warning line and one event) unless it already runs.
  void schedule(const std::vector<std::string>& names);
  // Ends a running task without waiting out its pause and joins it.
  void stop();

  [[nodiscard]] bool running() const;
  // The names waiting for their next attempt, sorted.
  [[nodiscard]] std::vector<std::string> waiting() const;

 private:
  void run();
  // One pass over the snapshot; false when stop() interrupted it.
  bool pass(const std::vector<std::string>& names);
  // Sleeps for the wait; false when stop() came first.
  bool pause();
  // The waiting names; when there are none the task is marked idle in the
  // same step, so a name scheduled right after always finds a task to start.
  std::vector<std::string> snapshotOrFinish();
  void drop(const std::string& name);
  void finish();
  void log(const std::string& level, const std::string& module, const std::string& msg) const;
  void emit(const std::string& msg) const;

  PortRetryHooks hooks_;
  PortRetryTimings timings_;

  mutable std::mutex mu_;
  std::set<std::string> names_;
  bool running_ = false;
  StopSignal stop_;

  TaskGroup tasks_;
};

// Turns sharing off for each named printer (found case-insensitively) that
// is still enabled, with one warning line per printer. Returns whether any
// printer changed, i.e. whether the caller has to save. Runs under the
// configuration lock; `log` must not take that lock.
bool disablePortFailed(Config& cfg, const std::vector<std::string>& names, const PortRetryLogFunc& log);

}  // namespace velora
