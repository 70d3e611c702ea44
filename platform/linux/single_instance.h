// One node per program folder on Linux. Two nodes in one folder would write
// the same configuration, job index and logs, so the first start takes an
// advisory lock (flock) on velora.lock in the program folder and holds it
// for the rest of its life. The kernel drops the lock when the process ends,
// however it ends: a killed node leaves nothing that blocks the next start.
// The descriptor is close-on-exec, so no program the node starts keeps it.
//
// The first start also listens on a local socket named after its folder.
// A later start that finds the lock taken connects, sends "show", waits
// briefly for "ok" and ends; the first one shows its window (a headless
// node has nothing to show and ignores the ask).
//
// The socket lives in the abstract namespace (no file to clean up), named
// "velora-<uid>-<hash of the real folder path>"; only the same user (or
// root) is heard.
//
// Thread-safety: FolderLock is a plain value. InstanceListener runs one
// thread of its own for its accept loop; setOnShow is safe from any thread
// and the handler runs on that thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/util/error.h"

namespace velora {

inline constexpr const char* kProgramLockFile = "velora.lock";

// The lock on a program folder, held while the object lives.
class FolderLock {
 public:
  // Takes the lock without waiting. An Error of kind Busy when another
  // process holds it; another Error when the lock file cannot be opened
  // (the caller decides whether to run without it).
  [[nodiscard]] static Result<FolderLock> tryTake(const std::string& programDir);

  FolderLock(FolderLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The socket name of the instance in programDir, without the leading zero
// byte of the abstract namespace.
[[nodiscard]] std::string instanceSocketName(const std::string& programDir);

// The first instance's side: answers later starts until it is destroyed.
class InstanceListener {
 public:
  // Binds the folder's socket name; an Error when it cannot (the name is
  // taken by another process, or no socket can be made).
  [[nodiscard]] static Result<std::unique_ptr<InstanceListener>> listen(const std::string& programDir);
  ~InstanceListener();
  InstanceListener(const InstanceListener&) = delete;
  InstanceListener& operator=(const InstanceListener&) = delete;

  // What a "show" ask does; empty ignores the asks.
  void setOnShow(std::function<void()> show);

 private:
  InstanceListener(int listenFd, int wakeFd);
  void loop();
  void serve(int conn);

  int listenFd_;
  int wakeFd_;
  std::mutex mu_;
  std::function<void()> onShow_;
  std::thread thread_;
};

// A later start's side: asks the instance in programDir to show its window.
// False when no instance answered "ok" within `limit`.
bool askToShow(const std::string& programDir, std::chrono::milliseconds limit);

}  // namespace velora
