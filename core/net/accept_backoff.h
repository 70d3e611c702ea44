// What an accept loop does when accepting fails. A process out of file
// descriptors (or a system out of buffers or memory) keeps the pending
// connection in the backlog, so accepting again at once fails again at
// once: the loop pauses instead, 10 ms first, doubling up to 1 s, and says
// so once per stretch of failures. Any other failure (a peer that reset
// before it was accepted) is retried at once.
//
// Thread-safety: one AcceptBackoff per accept loop, used on its thread only.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace velora {

// Accept errors that mean the process or the system is out of descriptors,
// buffers or memory (POSIX errno values, or the WSA codes on Windows).
[[nodiscard]] inline bool isResourceShortage(int code) {
#ifdef _WIN32
  return code == 10024 /* WSAEMFILE */ || code == 10055 /* WSAENOBUFS */ || code == 8 /* ERROR_NOT_ENOUGH_MEMORY */;
#else
  return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
#endif
}

class AcceptBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{10};
  static constexpr std::chrono::milliseconds kMost{1000};

  // A shortage: the pause before the next attempt.
  std::chrono::milliseconds failed() {
    const auto d = next_;
    next_ = std::min(next_ * 2, kMost);
    return d;
  }
  // True the first time in a stretch of failures: the moment to log.
  [[nodiscard]] bool shouldLog() {
    if (logged_) return false;
    logged_ = true;
    return true;
  }
  void succeeded() {
    next_ = kFirst;
    logged_ = false;
  }

 private:
  std::chrono::milliseconds next_ = kFirst;
  bool logged_ = false;
};

}  // namespace velora
