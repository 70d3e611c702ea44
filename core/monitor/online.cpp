#include "core/monitor/online.h"

#include <algorithm>
#include <atomic>
#include <exception>

#include "core/util/format.h"

namespace velora {
namespace {

constexpr const char* kGuardModule = "守护";

}  // namespace

OnlineMonitor::OnlineMonitor(OnlineDeps deps, std::chrono::milliseconds period)
    : deps_(std::move(deps)), period_(period) {}

OnlineMonitor::~OnlineMonitor() { Stop(); }

void OnlineMonitor::Start() {
  {
    std::lock_guard lock(stopMu_);
    if (thread_.joinable() || stop_) return;
  }
  refreshOnline();
  std::lock_guard lock(stopMu_);
  if (stop_) return;
  thread_ = std::thread([this] { loop(); });
}

void OnlineMonitor::Stop() {
  {
    std::lock_guard lock(stopMu_);
    stop_ = true;
  }
  stopCv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void OnlineMonitor::logCrash(const std::string& text) {
  if (deps_.log != nullptr) deps_.log->Error(kGuardModule, text);
}

void OnlineMonitor::refreshOnline() {
  std::vector<std::string> addresses;
  for (auto& ip : deps_.addresses()) {
    if (!ip.empty()) addresses.push_back(std::move(ip));
  }
  OnlineMap result;
  std::mutex resultMu;
  std::atomic<size_t> next{0};
  // A bounded pool: a long list takes longer, never more threads or ping
  // processes than kMaxParallelPings at once.
  const auto worker = [&] {
    for (size_t i = next++; i < addresses.size(); i = next++) {
      const std::string& ip = addresses[i];
      try {
        const bool up = deps_.ping(ip);
        std::lock_guard lock(resultMu);
        result[ip] = up;
      } catch (...) {
        // That address keeps no entry and so reads as offline.
        logCrash(sprintf("[在线探测 %s] 协程异常已捕获：%v", ip, exceptionText(std::current_exception())));
      }
    }
  };
  std::vector<std::thread> pool;
  const size_t workers = std::min(addresses.size(), kMaxParallelPings);
  pool.reserve(workers);
  for (size_t i = 0; i < workers; ++i) pool.emplace_back(worker);
  for (auto& t : pool) t.join();
  deps_.publish(std::move(result));
}

void OnlineMonitor::loop() {
  try {
    for (;;) {
      {
        std::unique_lock lock(stopMu_);
        if (stopCv_.wait_for(lock, period_, [this] { return stop_; })) return;
      }
      refreshOnline();
    }
  } catch (...) {
    logCrash(sprintf("[在线检测循环] 协程异常已捕获：%v", exceptionText(std::current_exception())));
  }
}

}  // namespace velora
