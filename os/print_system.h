// What the node needs of a print system, in the node's own terms. One
// implementation per backend: platform/cups (Linux), platform/windows
// (winspool and friends behind Win32 facades), platform/sim (sim.json).
//
// Thread-safety: implementations are safe to call from any thread; a
// PrinterHandle belongs to the one task that opened it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/util/error.h"

namespace velora {

// A local printer with its driver (model) name.
struct LocalPrinterDetail {
  std::string name;
  std::string model;
};

// One spooler job of a printer (the fields of JOB_INFO_1 the node reads).
struct SpoolJob {
  uint32_t id = 0;
  std::string document;
  std::string datatype;
  uint32_t status = 0;
};

// Raw status record of a printer (PRINTER_INFO_2 status and attribute bits).
struct PrinterStatusRecord {
  uint32_t status = 0;
  uint32_t attributes = 0;
  uint32_t jobs = 0;
};

// An opened printer: the RAW document primitive. Closing happens when the
// handle is destroyed.
class PrinterHandle {
 public:
  virtual ~PrinterHandle() = default;
  // Begins a document with the data type "RAW"; returns the spooler job id.
  [[nodiscard]] virtual Result<uint32_t> startRawDocument(const std::string& documentName) = 0;
  // Writes one chunk; returns the byte count the spooler reports written.
  [[nodiscard]] virtual Result<size_t> write(std::span<const char> chunk) = 0;
  [[nodiscard]] virtual Status endDocument() = 0;
};

class PrintSystem {
 public:
  virtual ~PrintSystem() = default;

  // "cups", "windows" or "sim".
  [[nodiscard]] virtual std::string backendName() const = 0;

  // Printers of this PC, in the order the system lists them.
  [[nodiscard]] virtual Result<std::vector<std::string>> enumPrinters() = 0;
  [[nodiscard]] virtual Result<std::vector<LocalPrinterDetail>> enumPrintersDetail() = 0;
  // The port name of a printer; empty when it cannot be read.
  [[nodiscard]] virtual std::string printerPort(const std::string& printer) = 0;
  [[nodiscard]] virtual Result<std::string> defaultPrinter() = 0;
  [[nodiscard]] virtual Status setDefaultPrinter(const std::string& printer) = 0;

  [[nodiscard]] virtual Result<std::unique_ptr<PrinterHandle>> openPrinter(const std::string& printer) = 0;
  [[nodiscard]] virtual Result<std::vector<SpoolJob>> enumSpoolJobs(const std::string& printer) = 0;
  [[nodiscard]] virtual Status resumeSpoolJob(const std::string& printer, uint32_t jobId) = 0;
  [[nodiscard]] virtual Result<PrinterStatusRecord> printerStatus(const std::string& printer) = 0;

  // The print service (Windows spooler, cupsd, the simulated spooler).
  [[nodiscard]] virtual bool spoolerRunning() = 0;
};

}  // namespace velora
