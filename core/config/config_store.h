// The live configuration of the running node and the configuration lock.
// Every read-modify-save goes through update (or locked, for the few
// changes whose save comes later or depends on what they found); readers
// take a copy with get, or one field with read, and never hold the lock
// while they work with it. Lock order: configuration -> Sharing's rawMu ->
// RawServer's own lock. Nothing that takes the configuration lock may be
// called from inside update or locked.
//
// Thread-safety: all members are safe from any thread.
#pragma once

#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "core/config/config.h"
#include "core/util/error.h"

namespace velora {

class ConfigStore {
 public:
  ConfigStore(std::string path, Config cfg) : path_(std::move(path)), cfg_(std::move(cfg)) {}
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  // The full path of config.json.
  [[nodiscard]] const std::string& path() const { return path_; }

  // A copy, taken under the lock.
  [[nodiscard]] Config get() const {
    std::lock_guard lock(mu_);
    return cfg_;
  }
  // f(const Config&) under the lock: a field or two without copying the rest.
  template <class F>
  decltype(auto) read(F&& f) const {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(std::as_const(cfg_));
  }

  // Changes and saves under the lock. fn(Config&) returns void or Status;
  // an error it returns is handed back and nothing is saved (fn checks
  // before it changes anything); otherwise the configuration is saved and
  // the save's outcome is the answer.
  template <class F>
  [[nodiscard]] Status update(F&& fn) {
    std::lock_guard lock(mu_);
    if constexpr (std::is_void_v<std::invoke_result_t<F&, Config&>>) {
      fn(cfg_);
    } else {
      if (Status st = fn(cfg_); !st) return st;
    }
    return cfg_.Save(path_);
  }

  // fn(Config&) under the lock with no save of its own; fn calls saveLocked
  // where its change has to reach the file.
  template <class F>
  decltype(auto) locked(F&& fn) {
    std::lock_guard lock(mu_);
    return std::forward<F>(fn)(cfg_);
  }
  // Saves the configuration handed to fn by locked (the lock is held).
  [[nodiscard]] Status saveLocked(Config& c) const { return c.Save(path_); }

 private:
  mutable std::mutex mu_;
  const std::string path_;
  Config cfg_;
};

}  // namespace velora
