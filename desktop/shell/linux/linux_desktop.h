// The Desktop of a Linux session (os/desktop.h): the window of
// web_window.h, the tray of tray.h and the balloons of notifications.h,
// all driven from GTK's thread. The operations other threads call hand
// their work to it (main_thread.h); those that arrive while the main loop
// does not run (before runWindow, after it ended) wait for it or never run.
//
// Thread-safety: as os/desktop.h says; makeLinuxDesktop and runWindow on
// the program's main thread, which becomes GTK's.
#pragma once

#include <memory>
#include <string>

#include "core/util/error.h"
#include "os/desktop.h"

namespace velora {

// Connects to the session's display (X11 or Wayland). An Error of kind
// Unsupported, saying why, when there is none. The web view keeps its
// storage under <programDir>/data/webview.
[[nodiscard]] Result<std::unique_ptr<Desktop>> makeLinuxDesktop(const std::string& programDir);

}  // namespace velora
