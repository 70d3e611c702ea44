#include "core/util/tasks.h"

namespace velora {

void StopSignal::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool StopSignal::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

bool StopSignal::sleepFor(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [this] { return stopped_; });
}

void PeriodicTask::start(std::chrono::milliseconds first, Pause pause, std::function<void()> pass) {
  std::lock_guard lock(mu_);
  if (started_ || signal_.stopped()) return;
  started_ = true;
  thread_ = std::thread([this, first, pause = std::move(pause), pass = std::move(pass)] {
    if (!signal_.sleepFor(first)) return;
    for (;;) {
      pass();
      if (!signal_.sleepFor(pause())) return;
    }
  });
}

void PeriodicTask::stop() {
  signal_.stop();
  std::thread t;
  {
    std::lock_guard lock(mu_);
    started_ = true;  // a stopped task never starts
    if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) return;
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
}

void TaskGroup::reapLocked(std::vector<std::thread>& out) {
  for (auto it : finished_) {
    out.push_back(std::move(*it));
    threads_.erase(it);
  }
  finished_.clear();
}

void TaskGroup::spawn(std::function<void()> fn) {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    reapLocked(done);
    threads_.emplace_back();
    auto self = std::prev(threads_.end());
    // The thread is started under the lock so that `self` is assigned before
    // the task can report itself finished.
    *self = std::thread([this, self, fn = std::move(fn)] {
      try {
        fn();
      } catch (...) {
        // Tasks catch and log their own failures; this only keeps a stray
        // exception from ending the process.
      }
      std::lock_guard inner(mu_);
      finished_.push_back(self);
    });
  }
  for (auto& t : done) t.join();
}

void TaskGroup::wait() {
  for (;;) {
    std::vector<std::thread> all;
    {
      std::lock_guard lock(mu_);
      reapLocked(all);
      for (auto& t : threads_) {
        if (t.joinable()) all.push_back(std::move(t));
      }
    }
    if (all.empty()) return;
    for (auto& t : all) t.join();
    std::lock_guard lock(mu_);
    // Moved-from entries of threads that had not finished when we took them
    // are dropped here; their finish records point at entries we erase now.
    finished_.clear();
    threads_.remove_if([](const std::thread& t) { return !t.joinable(); });
  }
}

size_t TaskGroup::running() const {
  std::lock_guard lock(mu_);
  return threads_.size() - finished_.size();
}

}  // namespace velora
