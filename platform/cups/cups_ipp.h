// The few libcups pieces the CUPS backend is built from: a connection of
// its own per operation (so that no call depends on the per-thread default
// connection libcups keeps), IPP requests and their answers as owned
// objects, and errors that carry the server's own status text.
//
// Thread-safety: a Connection belongs to one thread at a time; libcups
// keeps its last error per thread, so errors are read on the thread that
// made the call.
#pragma once

#include <cups/cups.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/error.h"

namespace velora::cupsipp {

// Where the server is: a host[:port] or a Unix socket path; empty means
// the one libcups picks (CUPS_SERVER, client.conf, the local socket).
struct ServerAddress {
  std::string server;
  std::chrono::milliseconds connectLimit{1000};
};

// The text to name the server by in messages.
std::string serverText(const ServerAddress& addr);

class Connection {
 public:
  // Connects within the limit; a server that does not answer gives the
  // error "CUPS 服务未运行（无法连接 …）". `ioTimeout` bounds each wait
  // for the server once connected.
  static Result<Connection> open(const ServerAddress& addr, std::chrono::seconds ioTimeout);

  Connection(Connection&& o) noexcept : http_(o.http_) { o.http_ = nullptr; }
  Connection& operator=(Connection&&) = delete;
  Connection(const Connection&) = delete;
  ~Connection();

  [[nodiscard]] http_t* get() const { return http_; }
  // Closes the socket at once, also in the middle of a request.
  void abort();

 private:
  explicit Connection(http_t* http) : http_(http) {}
  http_t* http_ = nullptr;
};

struct IppFree {
  void operator()(ipp_t* p) const { ippDelete(p); }
};
using IppPtr = std::unique_ptr<ipp_t, IppFree>;

// ipp://localhost/printers/NAME, the printer URI cupsd expects (any host
// name does; libcups itself uses localhost).
std::string printerUri(const std::string& printer);

// A request with the printer-uri and requesting-user-name operation
// attributes every printer operation carries.
IppPtr newPrinterRequest(ipp_op_t op, const std::string& printer);
// Sends the request and returns the answer when its status is a success;
// otherwise the error built by lastError(what).
Result<IppPtr> send(const Connection& c, IppPtr request, std::string_view what);

// The last libcups error of this thread as "what：server text"; kind
// NotFound for a missing printer or job, Permission for a refusal.
Error lastError(std::string_view what);

// Attribute readers; empty, zero or `fallback` when the attribute is absent.
std::string text(ipp_t* ipp, const char* name);
std::vector<std::string> texts(ipp_t* ipp, const char* name);
int integer(ipp_t* ipp, const char* name, int fallback = 0);
bool boolean(ipp_t* ipp, const char* name, bool fallback);

}  // namespace velora::cupsipp
