#include "platform/windows/desktop_integration.h"

#include "core/util/format.h"

namespace velora {
namespace {

// Windows paths: either separator, joined with a backslash.
std::string folderOf(const std::string& path) {
  const auto pos = path.find_last_of("\\/");
  return pos == std::string::npos ? std::string() : path.substr(0, pos);
}

std::string joinWindows(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  const char last = dir.back();
  return last == '\\' || last == '/' ? dir + name : dir + "\\" + name;
}

}  // namespace

std::string runValueData(const std::string& programPath) { return "\"" + programPath + "\" -min"; }

Result<std::string> windowsDesktopDir(win32::DesktopShell& shell) {
  const std::string profile = shell.environment("USERPROFILE");
  if (!profile.empty()) {
    const std::string desktop = joinWindows(profile, "Desktop");
    if (shell.isDirectory(desktop)) return desktop;
  }
  return shell.desktopFolder();
}

Status WindowsDesktop::setAutoStart() {
  auto program = shell_.programPath();
  // A Run value without a program would start nothing at every logon.
  if (!program) return fail(errorf("无法获取程序路径: %v", program.error()));
  return shell_.setRunValue(kRunValueName, runValueData(*program));
}

Status WindowsDesktop::removeAutoStart() { return shell_.deleteRunValue(kRunValueName); }

Status WindowsDesktop::createDesktopShortcut() {
  auto program = shell_.programPath();
  if (!program) return fail(errorf("无法获取程序路径: %v", program.error()));
  auto desktop = windowsDesktopDir(shell_);
  if (!desktop) return fail(desktop.error());
  const std::string lnk = joinWindows(*desktop, kShortcutName);
  if (auto st = shell_.createShellLink(lnk, *program, folderOf(*program)); !st) return st;
  if (auto st = shell_.fileExists(lnk); !st) {
    return fail(errorf("快捷方式未成功写入桌面（可能被安全软件拦截）: %v", st.error()));
  }
  return {};
}

Status WindowsDesktop::shellOpen(const std::string& target) { return shell_.shellExecute("open", target); }

Status WindowsDesktop::setClipboardText(const std::string& text) { return shell_.setClipboardText(text); }

}  // namespace velora
