// What the node needs of the machine it runs on, apart from printing.
// platform/linux implements it on Linux, platform/windows on Win32; tests
// use doubles from tests/support. Operations that a backend does not offer
// yet answer an Error of kind Unsupported.
//
// Thread-safety: implementations are safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/util/error.h"

namespace velora {

// One listening TCP socket of the listen table.
struct ListenEntry {
  int port = 0;
  int pid = 0;  // 0 when the owner cannot be found
};

struct DiskSpace {
  uint64_t total = 0;
  uint64_t free = 0;  // available to this process's user
};

struct ProcessResult {
  std::string output;  // standard output and error, interleaved
  int exitCode = -1;
  bool timedOut = false;
  bool started = false;
  std::string startError;  // why it did not start
};

class Host {
 public:
  virtual ~Host() = default;

  // The machine's identity (Windows MachineGuid, /etc/machine-id); empty when unknown.
  [[nodiscard]] virtual std::string machineID() = 0;
  // Canonical texts of every address on every interface, loopback included.
  [[nodiscard]] virtual Result<std::vector<std::string>> interfaceAddresses() = 0;
  // The primary IPv4 address (the one holding the default route); empty when none.
  [[nodiscard]] virtual std::string localIP() = 0;
  // "ethernet", "wifi", "other" or "unknown" for the adapter holding localIP().
  [[nodiscard]] virtual std::string networkType() = 0;
  // The folder of the running program.
  [[nodiscard]] virtual Result<std::string> executableDir() = 0;
  // Whether the process runs with administrator rights.
  [[nodiscard]] virtual bool isElevated() = 0;
  // A one-line description of the operating system.
  [[nodiscard]] virtual std::string osText() = 0;
  // The names this machine answers to besides localhost and its addresses
  // (its host name, and the same with or without ".local").
  [[nodiscard]] virtual std::vector<std::string> hostNames() = 0;

  [[nodiscard]] virtual Result<std::vector<ListenEntry>> listenTable() {
    return fail("listen table is not available on this system", ErrorKind::Unsupported);
  }
  [[nodiscard]] virtual Result<DiskSpace> diskFree(const std::string& path) {
    (void)path;
    return fail("disk space is not available on this system", ErrorKind::Unsupported);
  }
  // The volume (drive or mount point) that holds path.
  [[nodiscard]] virtual std::string volumeOf(const std::string& path) {
    (void)path;
    return {};
  }
  // Runs a program with separate arguments, combined output and a time limit
  // after which the process is killed.
  [[nodiscard]] virtual ProcessResult run(const std::string& program, const std::vector<std::string>& args,
                                          std::chrono::milliseconds limit) {
    (void)program, (void)args, (void)limit;
    ProcessResult r;
    r.startError = "running programs is not available on this system";
    return r;
  }
  // Opens a file, folder or URL with the desktop's default handler.
  [[nodiscard]] virtual Status shellOpen(const std::string& target) {
    (void)target;
    return fail("shell open is not available on this system", ErrorKind::Unsupported);
  }
  // One echo request with a short limit; true when the address answered.
  [[nodiscard]] virtual bool ping(const std::string& address) {
    (void)address;
    return false;
  }

  // Makes the running program start with the user's session, its window
  // hidden (-min); an older entry is replaced.
  [[nodiscard]] virtual Status setAutoStart() {
    return fail("开机自启不适用于此系统", ErrorKind::Unsupported);
  }
  // Removes that entry; an entry that does not exist is no error.
  [[nodiscard]] virtual Status removeAutoStart() {
    return fail("开机自启不适用于此系统", ErrorKind::Unsupported);
  }
  // Creates or replaces the shortcut "Velora" to the running program on the
  // user's desktop.
  [[nodiscard]] virtual Status createDesktopShortcut() {
    return fail("桌面快捷方式不适用于此系统", ErrorKind::Unsupported);
  }
  // Puts exactly this text on the clipboard of the user's session.
  [[nodiscard]] virtual Status setClipboardText(const std::string& text) {
    (void)text;
    return fail("剪贴板不适用于此系统", ErrorKind::Unsupported);
  }

  // Brings the autostart entry in line with the setting. A failure is not
  // reported: the setting stays as the user chose it, and the next start
  // or change of the setting tries again.
  void applyAutoStart(bool on) {
    if (on) (void)setAutoStart();
    else (void)removeAutoStart();
  }
};

}  // namespace velora
