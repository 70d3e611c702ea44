// Placeholder until the printer scan is built: it finds nothing to change.
#include "core/app.h"

namespace velora {

Result<ScanResult> App::scanPrintersEx(bool) { return ScanResult{}; }
void App::refreshMissingPresence() {}

}  // namespace velora
