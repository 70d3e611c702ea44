// A connected TCP socket read with blocking calls on a thread of its own,
// the way a RAW connection is read: each read waits at most an idle
// deadline for data. On POSIX the descriptor is taken out of the Asio
// reactor at once, so the I/O thread is not woken for every chunk that
// arrives; on Windows the socket stays with Asio and is read through its
// handle.
//
// Thread-safety: read on the owner's thread only; shutdown and close from
// any thread (guarded by mu_, so a shutdown never hits a closed handle).
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "core/util/reader.h"

namespace velora {

// An address as text; an IPv4 address mapped into IPv6 is written as IPv4.
[[nodiscard]] std::string addressText(const boost::asio::ip::address& a);
// "ip:port", "[ip6]:port".
[[nodiscard]] std::string endpointText(const boost::asio::ip::tcp::endpoint& ep);

class BlockingSocket {
 public:
  explicit BlockingSocket(boost::asio::ip::tcp::socket socket);
  ~BlockingSocket() { close(); }
  BlockingSocket(const BlockingSocket&) = delete;
  BlockingSocket& operator=(const BlockingSocket&) = delete;

  [[nodiscard]] const boost::asio::ip::tcp::endpoint& remote() const { return remote_; }
  [[nodiscard]] const boost::asio::ip::tcp::endpoint& local() const { return local_; }
  // False when the peer's address could not be read (it reset at once).
  [[nodiscard]] bool peerKnown() const { return peerKnown_; }
  // "<local>-><remote>", as the error texts name the connection.
  [[nodiscard]] const std::string& pairText() const { return pair_; }

  // Waits at most `idle` for data and reads what has arrived. The errors
  // read as the system's socket errors do: "read tcp <local>-><remote>:
  // i/o timeout" (kind Timeout) or the system's text with its code.
  [[nodiscard]] ReadResult read(std::span<char> buffer, std::chrono::milliseconds idle);
  // Shuts both directions down: a read waiting on another thread returns
  // (as the end of the stream; on Windows within a tenth of a second).
  void shutdown();
  void close();

 private:
  // The system's handle (a descriptor, a SOCKET) held as a plain integer.
  using Handle = std::intptr_t;
  static constexpr Handle kNone = -1;

  std::mutex mu_;
  std::atomic<bool> shut_{false};
  std::optional<boost::asio::ip::tcp::socket> socket_;
  Handle handle_ = kNone;
  boost::asio::ip::tcp::endpoint remote_;
  boost::asio::ip::tcp::endpoint local_;
  bool peerKnown_ = false;
  std::string pair_;  // "<local>-><remote>", for error texts
};

}  // namespace velora
