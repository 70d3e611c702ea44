// The node's notification-area icon on Linux: an Ayatana AppIndicator,
// which the desktop shows through its StatusNotifier host (KDE, GNOME's
// AppIndicator extension, Xfce, ...). Where no such host runs, the
// indicator falls back to an icon in the XEmbed system tray by itself, and
// returns to the host when one appears.
//
// Menu: "设置", "复制网页地址" (only with onCopyURL), a separator, "退出".
// A StatusNotifier host gives no double-click: there, "设置" is the way to
// the window. The XEmbed icon has it: a left double-click calls
// onDoubleClick, a right click opens the menu.
//
// Tooltip: the indicator's title, which StatusNotifier hosts show as its
// name; the XEmbed icon shows it as its tooltip.
//
// Icons: the state's .ico bytes are decoded (gdk-pixbuf) into a PNG in a
// private folder under the user's runtime folder, and the indicator is
// given that file's path; the folder is removed with the tray. Bytes that
// do not decode give way to the icon file, then to the desktop's own icon
// for an application. The state stays "normal" for the whole run.
//
// Thread-safety: GTK's thread only (main_thread.h); the callbacks run there.
#pragma once

#include <memory>
#include <string>

#include "core/util/error.h"
#include "os/desktop.h"

namespace velora::gtkshell {

class Tray {
 public:
  [[nodiscard]] static Result<std::unique_ptr<Tray>> create(const TrayOptions& options);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  void setTooltip(const std::string& text);

  struct Impl;

 private:
  explicit Tray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velora::gtkshell
