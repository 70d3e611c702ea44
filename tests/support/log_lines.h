// Looking up what the node logged, for tests.
#pragma once

#include <string>
#include <vector>

#include "core/log/logring.h"

namespace velora::testing {

// The ring's records whose message contains text, oldest first.
inline std::vector<LogEntry> logsWith(const LogRing& log, const std::string& text) {
  std::vector<LogEntry> out;
  for (auto& e : log.Entries()) {
    if (e.Msg.find(text) != std::string::npos) out.push_back(e);
  }
  return out;
}

}  // namespace velora::testing
