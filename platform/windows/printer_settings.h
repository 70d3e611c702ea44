// The Windows print system's printer settings: the shell folder "Devices
// and Printers", or, where the shell cannot open that folder (a stripped
// shell, a policy), the Control Panel item of the same name through
// control.exe. Written against Host so it is tested on every platform; the
// Windows print system answers openPrinterSettings with it.
//
// Thread-safety: as safe as the Host (no state of its own).
#pragma once

#include <chrono>

#include "core/util/error.h"
#include "os/host.h"

namespace velora {

inline constexpr const char* kDevicesAndPrintersFolder = "shell:::{A8A91A66-3A7D-4424-8D24-04E180695C7A}";
inline constexpr std::chrono::milliseconds kControlPanelLimit{10000};

// The folder first; when the shell refuses it, control.exe /name
// Microsoft.DevicesAndPrinters, which counts as opened once it has
// started: only a control.exe that does not start fails, with the reason
// it did not (the shell's refusal of the folder is superseded by it).
[[nodiscard]] Status openDevicesAndPrinters(Host& host);

}  // namespace velora
