// A TCP listener on 127.0.0.1 standing in for a printer: every connection
// is one document, kept in the order the connections ended.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velora::testing {

class TcpSink {
 public:
  TcpSink() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 16) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(a.sin_port);
    if (::pipe2(stopPipe_, O_CLOEXEC) != 0) std::abort();
    thread_ = std::thread([this] { loop(); });
  }
  ~TcpSink() {
    (void)!::write(stopPipe_[1], "x", 1);
    thread_.join();
    ::close(listenFd_);
    ::close(stopPipe_[0]);
    ::close(stopPipe_[1]);
  }
  TcpSink(const TcpSink&) = delete;
  TcpSink& operator=(const TcpSink&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string uri() const { return "socket://127.0.0.1:" + std::to_string(port_); }

  // The documents once `n` have arrived, or what arrived within the limit.
  std::vector<std::string> waitFor(size_t n, std::chrono::seconds limit = std::chrono::seconds(90)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return documents_.size() >= n; });
    return documents_;
  }

 private:
  void loop() {
    std::map<int, std::string> open;
    for (;;) {
      std::vector<pollfd> fds = {{stopPipe_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
      for (const auto& [fd, _] : open) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) break;
      if (fds[1].revents != 0) {
        const int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) open[c];
      }
      for (size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        char buf[65536];
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          open[fds[i].fd].append(buf, static_cast<size_t>(n));
          continue;
        }
        {
          std::lock_guard lock(mu_);
          documents_.push_back(std::move(open[fds[i].fd]));
        }
        cv_.notify_all();
        ::close(fds[i].fd);
        open.erase(fds[i].fd);
      }
    }
    for (const auto& [fd, _] : open) ::close(fd);
  }

  int listenFd_ = -1;
  int port_ = 0;
  int stopPipe_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> documents_;
};

}  // namespace velora::testing
