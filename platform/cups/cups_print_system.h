// The CUPS print system, read-only for now: printers, their models and
// device URIs, the default printer and whether cupsd answers. Changing the
// default, printing, jobs and status answer an Error of kind Unsupported.
//
// The server is the one libcups picks (CUPS_SERVER, client.conf, the local
// socket). Every query first connects with a one-second limit, so a
// missing or stuck cupsd makes calls fail quickly instead of waiting for
// libcups' own long connection timeout.
//
// Thread-safety: safe from any thread (libcups keeps its connection and
// last error per thread; this class keeps no state).
#pragma once

#include "os/print_system.h"

namespace velora {

class CupsPrintSystem final : public PrintSystem {
 public:
  [[nodiscard]] std::string backendName() const override { return "cups"; }

  // Queues of the server; instances (printer/instance of lpoptions) are left out.
  [[nodiscard]] Result<std::vector<std::string>> enumPrinters() override;
  // Models are the queues' printer-make-and-model.
  [[nodiscard]] Result<std::vector<LocalPrinterDetail>> enumPrintersDetail() override;
  // The queue's device URI (e.g. socket://192.168.1.50:9100), as CUPS has it.
  [[nodiscard]] std::string printerPort(const std::string& printer) override;
  [[nodiscard]] Result<std::string> defaultPrinter() override;
  [[nodiscard]] Status setDefaultPrinter(const std::string& printer) override;

  [[nodiscard]] Result<std::unique_ptr<PrinterHandle>> openPrinter(const std::string& printer) override;
  [[nodiscard]] Result<std::vector<SpoolJob>> enumSpoolJobs(const std::string& printer) override;
  [[nodiscard]] Status resumeSpoolJob(const std::string& printer, uint32_t jobId) override;
  [[nodiscard]] Result<PrinterStatusRecord> printerStatus(const std::string& printer) override;

  // A connection to the server succeeds within one second.
  [[nodiscard]] bool spoolerRunning() override;
};

}  // namespace velora
