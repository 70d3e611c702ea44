#include "desktop/shell/linux/display_loss.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <unistd.h>

namespace velora::gtkshell {
namespace {

std::function<void()>& stopHook() {
  static std::function<void()> hook;
  return hook;
}

int (*gdkHandler)(Display*) = nullptr;

// Xlib ends the process when this returns, so it never does. _exit, as
// GDK's own handler does: exit handlers would talk to the dead display.
int lost(Display*) {
  std::function<void()> stop;
  stop.swap(stopHook());
  if (stop) stop();
  ::_exit(0);
}

}  // namespace

void onDisplayLost(std::function<void()> stop) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
  stopHook() = std::move(stop);
  if (stopHook()) {
    int (*previous)(Display*) = XSetIOErrorHandler(lost);
    if (previous != lost) gdkHandler = previous;
  } else if (gdkHandler != nullptr) {
    XSetIOErrorHandler(gdkHandler);
  }
}

}  // namespace velora::gtkshell
