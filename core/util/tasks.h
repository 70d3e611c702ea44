// A group of background threads that its owner can wait for: each task is a
// thread of its own (handlers that block must not stall each other), and
// wait() joins every task still running, so a stopped service leaves no
// thread behind. Finished threads are joined as new ones start.
//
// Thread-safety: spawn and wait are safe from any thread, except that wait
// must not be called from one of the group's own tasks.
#pragma once

#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace velora {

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

}  // namespace velora
