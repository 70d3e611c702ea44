// The job queue of queue mode. This first version holds no jobs: intake,
// the worker and the job routes arrive with queue mode.
//
// Thread-safety: all members are safe from any thread.
#pragma once

#include <map>
#include <string>

namespace velora {

class Queue {
 public:
  // Jobs per status word plus "today"; status words without jobs are absent.
  [[nodiscard]] std::map<std::string, int> Stats() const { return {{"today", 0}}; }
  [[nodiscard]] bool HasActive() const { return false; }
};

}  // namespace velora
