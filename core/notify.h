// The event notifier. This first version records the switch and the
// subscription point; events and the fault debounce arrive with monitoring.
//
// Thread-safety: all members are safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <string>

namespace velora {

class Notifier {
 public:
  Notifier(std::chrono::milliseconds debounce, bool enabled) : debounce_(debounce), enabled_(enabled) {}
  void SetEnabled(bool on) { enabled_ = on; }
  [[nodiscard]] bool Enabled() const { return enabled_; }
  void Emit(const std::string& type, const std::map<std::string, std::string>& data) {
    (void)type, (void)data;
  }

 private:
  std::chrono::milliseconds debounce_;
  std::atomic<bool> enabled_;
};

}  // namespace velora
