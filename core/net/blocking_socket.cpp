#include "core/net/blocking_socket.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace velora {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
#ifdef _WIN32
using RawFd = SOCKET;
#else
using RawFd = int;
#endif
}  // namespace

std::string addressText(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

std::string endpointText(const tcp::endpoint& ep) {
  const std::string host = addressText(ep.address());
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(ep.port());
}

BlockingSocket::BlockingSocket(tcp::socket s) {
  boost::system::error_code ec;
  remote_ = s.remote_endpoint(ec);
  peerKnown_ = !ec;
  local_ = s.local_endpoint(ec);
  pair_ = endpointText(local_) + "->" + endpointText(remote_);
#ifndef _WIN32
  const RawFd released = s.release(ec);
  if (!ec) {
    handle_ = released;
    return;
  }
#endif
  socket_.emplace(std::move(s));
  handle_ = static_cast<Handle>(static_cast<RawFd>(socket_->native_handle()));
}

ReadResult BlockingSocket::read(std::span<char> buffer, std::chrono::milliseconds idle) {
  ReadResult r;
  const auto fd = static_cast<RawFd>(handle_);
#ifdef _WIN32
  // Windows' shutdown (and closesocket) wakes no WSAPoll waiting on another
  // thread: the wait is cut into slices, and a shutdown ends it at the next.
  constexpr std::chrono::milliseconds kSlice(100);
  WSAPOLLFD p{};
  p.fd = fd;
  p.events = POLLRDNORM;
  int ready = 0;
  for (auto left = idle;;) {
    if (shut_.load()) {
      r.eof = true;
      return r;
    }
    const auto slice = std::min(left, kSlice);
    ready = WSAPoll(&p, 1, static_cast<int>(slice.count()));
    left -= slice;
    if (ready != 0 || left <= std::chrono::milliseconds::zero()) break;
  }
#else
  pollfd p{};
  p.fd = fd;
  p.events = POLLIN;
  int ready;
  do {
    ready = ::poll(&p, 1, static_cast<int>(idle.count()));
  } while (ready < 0 && errno == EINTR);
#endif
  if (ready == 0) {
    r.error = Error("read tcp " + pair_ + ": i/o timeout", ErrorKind::Timeout);
    return r;
  }
#ifdef _WIN32
  const int n = ::recv(fd, buffer.data(), static_cast<int>(buffer.size()), 0);
  const int err = n < 0 ? WSAGetLastError() : 0;
#else
  ssize_t n;
  do {
    n = ::recv(fd, buffer.data(), buffer.size(), 0);
  } while (n < 0 && errno == EINTR);
  const int err = n < 0 ? errno : 0;
#endif
  if (n > 0) {
    r.n = static_cast<size_t>(n);
  } else if (n == 0) {
    r.eof = true;
  } else {
    r.error = Error("read tcp " + pair_ + ": " + std::system_category().message(err), ErrorKind::Other, err);
  }
  return r;
}

void BlockingSocket::shutdown() {
  std::lock_guard lock(mu_);
  shut_ = true;
  if (handle_ == kNone) return;
#ifdef _WIN32
  ::shutdown(static_cast<RawFd>(handle_), SD_BOTH);
#else
  ::shutdown(static_cast<RawFd>(handle_), SHUT_RDWR);
#endif
}

void BlockingSocket::close() {
  std::lock_guard lock(mu_);
  boost::system::error_code ignored;
  if (socket_) {
    socket_->shutdown(tcp::socket::shutdown_both, ignored);
    socket_->close(ignored);
    socket_.reset();
#ifndef _WIN32
  } else if (handle_ != kNone) {
    ::shutdown(static_cast<RawFd>(handle_), SHUT_RDWR);
    ::close(static_cast<RawFd>(handle_));
#endif
  }
  handle_ = kNone;
}

}  // namespace velora
