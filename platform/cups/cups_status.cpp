#include "platform/cups/cups_status.h"

#include <algorithm>
#include <array>

#include "core/util/strings.h"

namespace velora {
namespace {

constexpr int kPrinterProcessing = 4;
constexpr int kPrinterStopped = 5;

constexpr int kJobPending = 3;
constexpr int kJobHeld = 4;
constexpr int kJobProcessing = 5;
constexpr int kJobStopped = 6;

struct ReasonBits {
  std::string_view keyword;  // a printer-state-reasons keyword without its severity suffix
  uint32_t status;
};

// printer-state-reasons → status bits. A reason counts whatever its
// severity suffix (-error, -warning, -report): offline-report is how CUPS
// backends say offline, and media-empty-warning is still an empty tray.
// A reason not listed here sets the error bit when its suffix is -error
// and nothing otherwise. The printer-state and printer-is-accepting-jobs
// rules sit beside the table in printerStatusFromCups.
constexpr std::array kReasonBits = {
    ReasonBits{"paused", kPrinterStatusPaused},
    ReasonBits{"moving-to-paused", kPrinterStatusPaused},
    ReasonBits{"media-empty", kPrinterStatusPaperOut},
    ReasonBits{"media-needed", kPrinterStatusPaperOut},
    ReasonBits{"media-jam", kPrinterStatusPaperJam},
    ReasonBits{"input-tray-missing", kPrinterStatusPaperProblem},
    ReasonBits{"offline", kPrinterStatusOffline},
    ReasonBits{"output-area-full", kPrinterStatusOutputBinFull},
    ReasonBits{"toner-low", kPrinterStatusTonerLow},
    ReasonBits{"marker-supply-low", kPrinterStatusTonerLow},
    ReasonBits{"toner-empty", kPrinterStatusNoToner},
    ReasonBits{"marker-supply-empty", kPrinterStatusNoToner},
    ReasonBits{"door-open", kPrinterStatusDoorOpen},
    ReasonBits{"cover-open", kPrinterStatusDoorOpen},
    ReasonBits{"interlock-open", kPrinterStatusDoorOpen},
};

struct Reason {
  std::string keyword;
  bool isError = false;
};

Reason splitSeverity(std::string_view raw) {
  Reason r{asciiLower(trimSpace(raw))};
  for (std::string_view suffix : {"-error", "-warning", "-report"}) {
    if (endsWith(r.keyword, suffix)) {
      r.isError = suffix == "-error";
      r.keyword.resize(r.keyword.size() - suffix.size());
      break;
    }
  }
  return r;
}

uint32_t reasonBits(std::string_view raw) {
  const Reason r = splitSeverity(raw);
  if (r.keyword.empty() || r.keyword == "none") return 0;
  for (const ReasonBits& rb : kReasonBits) {
    if (rb.keyword == r.keyword) return rb.status;
  }
  return r.isError ? kPrinterStatusError : 0;
}

bool hasReason(const std::vector<std::string>& reasons, std::string_view keyword) {
  return std::any_of(reasons.begin(), reasons.end(), [&](const std::string& r) { return trimSpace(r) == keyword; });
}

// job-hold-until values that name a time: the job waits for it on purpose.
bool heldUntilATime(std::string_view holdUntil) {
  const std::string v = asciiLower(trimSpace(holdUntil));
  return !v.empty() && v != "indefinite" && v != "no-hold" && v != "auth-info-required";
}

}  // namespace

PrinterStatusRecord printerStatusFromCups(const CupsPrinterState& printer) {
  PrinterStatusRecord rec;
  if (printer.state == kPrinterProcessing) rec.status |= kPrinterStatusPrinting;
  // A stopped queue is paused whoever stopped it: an administrator
  // (cupsdisable) or CUPS itself after a backend failure.
  if (printer.state == kPrinterStopped) rec.status |= kPrinterStatusPaused;
  for (const auto& r : printer.reasons) rec.status |= reasonBits(r);
  if (!printer.acceptingJobs) rec.attributes |= kPrinterAttributeWorkOffline;
  rec.jobs = static_cast<uint32_t>(std::max(printer.queuedJobs, 0));
  return rec;
}

uint32_t spoolJobStatusFromCups(int jobState, const std::vector<std::string>& reasons, std::string_view holdUntil) {
  switch (jobState) {
    case kJobPending:
      return hasReason(reasons, "printer-stopped") ? kJobStatusError : 0;
    case kJobHeld:
      return heldUntilATime(holdUntil) ? kJobStatusPaused : kJobStatusUserIntervention;
    case kJobProcessing:
      return kJobStatusPrinting;
    case kJobStopped:
      return kJobStatusError;
    default:
      return 0;
  }
}

}  // namespace velora
