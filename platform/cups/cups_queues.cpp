#include "platform/cups/cups_queues.h"

#include <algorithm>
#include <utility>

#include "core/util/format.h"
#include "core/util/strings.h"

namespace velora {
namespace {

using cupsipp::Connection;

constexpr std::chrono::seconds kRequestTimeout{30};

std::string option(const cups_dest_t& d, const char* name) {
  const char* v = cupsGetOption(name, d.num_options, d.options);
  return v != nullptr ? v : "";
}

// A server on another machine makes every one of its queues a printer
// reached through another machine.
bool serverIsRemote(const std::string& server) {
  if (server.empty() || server.front() == '/') return false;
  std::string host = server;
  if (host.front() == '[') {
    host = host.substr(1, host.find(']') == std::string::npos ? std::string::npos : host.find(']') - 1);
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    host = host.substr(0, host.find(':'));
  }
  return !isThisMachineHost(host, localHostNames());
}

}  // namespace

Result<std::vector<CupsQueue>> listCupsQueues(const cupsipp::ServerAddress& addr) {
  auto c = Connection::open(addr, kRequestTimeout);
  if (!c) return fail(c.error());
  cups_dest_t* dests = nullptr;
  const int count = cupsGetDests2(c->get(), &dests);
  // A server without queues answers client-error-not-found.
  const ipp_status_t st = cupsLastError();
  if (count == 0 && st > IPP_STATUS_OK_EVENTS_COMPLETE && st != IPP_STATUS_ERROR_NOT_FOUND) {
    return fail(cupsipp::lastError("无法列出 CUPS 打印机"));
  }
  const bool remoteServer = serverIsRemote(cupsipp::serverText(addr));
  std::vector<CupsQueue> out;
  for (int i = 0; i < count; ++i) {
    const cups_dest_t& d = dests[i];
    if (d.instance != nullptr) continue;
    CupsQueue q;
    q.facts.name = d.name;
    q.facts.deviceUri = option(d, "device-uri");
    q.facts.printerUri = option(d, "printer-uri-supported");
    const auto type = parseInt(option(d, "printer-type")).value_or(0);
    q.facts.remote = remoteServer || (type & (CUPS_PRINTER_REMOTE | CUPS_PRINTER_DISCOVERED)) != 0;
    q.model = option(d, "printer-make-and-model");
    out.push_back(std::move(q));
  }
  cupsFreeDests(count, dests);
  return out;
}

Result<CupsQueue> findCupsQueue(const cupsipp::ServerAddress& addr, const std::string& printer) {
  auto queues = listCupsQueues(addr);
  if (!queues) return fail(queues.error());
  for (auto& q : *queues) {
    if (equalFold(q.facts.name, printer)) return std::move(q);
  }
  return fail(Error(sprintf("CUPS 没有打印机 %q", printer), ErrorKind::NotFound));
}

}  // namespace velora
