// The per-printer RAW listeners. This first version opens none: listeners,
// admission and printing arrive with RAW intake.
//
// Thread-safety: all members are safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace velora {

class RawServer {
 public:
  [[nodiscard]] std::vector<int> Ports() const { return {}; }
  [[nodiscard]] int ClientCount(std::chrono::seconds window) const {
    (void)window;
    return 0;
  }
  void StopAll() {}
};

}  // namespace velora
