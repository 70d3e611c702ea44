// The printer scan: brings the configured printer list in line with the
// printers of this PC, and keeps the set of configured printers that are
// missing from it (see the note at the top of printer_scan.cpp).
//
// Locks: missingMu_ guards missing_ and is a leaf. The scan asks the print
// system outside the configuration lock and makes its changes and their
// save inside one configuration update; Apply of the sharing and the
// probes of other nodes take the lock themselves afterwards.
//
// Thread-safety: all members are safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <set>
#include <shared_mutex>
#include <string>

#include "core/config/config_store.h"
#include "core/log/logring.h"
#include "core/util/error.h"
#include "os/print_system.h"

namespace velora {

// What an enumeration of no printers at all means while printers are
// configured.
enum class EmptyScan {
  Distrust,  // a spooler that has just come up: skip the scan, keep everything
  Trust,     // the user asked for this scan: the printers are gone
};

struct ScanResult {
  int added = 0;    // printers appended to the configuration
  int missing = 0;  // configured printers not found on this PC
};

struct PrinterScanDeps {
  ConfigStore* config = nullptr;
  PrintSystem* print = nullptr;
  LogRing* log = nullptr;
  // Brings the RAW listeners in line after the printer list changed.
  std::function<Status()> applyPrinters;
  // The "printer_changed" event with data "msg".
  std::function<void(const std::string& msg)> emitPrinterChanged;
  // Runs a probe of another node in the background; the owner ends and
  // joins such tasks when it stops.
  std::function<void(std::function<void()>)> spawn;
  // A pause that ends early (false) when the owner stops.
  std::function<bool(std::chrono::milliseconds)> sleep;
  // The API port other nodes are assumed to listen on (our own).
  std::function<int()> apiPort;
  // The limit of one probe of a printer's host for another node.
  std::chrono::milliseconds nodeProbeTimeout{1500};
};

class PrinterScan {
 public:
  explicit PrinterScan(PrinterScanDeps deps) : deps_(std::move(deps)) {}
  PrinterScan(const PrinterScan&) = delete;
  PrinterScan& operator=(const PrinterScan&) = delete;

  // The full scan: new printers are appended unshared, classifications are
  // refreshed and saved, the missing set is rebuilt.
  [[nodiscard]] Result<ScanResult> Scan(EmptyScan empty);
  // The light re-check of the missing set alone (the monitor runs it).
  void RefreshPresence();

  [[nodiscard]] bool IsMissing(const std::string& localName) const;
  void SetMissing(const std::string& localName, bool missing);

 private:
  [[nodiscard]] bool hasPrinters() const;
  void markVeloraShared(const std::string& localName);
  void detectVeloraSharedAsync(const std::string& localName, const std::string& portName);

  PrinterScanDeps deps_;
  mutable std::shared_mutex missingMu_;
  std::set<std::string> missing_;
};

}  // namespace velora
