// When the X server goes away under the window (the session ends, the
// display is shut down), GDK ends the process on the spot. Before that
// happens, the node is given its orderly stop. Wayland gives no such
// moment; there the session's stop signal (SIGTERM) does the same.
//
// Thread-safety: GTK's thread only.
#pragma once

#include <functional>

namespace velora::gtkshell {

// From now on a lost X connection runs `stop` (once, on GTK's thread, with
// the display already gone: it must not touch GTK) and then ends the
// process with exit code 0. An empty function restores GDK's own end.
// Does nothing on a display that is not X11.
void onDisplayLost(std::function<void()> stop);

}  // namespace velora::gtkshell
