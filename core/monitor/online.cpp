#include "core/monitor/online.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>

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
    std::lock_guard lock(startMu_);
    if (started_ || loop_.stopped()) return;
    started_ = true;
  }
  refreshOnline();
  loop_.start(period_, period_, [this] { guardedPass(); });
}

void OnlineMonitor::Stop() { loop_.stop(); }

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
  {
    std::lock_guard lock(stateMu_);
    state_ = result;
  }
  if (deps_.publish) deps_.publish(std::move(result));
}

OnlineMap OnlineMonitor::State() const {
  std::lock_guard lock(stateMu_);
  return state_;
}

// A crash ends the loop: the map keeps the last pass's answers.
void OnlineMonitor::guardedPass() {
  try {
    refreshOnline();
  } catch (...) {
    logCrash(sprintf("[在线检测循环] 协程异常已捕获：%v", exceptionText(std::current_exception())));
    loop_.stop();
  }
}

}  // namespace velora
