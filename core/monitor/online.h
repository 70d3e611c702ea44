// The online state of the whitelisted clients: every whitelisted address is
// pinged, up to kMaxParallelPings at a time, every period; the last pass's
// results are kept as one map (address text as written -> answered), which
// the whitelist page reads. Informative only: it never decides who may print.
//
// State: the loop (a PeriodicTask) runs passes until Stop; each pass pings
// through a pool of at most kMaxParallelPings tasks and joins them before it
// publishes. Stop ends the wait between passes at once; a pass in progress
// finishes (at most the ping limit) before Stop returns.
//
// stateMu_ guards state_ (a leaf); each pass replaces the whole map.
//
// Thread-safety: Start and Stop from the owner's thread; refreshOnline and
// State from any thread (passes may overlap; each stores its own whole map).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/log/logring.h"
#include "core/util/tasks.h"

namespace velora {

using OnlineMap = std::map<std::string, bool>;

inline constexpr size_t kMaxParallelPings = 16;

struct OnlineDeps {
  // The whitelisted addresses, in list order (empty ones are skipped).
  std::function<std::vector<std::string>()> addresses;
  // One echo request; true when the address answered.
  std::function<bool(const std::string&)> ping;
  // Optional: receives the whole result of a pass once it is stored.
  std::function<void(OnlineMap)> publish;
  LogRing* log = nullptr;
};

class OnlineMonitor {
 public:
  OnlineMonitor(OnlineDeps deps, std::chrono::milliseconds period);
  ~OnlineMonitor();
  OnlineMonitor(const OnlineMonitor&) = delete;
  OnlineMonitor& operator=(const OnlineMonitor&) = delete;

  // Runs one pass to completion, then starts the loop; once.
  void Start();
  void Stop();
  // One pass: ping every address in parallel, wait for all, store the map.
  void refreshOnline();
  // The last pass's answers by address; empty before the first pass.
  [[nodiscard]] OnlineMap State() const;

 private:
  void guardedPass();
  void logCrash(const std::string& text);

  OnlineDeps deps_;
  std::chrono::milliseconds period_;
  mutable std::mutex stateMu_;
  OnlineMap state_;
  std::mutex startMu_;  // guards started_
  bool started_ = false;
  PeriodicTask loop_;
};

}  // namespace velora
