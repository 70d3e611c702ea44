// A PrintSystem double: a fixed printer list and default printer.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "os/print_system.h"

namespace velora::testing {

class FakePrintSystem : public PrintSystem {
 public:
  std::vector<LocalPrinterDetail> printers;
  std::string defaultName;  // empty: no default printer
  bool running = true;

  std::string backendName() const override { return "fake"; }
  Result<std::vector<std::string>> enumPrinters() override {
    std::vector<std::string> names;
    for (const auto& p : printers) names.push_back(p.name);
    return names;
  }
  Result<std::vector<LocalPrinterDetail>> enumPrintersDetail() override { return printers; }
  std::string printerPort(const std::string&) override { return {}; }
  Result<std::string> defaultPrinter() override {
    if (defaultName.empty()) return fail("找不到默认打印机。", ErrorKind::NotFound);
    return defaultName;
  }
  Status setDefaultPrinter(const std::string& name) override {
    defaultName = name;
    return {};
  }
  Result<std::unique_ptr<PrinterHandle>> openPrinter(const std::string&) override {
    return fail("not available in this test", ErrorKind::Unsupported);
  }
  Result<std::vector<SpoolJob>> enumSpoolJobs(const std::string&) override { return std::vector<SpoolJob>{}; }
  Status resumeSpoolJob(const std::string&, uint32_t) override { return {}; }
  Result<PrinterStatusRecord> printerStatus(const std::string&) override { return PrinterStatusRecord{}; }
  bool spoolerRunning() override { return running; }
};

}  // namespace velora::testing
