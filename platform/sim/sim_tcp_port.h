// The sending side of a Standard TCP/IP port in RAW mode, as the simulated
// spooler uses it: one connection per document, the document's bytes as
// they come, a half-close at its end. Blocking, with a time limit on the
// connect and on each send, so a peer that is away or stops reading fails
// the document instead of holding it forever.
//
//   connect     resolve (IP literals directly) and connect within the limit;
//               the system resolver itself cannot be cut short, so a host
//               name whose lookup hangs holds connect until it answers
//   send        each chunk whole within the limit, or an error
//   finish      shut the sending side down and close: the peer reads the end
//   abort       close with a reset: the peer sees the document cut off,
//               not a shorter complete one (also what destruction does
//               before finish)
//
// Thread-safety: distinct objects: safe; one object belongs to one task.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>

#include "core/util/error.h"

namespace velora::sim {

inline constexpr std::chrono::seconds kPortConnectLimit{10};
inline constexpr std::chrono::seconds kPortSendLimit{60};

class TcpPortConnection {
 public:
  // `target` names host and port in texts ("127.0.0.1:9100").
  [[nodiscard]] static Result<std::unique_ptr<TcpPortConnection>> connect(const std::string& host, int port,
                                                                          const std::string& target,
                                                                          std::chrono::milliseconds limit);
  ~TcpPortConnection();
  TcpPortConnection(const TcpPortConnection&) = delete;
  TcpPortConnection& operator=(const TcpPortConnection&) = delete;

  [[nodiscard]] Status send(std::span<const char> data, std::chrono::milliseconds limit);
  [[nodiscard]] Status finish();
  void abort();

  struct State;

 private:
  explicit TcpPortConnection(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace velora::sim
