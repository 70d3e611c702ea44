// The program entry: the command line, the three modes (restart child,
// self-test, normal), building and starting the App, and the orderly stop.
// On Linux the normal mode runs headless until the desktop window exists:
// no window and no tray; the embedded Web UI is served by the API's
// catch-all route to loopback callers; SIGINT/SIGTERM stop the App.
#include <csignal>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app/app.h"
#include "core/util/format.h"
#include "core/util/plainlog.h"
#include "core/util/strings.h"
#include "desktop/webui.h"
#include "platform/cups/cups_print_system.h"
#include "platform/linux/linux_host.h"
#include "platform/sim/sim_print_system.h"

namespace velora {
namespace {

struct Options {
  bool selftest = false;
  bool min = false;
  bool headless = false;
  std::string backend = "cups";
};

struct FlagSpec {
  const char* name;
  const char* help;
  bool isBool;
};

constexpr FlagSpec kFlags[] = {
    {"backend", "打印系统后端：cups（默认）、sim 或 windows", false},
    {"headless", "无窗口、无托盘运行；网页界面由 API 端口提供给本机", true},
    {"min", "开机自启：启动后隐藏到托盘", true},
    {"selftest", "启动 API 自检后退出（不创建窗口）", true},
};

void printUsage(const char* program) {
  std::string out = sprintf("Usage of %s:\n", program);
  for (const auto& f : kFlags) {
    out += sprintf("  -%s%s\n    \t%s\n", f.name, f.isBool ? "" : " string", f.help);
  }
  std::fputs(out.c_str(), stderr);
}

std::optional<bool> parseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

// Parses the switches the way the standard option parser of the original
// program did: -name, --name, -name=value; boolean switches take an optional
// =true/=false; parsing stops at the first argument that is not a switch.
// Returns an exit code when the process must end (usage: 0 for -h, 2 for errors).
std::optional<int> parseOptions(int argc, char** argv, Options& opts) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;
    std::string_view body = arg.substr(arg[1] == '-' ? 2 : 1);
    std::string_view name = body;
    std::optional<std::string_view> value;
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    if (name == "h" || name == "help") {
      printUsage(argv[0]);
      return 0;
    }
    const FlagSpec* flag = nullptr;
    for (const auto& f : kFlags) {
      if (name == f.name) flag = &f;
    }
    if (flag == nullptr) {
      std::fprintf(stderr, "flag provided but not defined: -%.*s\n", static_cast<int>(name.size()), name.data());
      printUsage(argv[0]);
      return 2;
    }
    if (flag->isBool) {
      bool on = true;
      if (value) {
        auto b = parseBool(*value);
        if (!b) {
          std::fprintf(stderr, "invalid boolean value \"%.*s\" for -%s: parse error\n", static_cast<int>(value->size()),
                       value->data(), flag->name);
          printUsage(argv[0]);
          return 2;
        }
        on = *b;
      }
      if (name == "selftest") opts.selftest = on;
      if (name == "min") opts.min = on;
      if (name == "headless") opts.headless = on;
      continue;
    }
    if (!value) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "flag needs an argument: -%s\n", flag->name);
        printUsage(argv[0]);
        return 2;
      }
      value = argv[++i];
    }
    if (*value != "cups" && *value != "sim" && *value != "windows") {
      std::fprintf(stderr, "invalid value \"%.*s\" for flag -backend: 可选 cups、sim、windows\n",
                   static_cast<int>(value->size()), value->data());
      printUsage(argv[0]);
      return 2;
    }
    opts.backend = std::string(*value);
  }
  return std::nullopt;
}

// Linux has no message box outside the desktop session: the text goes to
// standard error.
void showFatal(const std::string& text) { std::fprintf(stderr, "Velora: %s\n", text.c_str()); }

int runRestartChild(int argc, char** argv) {
  if (!parseInt(argv[2])) return 0;
  plainlog::print(sprintf("重启拉起失败: %v", "此版本尚不支持自动重启"));
  return 0;
}

int run(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == "-restart-child") return runRestartChild(argc, argv);

  Options opts;
  if (auto code = parseOptions(argc, argv, opts)) return *code;

#if defined(__GLIBC__)
  // Each RAW connection streams through a 256 KiB chunk buffer on its own
  // thread. Above this threshold glibc maps such buffers and gives them back
  // when the document ends; otherwise they stay resident in per-thread heaps
  // after every burst of clients.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif

  // Signals are taken by sigwait below; block them before any thread starts
  // so every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  LinuxHost host;
  auto exeDir = host.executableDir();
  if (!exeDir) {
    plainlog::print(sprintf("启动失败: %v", exeDir.error()));
    showFatal("启动失败：" + exeDir.error().message());
    return 0;
  }

  // The log ring comes first, so the backends can log from their start (the
  // simulated print system reports broken sim.json files there).
  LogRing log(logDirOf(*exeDir), 2000);
  std::unique_ptr<PrintSystem> print;
  if (opts.backend == "sim") {
    print = std::make_unique<SimPrintSystem>(*exeDir, [&log](const std::string& msg) { log.Warn("系统", msg); });
  } else if (opts.backend == "cups") {
    print = std::make_unique<CupsPrintSystem>();
  } else {
    std::fprintf(stderr, "Velora: 后端 windows 只在 Windows 版本中可用；Linux 上请用 cups 或 sim\n");
    return 2;
  }

  AppOptions appOpts;
  appOpts.host = &host;
  appOpts.print = print.get();
  appOpts.log = &log;
  auto created = App::NewApp(std::move(appOpts));
  if (!created) {
    plainlog::print(sprintf("启动失败: %v", created.error()));
    showFatal("启动失败：" + created.error().message());
    return 0;
  }
  std::unique_ptr<App> app = std::move(*created);
  App* raw = app.get();
  app->WebUI = indexInjector(embeddedFilesHandler(), [raw] { return raw->Port(); });

  if (auto st = app->Start(); !st) {
    plainlog::print(sprintf("启动失败: %v", st.error()));
    showFatal(st.error().message());
    app->Stop();
    return 0;
  }

  if (opts.selftest) {
    if (auto st = app->SelfTest(); !st) {
      plainlog::print(sprintf("启动自检失败: %v", st.error()));
      app->Stop();
      return 1;
    }
    plainlog::print(sprintf("启动自检通过：API :%d", app->Port()));
    app->Stop();
    return 0;
  }

  // Without a window the person at this PC needs the page's address; it is
  // served to this machine only.
  std::printf("Velora 网页界面：http://127.0.0.1:%d/（仅限本机访问）\n", app->Port());
  std::fflush(stdout);

  // The autostart entry is written again at every start, so a moved program
  // folder keeps starting.
  if (app->config().AutoStart) host.applyAutoStart(true);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  app->Stop();
  return 0;
}

}  // namespace
}  // namespace velora

int main(int argc, char** argv) { return velora::run(argc, argv); }
