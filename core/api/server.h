// The HTTP/1.1 server of the API: one I/O thread reads requests
// asynchronously; each complete request is handled on a task of its own, so a
// handler that blocks (a spooler repair, a diagnostic) never stalls other
// connections.
//
// Connection timeline:
//   accept -> read header (deadline: readHeaderTimeout) -> read body (no
//   deadline) -> handler task -> write answer -> afterSend -> next request
//   on the same connection (keep-alive) or close.
// A header larger than maxHeaderBytes is answered 431 and the connection
// closed. close() closes the listener and every open connection at once and
// waits for running handlers.
//
// Thread-safety: listen/start/close from the owner's thread; port() from any.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "core/api/http.h"
#include "core/util/error.h"

namespace velora {

struct HttpServerOptions {
  std::chrono::milliseconds readHeaderTimeout{std::chrono::seconds(30)};
  size_t maxHeaderBytes = 1 << 20;
};

class HttpServer {
 public:
  HttpServer(HttpHandler handler, HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds a listening socket; the error text is the system's.
  [[nodiscard]] Status listen(const std::string& host, int port);
  // Serves the bound listener on a background thread.
  void start();
  void close();
  [[nodiscard]] int port() const { return port_.load(); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<int> port_{0};
};

// True when a TCP listener can be opened on host:port right now (it is closed
// again at once).
[[nodiscard]] Status probeListen(const std::string& host, int port);

}  // namespace velora
