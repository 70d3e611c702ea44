// The spooler actions (the contract is in the header).
//
// A repair runs these steps, each logged before it starts, and ends at the
// first failure:
//   stop (skipped when the spooler was not running) -> wait for "stopped"
//   -> clear the queue files -> start -> wait for "running".
// Files that cannot be removed do not end it: the spooler is started
// anyway and the failure is reported at the end. Whichever way the steps
// end, the recovery step then starts the spooler again if it is not
// running; what it does is logged and never changes the repair's result.
#include "core/printing/spooler.h"

#include <algorithm>
#include <thread>

#include "core/util/format.h"

namespace velora {

bool waitSpoolerState(PrintSystem& print, bool running, std::chrono::milliseconds limit, const SpoolerWaits& waits) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (print.spoolerRunning() == running) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) return false;
    const auto pause = std::min(waits.poll, left);
    if (waits.sleep) {
      if (!waits.sleep(pause)) return false;
    } else {
      std::this_thread::sleep_for(pause);
    }
  }
}

SpoolerControl::SpoolerControl(PrintSystem& print, LogRing& log, std::mutex& opMu, SpoolerWaits waits)
    : print_(print), log_(log), opMu_(opMu), waits_(std::move(waits)) {}

Result<std::string> SpoolerControl::StartByUser() {
  std::unique_lock lock(opMu_, std::try_to_lock);
  if (!lock.owns_lock()) return fail(kSpoolerBusy, ErrorKind::Busy);
  if (print_.spoolerRunning()) return std::string("打印服务已在运行");
  info("收到用户启动打印服务请求");
  if (auto st = print_.startSpooler(); !st) {
    error("启动打印服务失败：" + st.error().message());
    return fail(st.error());
  }
  if (!waitSpoolerState(print_, true, waits_.started, waits_)) {
    const Error timeout("启动打印服务超时，请稍后重试或检查 Windows 服务管理器", ErrorKind::Timeout);
    error(timeout.message());
    return fail(timeout);
  }
  info("打印服务已由用户手动启动");
  return std::string("打印服务已启动");
}

Result<SpoolerRepair> SpoolerControl::ClearQueueAndRestart() {
  std::unique_lock lock(opMu_, std::try_to_lock);
  if (!lock.owns_lock()) return fail(kSpoolerBusy, ErrorKind::Busy);
  info("收到清空 Windows 打印队列并重启打印服务请求");
  SpoolerRepair result = repairSteps();
  recover();
  if (result.error) {
    error("清空打印队列并重启打印服务失败：" + result.error->message());
  } else {
    info("清空打印队列并重启打印服务完成");
  }
  return result;
}

Status SpoolerControl::stopForRepair() {
  if (!print_.spoolerRunning()) {
    info("打印服务原本未运行，跳过停止步骤");
    return {};
  }
  info("正在停止 Windows 打印服务（Spooler）…");
  if (auto st = print_.stopSpooler(); !st) {
    if (print_.spoolerRunning()) return fail(errorf("停止打印服务失败：%v", st.error()));
    warn("停止命令返回错误，但服务已停止：" + st.error().message());
  }
  if (!waitSpoolerState(print_, false, waits_.stopped, waits_)) {
    return fail("等待打印服务停止超时", ErrorKind::Timeout);
  }
  info("打印服务已停止");
  return {};
}

SpoolerRepair SpoolerControl::repairSteps() {
  if (auto st = stopForRepair(); !st) return {0, st.error()};

  const std::string dir = print_.spoolDirectory();
  info("正在清空打印队列文件：" + dir);
  SpoolClearResult cleared = print_.clearSpoolFiles(dir);
  if (cleared.error) {
    warn("清空队列文件时出现问题：" + cleared.error->message());
  } else {
    info(sprintf("已删除 %d 个队列文件", cleared.deleted));
  }

  info("正在启动 Windows 打印服务（Spooler）…");
  if (auto st = print_.startSpooler(); !st) return {cleared.deleted, errorf("启动打印服务失败：%v", st.error())};
  if (!waitSpoolerState(print_, true, waits_.started, waits_)) {
    return {cleared.deleted, Error("等待打印服务启动超时", ErrorKind::Timeout)};
  }
  info("打印服务已启动");
  return {cleared.deleted, std::move(cleared.error)};
}

void SpoolerControl::recover() {
  if (print_.spoolerRunning()) return;
  warn("操作结束时打印服务未运行，正在尝试恢复…");
  if (auto st = print_.startSpooler(); !st) {
    error("恢复打印服务失败：" + st.error().message());
    return;
  }
  if (waitSpoolerState(print_, true, waits_.recovered, waits_)) {
    info("打印服务已恢复运行");
  } else {
    error("等待打印服务恢复超时");
  }
}

}  // namespace velora
