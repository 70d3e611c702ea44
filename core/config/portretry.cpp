#include "core/config/portretry.h"

#include <exception>

#include "core/util/format.h"

namespace velora {

namespace {

constexpr const char* kModuleRaw = "RAW 端口";
constexpr const char* kModuleGuard = "守护";
constexpr const char* kInfo = "信息";
constexpr const char* kWarn = "警告";
constexpr const char* kError = "错误";

}  // namespace

PortRetry::PortRetry(PortRetryHooks hooks, PortRetryTimings timings)
    : hooks_(std::move(hooks)), timings_(timings) {}

PortRetry::~PortRetry() { stop(); }

void PortRetry::schedule(const std::vector<std::string>& names) {
  if (names.empty()) return;
  size_t waiting = 0;
  {
    std::lock_guard lock(mu_);
    if (stop_.stopped()) return;
    names_.insert(names.begin(), names.end());
    if (running_) return;
    running_ = true;
    waiting = names_.size();
  }
  log(kWarn, kModuleRaw,
      sprintf("%d 台打印机共享端口被占用，正在后台自动重试（不会自动关闭共享）", waiting));
  emit("部分打印机端口被占用，正在自动重试");

  std::lock_guard lock(mu_);
  // Spawning under the lock keeps a concurrent stop() from missing the task.
  if (stop_.stopped()) {
    running_ = false;
    return;
  }
  tasks_.spawn([this] { run(); });
}

void PortRetry::stop() {
  {
    // Under mu_, so a schedule() that saw no stop has spawned its task
    // before the wait below looks for it.
    std::lock_guard lock(mu_);
    stop_.stop();
  }
  tasks_.wait();
}

bool PortRetry::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

std::vector<std::string> PortRetry::waiting() const {
  std::lock_guard lock(mu_);
  return {names_.begin(), names_.end()};
}

void PortRetry::run() {
  // Whether running_ still describes this task; once the deadline hands the
  // flag back, a new task may own it and this one must not clear it.
  bool ownsFlag = true;
  try {
    const auto deadline = std::chrono::steady_clock::now() + timings_.deadline;
    for (;;) {
      if (!pause()) return finish();
      const auto names = snapshotOrFinish();
      if (names.empty()) return;
      if (!pass(names)) return finish();
      const auto left = snapshotOrFinish();
      if (left.empty()) return;
      if (std::chrono::steady_clock::now() < deadline) continue;
      {
        std::lock_guard lock(mu_);
        // Idle in the same step as the clearing: a failure scheduled from
        // here on starts a task of its own with a fresh deadline.
        names_.clear();
        running_ = false;
        ownsFlag = false;
      }
      if (hooks_.disable) (void)hooks_.disable(left);
      emit("部分打印机端口持续被占用，已关闭其共享");
      return;
    }
  } catch (const std::exception& e) {
    log(kError, kModuleGuard, sprintf("[端口重试] 协程异常已捕获：%v", e.what()));
  } catch (...) {
    log(kError, kModuleGuard, sprintf("[端口重试] 协程异常已捕获：%v", "未知异常"));
  }
  if (ownsFlag) finish();
}

bool PortRetry::pause() { return stop_.sleepFor(timings_.wait); }

std::vector<std::string> PortRetry::snapshotOrFinish() {
  std::lock_guard lock(mu_);
  if (names_.empty()) running_ = false;
  return {names_.begin(), names_.end()};
}

bool PortRetry::pass(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    if (stop_.stopped()) return false;
    const std::optional<PrinterInfo> p = hooks_.findPrinter(name);
    if (!p || !p->Enabled) {
      drop(name);
      continue;
    }
    if (!hooks_.startPrinter(p->LocalName, p->Port)) continue;
    drop(name);
    log(kInfo, kModuleRaw, sprintf("打印机「%s」端口 %d 已恢复监听，共享恢复正常", p->LocalName, p->Port));
    emit(sprintf("打印机「%s」共享已恢复", p->Name));
  }
  return true;
}

void PortRetry::drop(const std::string& name) {
  std::lock_guard lock(mu_);
  names_.erase(name);
}

void PortRetry::finish() {
  std::lock_guard lock(mu_);
  running_ = false;
}

void PortRetry::log(const std::string& level, const std::string& module, const std::string& msg) const {
  if (hooks_.log) hooks_.log(level, module, msg);
}

void PortRetry::emit(const std::string& msg) const {
  if (hooks_.emitPrinterChanged) hooks_.emitPrinterChanged(msg);
}

bool disablePortFailed(Config& cfg, const std::vector<std::string>& names, const PortRetryLogFunc& log) {
  bool changed = false;
  for (const auto& name : names) {
    PrinterInfo* p = cfg.FindPrinter(name);
    if (p == nullptr || !p->Enabled) continue;
    p->Enabled = false;
    changed = true;
    if (log) log(kWarn, kModuleRaw, sprintf("打印机「%s」端口被占用，已自动取消共享", name));
  }
  return changed;
}

}  // namespace velora
