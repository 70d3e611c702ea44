#include "platform/cups/cups_print_system.h"

#include <cups/cups.h>

#include <utility>

#include "core/util/format.h"

namespace velora {
namespace {

constexpr int kConnectTimeoutMs = 1000;

Error unsupported() { return Error("CUPS 后端暂不支持此操作", ErrorKind::Unsupported); }

std::string serverText() {
  const char* s = cupsServer();
  return s != nullptr ? s : "";
}

bool serverAnswers() {
  int cancel = 0;
  http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, kConnectTimeoutMs,
                              &cancel);
  if (http == nullptr) return false;
  httpClose(http);
  return true;
}

Error notRunning() { return Error(sprintf("CUPS 服务未运行（无法连接 %s）", serverText())); }

// The destinations of one cupsGetDests2 call, freed with the list.
class DestList {
 public:
  DestList() = default;
  DestList(DestList&& o) noexcept : count_(std::exchange(o.count_, 0)), dests_(std::exchange(o.dests_, nullptr)) {}
  DestList& operator=(DestList&&) = delete;
  DestList(const DestList&) = delete;
  ~DestList() { cupsFreeDests(count_, dests_); }

  static Result<DestList> fetch() {
    if (!serverAnswers()) return fail(notRunning());
    DestList d;
    d.count_ = cupsGetDests2(CUPS_HTTP_DEFAULT, &d.dests_);
    // A server without queues answers client-error-not-found.
    const ipp_status_t st = cupsLastError();
    if (d.count_ == 0 && st > IPP_STATUS_OK_EVENTS_COMPLETE && st != IPP_STATUS_ERROR_NOT_FOUND) {
      return fail(Error(sprintf("无法列出 CUPS 打印机：%s", cupsLastErrorString())));
    }
    return d;
  }

  [[nodiscard]] cups_dest_t* begin() const { return dests_; }
  [[nodiscard]] cups_dest_t* end() const { return dests_ + count_; }

  [[nodiscard]] const cups_dest_t* find(const std::string& name) const {
    return cupsGetDest(name.c_str(), nullptr, count_, dests_);
  }

 private:
  int count_ = 0;
  cups_dest_t* dests_ = nullptr;
};

std::string option(const cups_dest_t& d, const char* name) {
  const char* v = cupsGetOption(name, d.num_options, d.options);
  return v != nullptr ? v : "";
}

}  // namespace

Result<std::vector<std::string>> CupsPrintSystem::enumPrinters() {
  auto dests = DestList::fetch();
  if (!dests) return fail(dests.error());
  std::vector<std::string> out;
  for (const cups_dest_t& d : *dests) {
    if (d.instance == nullptr) out.emplace_back(d.name);
  }
  return out;
}

Result<std::vector<LocalPrinterDetail>> CupsPrintSystem::enumPrintersDetail() {
  auto dests = DestList::fetch();
  if (!dests) return fail(dests.error());
  std::vector<LocalPrinterDetail> out;
  for (const cups_dest_t& d : *dests) {
    if (d.instance == nullptr) out.push_back({d.name, option(d, "printer-make-and-model")});
  }
  return out;
}

std::string CupsPrintSystem::printerPort(const std::string& printer) {
  auto dests = DestList::fetch();
  if (!dests) return {};
  const cups_dest_t* d = dests->find(printer);
  return d != nullptr ? option(*d, "device-uri") : std::string();
}

Result<std::string> CupsPrintSystem::defaultPrinter() {
  if (!serverAnswers()) return fail(notRunning());
  const char* name = cupsGetDefault2(CUPS_HTTP_DEFAULT);
  if (name == nullptr || *name == '\0') return fail(Error("CUPS 没有设置默认打印机", ErrorKind::NotFound));
  return std::string(name);
}

Status CupsPrintSystem::setDefaultPrinter(const std::string& printer) {
  (void)printer;
  return fail(unsupported());
}

Result<std::unique_ptr<PrinterHandle>> CupsPrintSystem::openPrinter(const std::string& printer) {
  (void)printer;
  return fail(unsupported());
}

Result<std::vector<SpoolJob>> CupsPrintSystem::enumSpoolJobs(const std::string& printer) {
  (void)printer;
  return fail(unsupported());
}

Status CupsPrintSystem::resumeSpoolJob(const std::string& printer, uint32_t jobId) {
  (void)printer, (void)jobId;
  return fail(unsupported());
}

Result<PrinterStatusRecord> CupsPrintSystem::printerStatus(const std::string& printer) {
  (void)printer;
  return fail(unsupported());
}

bool CupsPrintSystem::spoolerRunning() { return serverAnswers(); }

}  // namespace velora
