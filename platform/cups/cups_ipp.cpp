#include "platform/cups/cups_ipp.h"

#include "core/util/format.h"
#include "core/util/strings.h"

namespace velora::cupsipp {
namespace {

struct HostPort {
  std::string host;
  int port = 0;
};

// "host", "host:631", "[::1]:631" or a socket path.
HostPort splitServer(const std::string& server) {
  if (server.empty()) return {cupsServer(), ippPort()};
  if (server.front() == '/') return {server, ippPort()};
  const size_t colon = server.rfind(':');
  const size_t bracket = server.rfind(']');
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    if (const auto port = parseInt(std::string_view(server).substr(colon + 1)); port && *port > 0 && *port < 65536) {
      std::string host = server.substr(0, colon);
      if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
      return {host, static_cast<int>(*port)};
    }
  }
  return {server, ippPort()};
}

// httpSetTimeout callback: stop waiting once the limit has passed.
int giveUp(http_t*, void*) { return 0; }

ErrorKind kindOf(ipp_status_t st) {
  switch (st) {
    case IPP_STATUS_ERROR_NOT_FOUND: return ErrorKind::NotFound;
    case IPP_STATUS_ERROR_FORBIDDEN:
    case IPP_STATUS_ERROR_NOT_AUTHENTICATED:
    case IPP_STATUS_ERROR_NOT_AUTHORIZED:
    case IPP_STATUS_ERROR_CUPS_AUTHENTICATION_CANCELED: return ErrorKind::Permission;
    case IPP_STATUS_ERROR_BUSY: return ErrorKind::Busy;
    default: return ErrorKind::Other;
  }
}

}  // namespace

std::string serverText(const ServerAddress& addr) {
  if (!addr.server.empty()) return addr.server;
  const char* s = cupsServer();
  return s != nullptr ? s : "";
}

Result<Connection> Connection::open(const ServerAddress& addr, std::chrono::seconds ioTimeout) {
  const HostPort hp = splitServer(addr.server);
  http_t* http = httpConnect2(hp.host.c_str(), hp.port, nullptr, AF_UNSPEC, cupsEncryption(), 1,
                              static_cast<int>(addr.connectLimit.count()), nullptr);
  if (http == nullptr) return fail(Error(sprintf("CUPS 服务未运行（无法连接 %s）", serverText(addr))));
  httpSetTimeout(http, static_cast<double>(ioTimeout.count()), giveUp, nullptr);
  return Connection(http);
}

Connection::~Connection() {
  if (http_ != nullptr) httpClose(http_);
}

void Connection::abort() {
  if (http_ == nullptr) return;
  httpShutdown(http_);
  httpClose(http_);
  http_ = nullptr;
}

std::string printerUri(const std::string& printer) {
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0, "/printers/%s",
                   printer.c_str());
  return uri;
}

IppPtr newPrinterRequest(ipp_op_t op, const std::string& printer) {
  IppPtr req(ippNewRequest(op));
  ippAddString(req.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printerUri(printer).c_str());
  ippAddString(req.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  return req;
}

Result<IppPtr> send(const Connection& c, IppPtr request, std::string_view what) {
  // cupsDoRequest takes the request and frees it.
  IppPtr answer(cupsDoRequest(c.get(), request.release(), "/"));
  if (answer == nullptr || cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE) return fail(lastError(what));
  return answer;
}

Error lastError(std::string_view what) {
  const ipp_status_t st = cupsLastError();
  const char* text = cupsLastErrorString();
  std::string detail = text != nullptr && *text != '\0' ? text : ippErrorString(st);
  std::string message = what.empty() ? detail : sprintf("%s：%s", what, detail);
  return Error(std::move(message), kindOf(st), static_cast<int>(st));
}

std::string text(ipp_t* ipp, const char* name) {
  ipp_attribute_t* a = ippFindAttribute(ipp, name, IPP_TAG_ZERO);
  const char* v = a != nullptr ? ippGetString(a, 0, nullptr) : nullptr;
  return v != nullptr ? v : "";
}

std::vector<std::string> texts(ipp_t* ipp, const char* name) {
  std::vector<std::string> out;
  ipp_attribute_t* a = ippFindAttribute(ipp, name, IPP_TAG_ZERO);
  for (int i = 0; a != nullptr && i < ippGetCount(a); ++i) {
    if (const char* v = ippGetString(a, i, nullptr)) out.emplace_back(v);
  }
  return out;
}

int integer(ipp_t* ipp, const char* name, int fallback) {
  ipp_attribute_t* a = ippFindAttribute(ipp, name, IPP_TAG_ZERO);
  if (a == nullptr) return fallback;
  const ipp_tag_t tag = ippGetValueTag(a);
  return tag == IPP_TAG_INTEGER || tag == IPP_TAG_ENUM ? ippGetInteger(a, 0) : fallback;
}

bool boolean(ipp_t* ipp, const char* name, bool fallback) {
  ipp_attribute_t* a = ippFindAttribute(ipp, name, IPP_TAG_BOOLEAN);
  return a != nullptr ? ippGetBoolean(a, 0) != 0 : fallback;
}

}  // namespace velora::cupsipp
