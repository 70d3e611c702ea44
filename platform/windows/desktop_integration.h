// The Windows forms of the Host's desktop operations: autostart as the Run
// value "Velora2", the desktop shortcut Velora.lnk, shell open and the
// clipboard, written against the DesktopShell facade so they are tested on
// every platform. A Windows Host forwards its desktop operations here.
//
// Thread-safety: as safe as the facade (no state of its own).
#pragma once

#include <string>

#include "core/util/error.h"
#include "platform/windows/win32/desktop_shell.h"

namespace velora {

inline constexpr const char* kRunValueName = "Velora2";
inline constexpr const char* kShortcutName = "Velora.lnk";

// The Run value's data: the quoted program path and the hidden-window switch.
[[nodiscard]] std::string runValueData(const std::string& programPath);
// The user's desktop folder: %USERPROFILE%\Desktop when it exists (a
// redirected desktop has none there), else the shell's desktop folder.
[[nodiscard]] Result<std::string> windowsDesktopDir(win32::DesktopShell& shell);

class WindowsDesktop {
 public:
  explicit WindowsDesktop(win32::DesktopShell& shell) : shell_(shell) {}

  [[nodiscard]] Status setAutoStart();
  [[nodiscard]] Status removeAutoStart();
  // Overwrites a shortcut of the same name; checks the file is there
  // afterwards, because security software may silently drop it.
  [[nodiscard]] Status createDesktopShortcut();
  [[nodiscard]] Status shellOpen(const std::string& target);
  [[nodiscard]] Status setClipboardText(const std::string& text);

 private:
  win32::DesktopShell& shell_;
};

}  // namespace velora
