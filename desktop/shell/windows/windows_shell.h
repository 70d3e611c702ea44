// The Windows desktop: the tray of tray.h on its own thread, and Microsoft
// Edge in app mode as the window (edge_window.h). Both work over facades,
// so the whole desktop is exercised on Linux with doubles; the Windows
// program hands it the real ones (desktop/entry_windows.cpp).
//
// The page cannot receive events from outside Edge: emitEvent knows the
// one event the program sends, "nav" with a page key, and opens the
// window on that page; any other event is dropped.
//
// Thread-safety: as the Desktop interface says; the tray pointer is
// guarded by mu_ (set by startTray, read by the balloon and tooltip calls
// from the notifier's threads, which call the tray without the lock).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "desktop/shell/windows/edge_window.h"
#include "desktop/shell/windows/tray.h"
#include "os/desktop.h"
#include "platform/windows/win32/browser.h"
#include "platform/windows/win32/shell_tray.h"

namespace velora {

class WindowsShell final : public Desktop {
 public:
  using FatalBox = std::function<void(const std::string&)>;
  using Note = EdgeWindow::Note;

  WindowsShell(std::unique_ptr<win32::ShellTray> shell, std::unique_ptr<win32::Browser> browser,
                 const std::string& programDir, FatalBox fatal, Note note, Tray::Trace trace = {},
                 Tray::Timing trayTiming = {}, EdgeWindow::Timing windowTiming = {});
  ~WindowsShell() override;

  void showFatal(const std::string& text) override;

  [[nodiscard]] Status runWindow(const WindowOptions& options) override;
  void showWindow() override;
  void quitWindow() override;
  void emitEvent(const std::string& name, const std::vector<std::string>& args) override;

  [[nodiscard]] Status startTray(const TrayOptions& options) override;
  void stopTray() override;
  void balloon(const std::string& title, const std::string& message, BalloonIcon icon) override;
  void setTooltip(const std::string& text) override;

 private:
  std::unique_ptr<win32::ShellTray> shell_;
  std::unique_ptr<win32::Browser> browser_;
  FatalBox fatal_;
  Tray::Trace trace_;
  Tray::Timing trayTiming_;
  EdgeWindow window_;

  std::mutex mu_;
  std::shared_ptr<Tray> tray_;

  [[nodiscard]] std::shared_ptr<Tray> tray();
};

}  // namespace velora
