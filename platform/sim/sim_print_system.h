// The simulated print system: printers described by `sim.json` in the
// program folder, every RAW document written to `sim-output/`. It serves
// demos, browser tests and fault injection; the node never falls back to it.
//
// sim.json (all keys optional; keys match case-insensitively):
//   {
//     "spoolerRunning": true,              // false: the spooler is "stopped"
//     "defaultPrinter": "Office",
//     "printers": [
//       { "name": "Office", "driver": "HP LaserJet", "port": "IP_192.168.1.50",
//         "status": 0, "attributes": 64, "fail": "",
//         "jobs": [ { "id": 12, "document": "report.pdf", "datatype": "RAW", "status": 64 } ] }
//     ]
//   }
//   port:   a Windows port name ("USB001", "IP_192.168.1.50", "\\PC\Printer").
//   status, attributes: PRINTER_INFO_2 status and attribute bits.
//   fail:   "" | "open" | "start" | "write" | "end", the spooler step that
//           fails for that printer (every write fails with "write"; "open"
//           also fails listing and resuming its jobs, as a printer that
//           cannot be opened does).
//   jobs:   the spooler jobs of the printer, in queue order: id (1 to
//           4294967295, unique within the printer), document, datatype
//           (default "RAW"), status (JOB_INFO_1 status bits: 0x1 paused,
//           0x2 error, 0x20 offline, 0x40 paper out, 0x400 user
//           intervention ...).
//
// Reading. The file is read at construction and again at the start of any
// operation after its modification time or size changed. A missing file
// means a running spooler without printers. A file that does not decode is
// reported once through the warning callback and the last good content
// stays in force. Printer names are looked up as Windows does: letter case
// does not matter.
//
// Spooler stopped. Every spooler operation (listing, default printer,
// opening, jobs, status) fails with "RPC 服务器不可用。"; printerPort gives
// empty text. Handles opened before the stop keep working.
//
// Default printer. setDefaultPrinter changes it in memory only; the next
// successful reload of a changed sim.json puts the file's value back.
// defaultPrinter answers an Error of kind NotFound when none is set.
//
// Spool jobs. enumSpoolJobs lists the printer's jobs; printerStatus counts
// them. Documents printed through handles never become jobs: the simulated
// spooler passes them on at once. resumeSpoolJob clears the job's paused
// bit and its fault bits (0x2, 0x20, 0x40, 0x400) in memory (the next
// successful reload of a changed sim.json puts the file's jobs back) and
// appends one compact JSON line per resumed job to sim-output/resumed.jsonl:
//   {"printer":..,"job":..,"document":..,"status":..}
// with the printer's own spelling and the job's status bits as they were
// before the resume. A job id the printer does not have fails with
// "参数错误。" (ERROR_INVALID_PARAMETER) and writes no line.
//
// Documents. A handle keeps the printer's fail mode from the moment it was
// opened. startRawDocument creates sim-output/<printer>/<NNNNNN>.prn, where
// <printer> is the name with / \ : * ? " < > | and control characters
// replaced by _ (and names Windows cannot hold as a file name made safe),
// and NNNNNN is one more than the highest number already in that folder
// (000001 in a new folder); an existing file is never overwritten. write
// appends each chunk as it comes. When the document ends (endDocument,
// successful or not, or the handle destroyed first) exactly one compact
// JSON line is appended to sim-output/journal.jsonl:
//   {"printer":..,"document":..,"datatype":"RAW","bytes":..,
//    "file":"sim-output/<printer>/<NNNNNN>.prn","complete":..}
// where bytes counts what reached the file and complete is true only when
// every write and endDocument succeeded. A failed endDocument keeps the file. Journal lines
// (and resumed.jsonl lines) are written whole, one write each, serialised by
// one lock, so documents printed at the same time never interleave.
//
// Thread-safety: all operations are safe from any thread; a handle belongs
// to one task (as the interface says). Handles may outlive the system.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "os/print_system.h"

namespace velora {

class SimPrintSystem final : public PrintSystem {
 public:
  using WarningFn = std::function<void(const std::string&)>;

  // `programDir` holds sim.json and receives sim-output/. `warn` receives
  // the texts of problems worth a log line; it may be empty, and it is
  // called from whichever thread met the problem, without any lock held.
  explicit SimPrintSystem(std::string programDir, WarningFn warn = {});
  ~SimPrintSystem() override;

  SimPrintSystem(const SimPrintSystem&) = delete;
  SimPrintSystem& operator=(const SimPrintSystem&) = delete;

  [[nodiscard]] std::string backendName() const override { return "sim"; }

  [[nodiscard]] Result<std::vector<std::string>> enumPrinters() override;
  [[nodiscard]] Result<std::vector<LocalPrinterDetail>> enumPrintersDetail() override;
  [[nodiscard]] std::string printerPort(const std::string& printer) override;
  [[nodiscard]] Result<std::string> defaultPrinter() override;
  [[nodiscard]] Status setDefaultPrinter(const std::string& printer) override;

  [[nodiscard]] Result<std::unique_ptr<PrinterHandle>> openPrinter(const std::string& printer) override;
  [[nodiscard]] Result<std::vector<SpoolJob>> enumSpoolJobs(const std::string& printer) override;
  [[nodiscard]] Status resumeSpoolJob(const std::string& printer, uint32_t jobId) override;
  [[nodiscard]] Result<PrinterStatusRecord> printerStatus(const std::string& printer) override;

  [[nodiscard]] bool spoolerRunning() override;

  // The folder name a printer's documents go to (exposed for tests and demos).
  [[nodiscard]] static std::string safeFolderName(const std::string& printer);

  // The state shared with open handles; defined in the .cpp.
  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace velora
