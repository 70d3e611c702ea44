// Keeps a line that any outsider can trigger from flooding the log: per key
// (a client address) one line passes per window; the events in between are
// counted and reported with the next line that passes.
//
// State: key -> (time of its last line, events counted since). At most
// maxKeys keys are remembered; keys whose window has ended are forgotten
// first, and when every remembered key is still inside its window a new
// key's events all pass.
//
// Thread-safety: all members are safe from any thread (mu_ guards the map).
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace velora {

class RepeatLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RepeatLimiter(std::chrono::milliseconds window = std::chrono::minutes(1), size_t maxKeys = 4096)
      : window_(window), maxKeys_(maxKeys) {}

  // 0: the event is only counted. Otherwise a line is due and the value is
  // the number of events it stands for: this one and those counted since
  // the key's previous line.
  [[nodiscard]] int note(const std::string& key, Clock::time_point now = Clock::now()) {
    std::lock_guard lock(mu_);
    auto it = seen_.find(key);
    if (it != seen_.end() && now - it->second.lastLine < window_) {
      ++it->second.counted;
      return 0;
    }
    if (it != seen_.end()) {
      const int n = it->second.counted + 1;
      it->second = {now, 0};
      return n;
    }
    if (seen_.size() >= maxKeys_) {
      std::erase_if(seen_, [&](const auto& kv) { return now - kv.second.lastLine >= window_; });
      if (seen_.size() >= maxKeys_) return 1;
    }
    seen_.emplace(key, Seen{now, 0});
    return 1;
  }

 private:
  struct Seen {
    Clock::time_point lastLine;
    int counted = 0;
  };
  std::chrono::milliseconds window_;
  size_t maxKeys_;
  std::mutex mu_;
  std::map<std::string, Seen> seen_;
};

}  // namespace velora
