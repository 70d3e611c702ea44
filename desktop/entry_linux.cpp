// The program entry's Linux pieces. The normal mode runs headless until the
// desktop window exists: no window and no tray; SIGINT/SIGTERM stop the App.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <csignal>
#include <cstdio>

#include "core/util/format.h"
#include "core/util/plainlog.h"
#include "core/util/strings.h"
#include "desktop/entry.h"
#include "platform/cups/cups_installer.h"
#include "platform/cups/cups_print_system.h"
#include "platform/linux/linux_host.h"
#include "platform/linux/linux_power.h"
#include "platform/sim/sim_installer.h"
#include "platform/sim/sim_power.h"
#include "platform/sim/sim_print_system.h"

namespace velora::entry {
namespace {

sigset_t& stopSignals() {
  static sigset_t set;
  return set;
}

}  // namespace

std::vector<std::string> arguments(int argc, char** argv) { return {argv, argv + argc}; }

void prepareProcess() {
#if defined(__GLIBC__)
  // Each RAW connection streams through a 256 KiB chunk buffer on its own
  // thread. Above this threshold glibc maps such buffers and gives them back
  // when the document ends; otherwise they stay resident in per-thread heaps
  // after every burst of clients.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif

  // Signals are taken by sigwait in waitForStop; block them before any
  // thread starts so every thread inherits the mask.
  sigemptyset(&stopSignals());
  sigaddset(&stopSignals(), SIGINT);
  sigaddset(&stopSignals(), SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals(), nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

std::unique_ptr<Host> makeHost() { return std::make_unique<LinuxHost>(); }

const char* defaultBackend() { return "cups"; }

Result<std::unique_ptr<PrintSystem>> makePrintSystem(const std::string& backend, const std::string& programDir,
                                                     std::function<void(const std::string&)> warn) {
  if (backend == "sim") return std::unique_ptr<PrintSystem>(std::make_unique<SimPrintSystem>(programDir, std::move(warn)));
  if (backend == "cups") return std::unique_ptr<PrintSystem>(std::make_unique<CupsPrintSystem>());
  return fail("后端 windows 只在 Windows 版本中可用；Linux 上请用 cups 或 sim");
}

// Linux has no message box outside the desktop session: the text goes to
// standard error.
std::unique_ptr<Installer> makeInstaller(const std::string& backend, PrintSystem& print) {
  if (backend == "sim") return std::make_unique<SimInstaller>(static_cast<SimPrintSystem&>(print));
  if (backend == "cups") return std::make_unique<CupsInstaller>();
  return nullptr;
}

std::unique_ptr<Power> makePower(const std::string& backend, PrintSystem& print, Host& host) {
  if (backend == "sim") return std::make_unique<SimPower>(static_cast<SimPrintSystem&>(print));
  return std::make_unique<LinuxPower>(host);
}

Result<std::unique_ptr<Desktop>> makeDesktop(const std::string& programDir) {
  (void)programDir;
  return fail("此版本尚无桌面窗口", ErrorKind::Unsupported);
}

void showFatal(const std::string& text) { std::fprintf(stderr, "Velora: %s\n", text.c_str()); }

int runRestartChild(const std::vector<std::string>& args) {
  if (!parseInt(args[2])) return 0;
  plainlog::print(sprintf("重启拉起失败: %v", "此版本尚不支持自动重启"));
  return 0;
}

std::optional<int> preflight(Host& host) { return std::nullopt; }

bool canRestart() { return false; }

Status spawnRestart(const std::vector<std::string>& switches) {
  (void)switches;
  return fail("此版本尚不支持自动重启", ErrorKind::Unsupported);
}

void waitForStop() {
  int sig = 0;
  sigwait(&stopSignals(), &sig);
}

void requestStop() { ::kill(::getpid(), SIGTERM); }

}  // namespace velora::entry
