// Documents, jobs and status: the RAW document primitive over an open
// printer, the printer's spooler jobs, resuming one, and the status words
// of PRINTER_INFO_2. Each call opens its own printer handle (no defaults
// record, so the spooler grants what the caller may use) and closes it on
// every way out.
#include <utility>

#include "core/util/format.h"
#include "platform/windows/windows_errors.h"
#include "platform/windows/windows_print_system.h"

namespace velora {
namespace {

constexpr const char* kRawDatatype = "RAW";

// The open printer of one RAW document; ClosePrinter when it goes.
class WindowsPrinterHandle final : public PrinterHandle {
 public:
  explicit WindowsPrinterHandle(std::unique_ptr<win32::PrinterConnection> conn) : conn_(std::move(conn)) {}

  Result<uint32_t> startRawDocument(const std::string& documentName) override {
    if (!convertibleToWide(documentName)) return fail(notConvertibleToWide());
    auto job = conn_->startDoc(documentName, kRawDatatype);
    if (!job) return fail(withWindowsCode(job.error()));
    return job;
  }

  Result<size_t> write(std::span<const char> chunk) override {
    auto written = conn_->write(chunk);
    if (!written) return fail(withWindowsCode(written.error()));
    return static_cast<size_t>(*written);
  }

  Status endDocument() override {
    if (auto st = conn_->endDoc(); !st) return fail(withWindowsCode(st.error()));
    return {};
  }

 private:
  std::unique_ptr<win32::PrinterConnection> conn_;
};

SpoolJob toSpoolJob(win32::JobInfo1 job) {
  return {job.jobId, std::move(job.document), std::move(job.datatype), job.status};
}

Error cannotOpen(const Error& cause) { return Error("无法打开打印机").withCause(withWindowsCode(cause)); }

}  // namespace

Result<std::unique_ptr<win32::PrinterConnection>> WindowsPrintSystem::openConnection(
    const std::string& printer, std::optional<uint32_t> access) {
  if (printer.empty() || printer.find(',') != std::string::npos) {
    return fail(Error("打印机名称无效", ErrorKind::NotFound));
  }
  if (!convertibleToWide(printer)) return fail(notConvertibleToWide());
  return w_.spool.openPrinter(printer, access);
}

Result<std::unique_ptr<PrinterHandle>> WindowsPrintSystem::openPrinter(const std::string& printer) {
  auto conn = openConnection(printer, std::nullopt);
  if (!conn) return fail(withWindowsCode(conn.error()));
  return std::make_unique<WindowsPrinterHandle>(std::move(*conn));
}

Result<std::vector<SpoolJob>> WindowsPrintSystem::enumSpoolJobs(const std::string& printer) {
  auto conn = openConnection(printer, std::nullopt);
  if (!conn) return fail(cannotOpen(conn.error()));
  const uint32_t needed = (*conn)->jobs1Size();
  if (needed == 0) return std::vector<SpoolJob>{};
  auto jobs = (*conn)->jobs1(needed);
  if (!jobs) return fail(withWindowsCode(jobs.error()));
  std::vector<SpoolJob> out;
  out.reserve(jobs->size());
  for (auto& job : *jobs) out.push_back(toSpoolJob(std::move(job)));
  return out;
}

Status WindowsPrintSystem::resumeSpoolJob(const std::string& printer, uint32_t jobId) {
  auto conn = openConnection(printer, std::nullopt);
  if (!conn) return fail(cannotOpen(conn.error()));
  if (auto st = (*conn)->setJob(jobId, win32::kJobControlResume); !st) return fail(withWindowsCode(st.error()));
  return {};
}

Result<PrinterStatusRecord> WindowsPrintSystem::printerStatus(const std::string& printer) {
  PrinterInfoRead read = readPrinterInfo2(printer);
  switch (read.stage) {
    case PrinterInfoRead::Stage::Read:
      return PrinterStatusRecord{read.info.status, read.info.attributes, read.info.jobs};
    case PrinterInfoRead::Stage::CannotOpen:
      return fail(cannotOpen(read.error));
    case PrinterInfoRead::Stage::NoRecord:
      // Nothing to decode: the state is unknown, which is no fault.
      return fail("未知", ErrorKind::Unsupported);
    case PrinterInfoRead::Stage::ReadFailed:
      // A record that cannot be read is no fault of the printer either.
      return fail(Error(sprintf("状态读取失败(%s)", read.error.message()), ErrorKind::Unsupported).withCause(read.error));
  }
  return fail("未知", ErrorKind::Unsupported);
}

}  // namespace velora
