// The node's thin facade over the Windows desktop: the per-user Run key,
// the shell's folders and links, ShellExecuteW and the clipboard. Each
// operation is one Win32 call or one fixed call sequence, with the texts
// its failures carry. The Windows build uses the real DLLs
// (desktop_shell_win32.cpp); tests drive the algorithms above it through a
// double. Paths and texts are UTF-8 here and UTF-16 at the DLLs.
//
// Thread-safety: implementations are safe to call from any thread;
// createShellLink initialises COM on the calling thread for its duration.
#pragma once

#include <memory>
#include <string>

#include "core/util/error.h"

namespace velora::win32 {

class DesktopShell {
 public:
  virtual ~DesktopShell() = default;

  // GetModuleFileNameW of the running program.
  [[nodiscard]] virtual Result<std::string> programPath() = 0;
  // An environment variable; empty when it is not set.
  [[nodiscard]] virtual std::string environment(const std::string& name) = 0;
  [[nodiscard]] virtual bool isDirectory(const std::string& path) = 0;
  // Succeeds when the file exists; else the file system's error.
  [[nodiscard]] virtual Status fileExists(const std::string& path) = 0;

  // HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run, opened
  // (or created) for setting values: a REG_SZ value.
  [[nodiscard]] virtual Status setRunValue(const std::string& name, const std::string& data) = 0;
  // Deletes that value; a missing value or key is no error.
  [[nodiscard]] virtual Status deleteRunValue(const std::string& name) = 0;

  // SHGetFolderPathW(CSIDL_DESKTOPDIRECTORY, current path); a failure gives
  // "SHGetFolderPath failed: 0x%x" with the HRESULT.
  [[nodiscard]] virtual Result<std::string> desktopFolder() = 0;
  // An IShellLinkW saved at lnkPath: target, working folder, the target's
  // first icon, no arguments. The failures name the step and its HRESULT.
  [[nodiscard]] virtual Status createShellLink(const std::string& lnkPath, const std::string& target,
                                               const std::string& workDir) = 0;
  // ShellExecuteW without a window of its own, SW_SHOWNOACTIVATE.
  [[nodiscard]] virtual Status shellExecute(const std::string& operation, const std::string& file) = 0;
  // CF_UNICODETEXT on the clipboard, owned by the clipboard afterwards.
  [[nodiscard]] virtual Status setClipboardText(const std::string& text) = 0;
};

#ifdef _WIN32
// The facade backed by kernel32, advapi32, shell32, ole32 and user32.
[[nodiscard]] std::unique_ptr<DesktopShell> systemDesktopShell();
#endif

}  // namespace velora::win32
