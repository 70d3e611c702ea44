#include "platform/windows/printer_settings.h"

namespace velora {

Status openDevicesAndPrinters(Host& host) {
  if (auto st = host.shellOpen(kDevicesAndPrintersFolder); st) return st;
  const ProcessResult r = host.run("control.exe", {"/name", "Microsoft.DevicesAndPrinters"}, kControlPanelLimit);
  if (!r.started) return fail(r.startError);
  return {};
}

}  // namespace velora
