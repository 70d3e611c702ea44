// The event notifier: a small publish-subscribe hub for the notices the
// person at this PC should see (printer faults and recoveries, network and
// disk changes, printer list changes).
//
// State per fault key: no entry -> pending (first report of the episode
// recorded) -> announced (emitted) -> cleared (both entries removed).
// FaultOccurred moves a key forward, FaultCleared ends the episode. While
// notifications are off nothing new is recorded, clearing still clears.
//
// Locks: mu_ guards the subscribers, the two fault maps and the switch. It
// is a leaf and is never held while subscribers run, so a subscriber may
// emit again.
//
// Thread-safety: all members are safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/util/json_writer.h"
#include "core/util/timefmt.h"

namespace velora {

using EventData = std::map<std::string, std::string>;

struct Event {
  std::string Type;
  std::string Time;  // YYYY-MM-DD HH:MM:SS, local
  EventData Data;    // "msg" is the text shown to the user

  void toJson(JsonWriter& w) const;
};

class Notifier {
 public:
  using Subscriber = std::function<void(const Event&)>;
  using Clock = std::function<SysTime()>;

  // `clock` defaults to the system clock; tests drive the debounce with their own.
  Notifier(std::chrono::milliseconds debounce, bool enabled, Clock clock = {});

  void SetEnabled(bool on);
  [[nodiscard]] bool Enabled() const;
  // Subscribers are called in subscription order, on the publishing thread.
  void Subscribe(Subscriber fn);

  // An ordinary event; dropped while notifications are off (except "log").
  void Emit(const std::string& type, const EventData& data);
  // The thing named by key is faulty now; reported on every poll while it lasts.
  // Announced once per episode, by the first report at least `debounce`
  // after the episode's first report.
  void FaultOccurred(const std::string& key, EventData data);
  // The thing named by key is no longer faulty; announced only when its
  // fault had been announced.
  void FaultCleared(const std::string& key, EventData data);

 private:
  void publish(const Event& e);

  mutable std::mutex mu_;
  std::vector<Subscriber> subs_;
  std::chrono::milliseconds debounce_;
  std::map<std::string, SysTime> pending_;
  std::map<std::string, bool> emitted_;
  bool enabled_;
  Clock clock_;
};

}  // namespace velora
