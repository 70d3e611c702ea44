// The printer, network and disk monitor. This first version does not poll:
// it reports no printer status and a network that has not been checked yet.
//
// Thread-safety: all members are safe from any thread.
#pragma once

#include <string>

namespace velora {

struct HWStatusView {
  std::string text;
  bool fault = false;
};

class Monitor {
 public:
  void Start() {}
  void Stop() {}
  // False until the first network check.
  [[nodiscard]] bool NetworkOK() const { return false; }
  [[nodiscard]] HWStatusView StatusText(const std::string& localName) const {
    (void)localName;
    return {};
  }
};

}  // namespace velora
