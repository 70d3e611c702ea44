// Loopback socket helpers for tests. A socket is an int here on both
// systems (Windows' socket handles are small numbers); close and shut it
// down through these helpers, never through close(), which on Windows is
// the C runtime's and knows no sockets.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <chrono>
#include <random>
#include <string>

namespace velora::testing {

#ifdef _WIN32
// Winsock must be started before the first socket call of the process.
inline const bool kWinsockStarted = [] {
  WSADATA data;
  return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();
inline int newTcpSocket() {
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}
inline void closeSocket(int fd) { ::closesocket(static_cast<SOCKET>(fd)); }
inline int shutdownSend(int fd) { return ::shutdown(static_cast<SOCKET>(fd), SD_SEND); }
inline int shutdownBoth(int fd) { return ::shutdown(static_cast<SOCKET>(fd), SD_BOTH); }
inline void setReceiveTimeout(int fd, std::chrono::milliseconds limit) {
  const DWORD ms = static_cast<DWORD>(limit.count());
  ::setsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}
constexpr int kSendFlags = 0;
#else
inline int newTcpSocket() { return ::socket(AF_INET, SOCK_STREAM, 0); }
inline void closeSocket(int fd) { ::close(fd); }
inline int shutdownSend(int fd) { return ::shutdown(fd, SHUT_WR); }
inline int shutdownBoth(int fd) { return ::shutdown(fd, SHUT_RDWR); }
inline void setReceiveTimeout(int fd, std::chrono::milliseconds limit) {
  timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}
constexpr int kSendFlags = MSG_NOSIGNAL;
#endif

// A TCP socket listening on 0.0.0.0:port (0 = any free port) until destroyed.
class PortHolder {
 public:
  explicit PortHolder(int port = 0) {
    fd_ = newTcpSocket();
#ifndef _WIN32
    // On Windows the option would let a second listener share the port.
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~PortHolder() { release(); }
  void release() {
    if (fd_ >= 0) closeSocket(fd_);
    fd_ = -1;
  }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
};

// A free port with `count` free ports after it (best effort: probed, then
// released). The ports are drawn below the kernel's ephemeral range, so the
// outgoing connections of tests running in parallel never land on them.
inline int freePortRun(int count) {
  static std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 32000 - count - 1);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int base = pick(rng);
    bool all = true;
    for (int p = base; p <= base + count && all; ++p) {
      PortHolder h(p);
      all = h.ok();
    }
    if (all) return base;
  }
  return 0;
}

// A connected loopback client socket (fd), or -1.
inline int connectLoopback(int port) {
  int fd = newTcpSocket();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    closeSocket(fd);
    return -1;
  }
  return fd;
}

inline bool sendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const auto n = ::send(fd, data.data() + done, static_cast<int>(data.size() - done), kSendFlags);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads until the peer closes or `max` bytes arrived.
inline std::string recvAll(int fd, size_t max = 1 << 20) {
  std::string out;
  char buf[4096];
  while (out.size() < max) {
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace velora::testing
