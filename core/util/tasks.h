// The background work of the node's services, in three pieces:
//
//   StopSignal    the stop-aware wait: a flag set once by the owner's stop,
//                 which ends every wait on it at once, now and later.
//   PeriodicTask  one thread that pauses and runs a pass, over and over,
//                 until stopped (the monitor poll, the online probes, log
//                 and job retention); built on a StopSignal.
//   TaskGroup     threads started on demand (handlers, probes, the port
//                 retry) that the owner waits for, so a stopped service
//                 leaves no thread behind.
//   BackgroundTasks  a TaskGroup and a StopSignal together: work that
//                 waits inside (the start-up scan, probes of other nodes)
//                 and ends at the owner's stop.
//
// Thread-safety: every member is safe from any thread, except that
// TaskGroup::wait must not be called from one of the group's own tasks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace velora {

class StopSignal {
 public:
  void stop();
  [[nodiscard]] bool stopped() const;
  // Waits up to d; false when the stop came first (or had come already).
  [[nodiscard]] bool sleepFor(std::chrono::milliseconds d);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// States: idle -> running (start) -> stopped (stop; final: a later start
// does nothing). A pass in progress always finishes; stop waits for it.
class PeriodicTask {
 public:
  // The pause before the next pass, asked anew each time (a setting may
  // have changed it).
  using Pause = std::function<std::chrono::milliseconds()>;

  PeriodicTask() = default;
  ~PeriodicTask() { stop(); }
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

  // Starts the thread: it waits `first`, runs `pass`, then waits pause()
  // before each further pass. Only the first call starts anything.
  void start(std::chrono::milliseconds first, Pause pause, std::function<void()> pass);
  void start(std::chrono::milliseconds first, std::chrono::milliseconds period, std::function<void()> pass) {
    start(first, [period] { return period; }, std::move(pass));
  }
  // Ends a pause at once and joins the thread (not when called from a pass,
  // which then simply gets no successor).
  void stop();
  // For a pass: a wait inside it that ends when the task is stopped; false then.
  [[nodiscard]] bool sleepFor(std::chrono::milliseconds d) { return signal_.sleepFor(d); }
  [[nodiscard]] bool stopped() const { return signal_.stopped(); }

 private:
  StopSignal signal_;
  std::mutex mu_;  // guards thread_ and started_
  bool started_ = false;
  std::thread thread_;
};

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void spawn(std::function<void()> fn);
  void wait();
  [[nodiscard]] size_t running() const;

 private:
  void reapLocked(std::vector<std::thread>& out);

  mutable std::mutex mu_;
  std::list<std::thread> threads_;
  std::vector<std::list<std::thread>::iterator> finished_;
};

class BackgroundTasks {
 public:
  // Does nothing once stopped.
  void spawn(std::function<void()> fn) {
    if (!signal_.stopped()) tasks_.spawn(std::move(fn));
  }
  // A pause inside a task; false when the stop came first.
  [[nodiscard]] bool sleepFor(std::chrono::milliseconds d) { return signal_.sleepFor(d); }
  // Ends every pause at once; no new task starts.
  void stop() { signal_.stop(); }
  // Joins the tasks still running (after stop, so they end).
  void wait() { tasks_.wait(); }

 private:
  StopSignal signal_;
  TaskGroup tasks_;
};

}  // namespace velora
