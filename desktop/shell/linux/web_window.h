// The node's window on Linux: a GTK window holding a WebKitGTK web view
// that shows the node's own loopback page (the url of the window options;
// the API serves the embedded Web UI there, through the index-page
// injector). The page gets window.__VL_SHELL__ as a user script, and its
// calls come back through the script message handler "velora":
//
//   minimize()   iconifies the window
//   hide()       hides it (the tray brings it back)
//   startDrag()  on a mouse-down of the page's title bar: the window
//                follows the pointer until the button is released
//
// Without the window manager's frame, the page draws its own title bar; a
// few pixels along the window's edges resize it.
//
// The web view stays on the node's page: a link elsewhere opens in the
// default browser, and a web process that crashes is replaced by a fresh
// load. The web view keeps its storage in its own folder (profileDir).
//
// Thread-safety: GTK's thread only (main_thread.h).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/util/error.h"
#include "os/desktop.h"

namespace velora::gtkshell {

class WebWindow {
 public:
  // Creates the window (shown unless options.startHidden) and starts
  // loading the page. `onClose` runs when the window is closed while
  // hideOnClose is off.
  [[nodiscard]] static Result<std::unique_ptr<WebWindow>> create(const WindowOptions& options,
                                                                 const std::string& profileDir,
                                                                 std::function<void()> onClose);
  ~WebWindow();
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  // Shows the window, restored and in front.
  void show();
  // Runs a script in the page, once it has loaded.
  void runScript(const std::string& script);

  struct Impl;

 private:
  explicit WebWindow(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The script that dispatches the page event `name`: a CustomEvent whose
// detail is the one argument (the array of them when there are several,
// null when none).
[[nodiscard]] std::string pageEventScript(const std::string& name, const std::vector<std::string>& args);

}  // namespace velora::gtkshell
