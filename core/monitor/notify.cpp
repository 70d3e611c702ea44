#include "core/monitor/notify.h"

namespace velora {

void Event::toJson(JsonWriter& w) const {
  w.beginObject().field("type", Type).field("time", Time);
  if (!Data.empty()) w.field("data", Data);
  w.endObject();
}

Notifier::Notifier(std::chrono::milliseconds debounce, bool enabled, Clock clock)
    : debounce_(debounce), enabled_(enabled), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

void Notifier::SetEnabled(bool on) {
  std::lock_guard lock(mu_);
  enabled_ = on;
}

bool Notifier::Enabled() const {
  std::lock_guard lock(mu_);
  return enabled_;
}

void Notifier::Subscribe(Subscriber fn) {
  std::lock_guard lock(mu_);
  subs_.push_back(std::move(fn));
}

void Notifier::Emit(const std::string& type, const EventData& data) {
  bool on = false;
  {
    std::lock_guard lock(mu_);
    on = enabled_;
  }
  if (!on && type != "log") return;
  publish(Event{type, localDateTime(clock_()), data});
}

void Notifier::FaultOccurred(const std::string& key, EventData data) {
  std::string at;
  {
    std::lock_guard lock(mu_);
    if (!enabled_) return;
    const SysTime now = clock_();
    const auto first = pending_.try_emplace(key, now).first->second;
    if (auto it = emitted_.find(key); it != emitted_.end() && it->second) return;
    if (now - first < debounce_) return;
    emitted_[key] = true;
    at = localDateTime(now);
  }
  data["key"] = key;
  publish(Event{"printer_fault", at, std::move(data)});
}

void Notifier::FaultCleared(const std::string& key, EventData data) {
  bool announced = false;
  bool on = false;
  {
    std::lock_guard lock(mu_);
    pending_.erase(key);
    if (auto it = emitted_.find(key); it != emitted_.end()) {
      announced = it->second;
      emitted_.erase(it);
    }
    on = enabled_;
  }
  if (!on || !announced) return;
  data["key"] = key;
  publish(Event{"printer_recovered", localDateTime(clock_()), std::move(data)});
}

void Notifier::publish(const Event& e) {
  std::vector<Subscriber> subs;
  {
    std::lock_guard lock(mu_);
    subs = subs_;
  }
  for (const auto& fn : subs) fn(e);
}

}  // namespace velora
