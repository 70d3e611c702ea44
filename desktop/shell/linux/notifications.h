// The tray's balloons on Linux: desktop notifications (libnotify, the
// org.freedesktop.Notifications service of the session) titled as given,
// with the warning, information or error icon of the icon theme, shown for
// eight seconds.
//
// A notification server can be slow or absent, so showing never waits: the
// notices go to a thread of their own, which runs its own GLib main
// context; libnotify's replies and signals are handled there, never on
// GTK's thread. Notices after stop are dropped.
//
// Thread-safety: all members are safe from any thread.
#pragma once

#include <memory>
#include <string>

#include "os/desktop.h"

namespace velora::gtkshell {

class Notifications {
 public:
  explicit Notifications(std::string appName);
  ~Notifications();
  Notifications(const Notifications&) = delete;
  Notifications& operator=(const Notifications&) = delete;

  void show(const std::string& title, const std::string& message, BalloonIcon icon);
  // Ends the thread once the notice in progress (if any) is out.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velora::gtkshell
