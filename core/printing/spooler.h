// The user's print-service actions: start the spooler, and the repair that
// stops it, clears its queue files and starts it again, for jobs that are
// stuck in the print system. Every step is logged in module "打印服务",
// which the Web UI follows live while a repair runs.
//
// One action at a time: the App's spooler operations lock is taken without
// waiting for the whole of an action, and a second request is refused at
// once with "已有打印服务操作正在执行，请稍候" (nothing logged). The node
// starts the spooler only through these actions and the repair's recovery
// step, which tries to leave the spooler running whatever failed.
//
// Thread-safety: distinct objects: safe; one object is used by one request
// task (the lock it is given serialises the actions of all of them).
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/log/logring.h"
#include "core/util/error.h"
#include "os/print_system.h"

namespace velora {

inline constexpr const char* kSpoolerLogModule = "打印服务";
inline constexpr const char* kSpoolerBusy = "已有打印服务操作正在执行，请稍候";

// How long the actions wait for the spooler to reach a state, and how
// often they look.
struct SpoolerWaits {
  std::chrono::milliseconds stopped{std::chrono::seconds(20)};    // after the stop command
  std::chrono::milliseconds started{std::chrono::seconds(30)};    // after a start command
  std::chrono::milliseconds recovered{std::chrono::seconds(20)};  // after the recovery's start
  std::chrono::milliseconds poll{std::chrono::milliseconds(300)};
  // Sleeps up to d between two looks; false ends the wait at once (the
  // node is stopping). Empty: a plain sleep.
  std::function<bool(std::chrono::milliseconds)> sleep;
};

// True as soon as the spooler's state is `running`; false when `limit`
// passes first or the sleep is cut short.
[[nodiscard]] bool waitSpoolerState(PrintSystem& print, bool running, std::chrono::milliseconds limit,
                                    const SpoolerWaits& waits);

// What a repair did: the queue files it removed, and why it did not fully
// succeed (a failed step, or the files it could not remove).
struct SpoolerRepair {
  int deleted = 0;
  std::optional<Error> error;
};

class SpoolerControl {
 public:
  SpoolerControl(PrintSystem& print, LogRing& log, std::mutex& opMu, SpoolerWaits waits = {});

  // Starts the spooler unless it runs; the text to show the user, or why
  // it could not (kind Busy when another action runs).
  [[nodiscard]] Result<std::string> StartByUser();
  // Clears the queue files with the spooler stopped and starts it again;
  // returns once the spooler runs again or the repair gave up. The error is
  // the refusal (kind Busy) when another action runs.
  [[nodiscard]] Result<SpoolerRepair> ClearQueueAndRestart();

 private:
  [[nodiscard]] SpoolerRepair repairSteps();
  // Stops the spooler if it runs; an error ends the repair.
  [[nodiscard]] Status stopForRepair();
  void recover();
  void info(const std::string& msg) { log_.Info(kSpoolerLogModule, msg); }
  void warn(const std::string& msg) { log_.Warn(kSpoolerLogModule, msg); }
  void error(const std::string& msg) { log_.Error(kSpoolerLogModule, msg); }

  PrintSystem& print_;
  LogRing& log_;
  std::mutex& opMu_;
  SpoolerWaits waits_;
};

}  // namespace velora
