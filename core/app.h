// App owns every service of the node for the whole run: the configuration,
// the whitelist, the job queue, the RAW server, the monitor, the notifier,
// the log ring and the HTTP API. API handlers and background tasks reach
// everything through it.
//
// Lifecycle: NewApp (constructed: configuration loaded, folders made, log ring
// open) -> Start (RAW listeners, monitor, HTTP API running) -> Stop (once;
// listeners, monitor and API closed, log ring closed).
//
// Locks: cfgMu_ is the configuration lock; every read-modify-save of the
// Config goes through withConfig, readers copy what they need through
// config(). Lock order: cfgMu_ -> rawMu_ -> RawServer's own lock. The
// missing and online sets have their own reader/writer locks (leaves).
//
// Thread-safety: all public members are safe from any thread once Start has
// returned; Start and Stop run on the entry's thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/api/http.h"
#include "core/config.h"
#include "core/logring.h"
#include "core/monitor.h"
#include "core/notify.h"
#include "core/queue.h"
#include "core/portretry.h"
#include "core/rawserver.h"
#include "core/util/error.h"
#include "core/util/tasks.h"
#include "core/whitelist.h"
#include "os/host.h"
#include "os/print_system.h"

namespace velora {

class HttpServer;

inline constexpr const char* kVersion = "2.0.0";

struct AppOptions {
  // The program folder; empty means the folder of the running executable.
  std::string baseDir;
  Host* host = nullptr;          // required; outlives the App
  PrintSystem* print = nullptr;  // required; outlives the App
  // Machine identity used to recognise a foreign config.json; defaults to the host's.
  MachineIDFunc machineID;
  // How long the configured API port is retried before a neighbour is taken.
  std::chrono::milliseconds listenWait{std::chrono::seconds(15)};
  // Origins of the desktop window shell, trusted besides the loopback URLs.
  std::vector<std::string> shellOrigins;
  // The RAW listeners' idle deadline and connection limit.
  RawServerOptions raw;
  // The rhythm of the retry of busy RAW ports.
  PortRetryTimings portRetry;
};

class App {
 public:
  [[nodiscard]] static Result<std::unique_ptr<App>> NewApp(AppOptions options);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  [[nodiscard]] Status Start();
  // Runs once; later calls do nothing.
  void Stop();
  [[nodiscard]] Status SelfTest();
  [[nodiscard]] Status ApplyPrinters();
  [[nodiscard]] std::vector<int> ListeningPorts();

  // The effective API port: the bound one, else the configured one.
  [[nodiscard]] int Port() const;
  [[nodiscard]] std::string AdvertiseIP();
  [[nodiscard]] const std::string& BaseDir() const { return baseDir_; }
  [[nodiscard]] const std::string& ConfigPath() const { return cfgPath_; }
  [[nodiscard]] Status SaveConfig();

  // Runs f with the live configuration under the configuration lock.
  template <class F>
  decltype(auto) withConfig(F&& f) {
    std::lock_guard lock(cfgMu_);
    return f(cfg_);
  }
  // A copy of the configuration, taken under the lock.
  [[nodiscard]] Config config() const {
    std::lock_guard lock(cfgMu_);
    return cfg_;
  }

  [[nodiscard]] bool isMissing(const std::string& localName) const;
  [[nodiscard]] std::vector<std::string> TrustedOrigins() const;

  // The outer handler of the API (also used in-process by tests).
  void serveHTTP(const HttpRequest& req, HttpResponse& res);

  Host& host() { return host_; }
  PrintSystem& print() { return print_; }
  Whitelist& whitelist() { return wl_; }
  Queue& queue() { return queue_; }
  RawServer& raw() { return *raw_; }
  Monitor& monitor() { return mon_; }

  std::unique_ptr<Notifier> Notify;
  std::unique_ptr<LogRing> Log;
  // Served by the API's catch-all route to loopback callers when set.
  HttpHandler WebUI;
  // Set by the program entry; called by the restart route after it answered.
  std::function<void()> Restart;

 private:
  explicit App(AppOptions options);
  [[nodiscard]] Status StartHTTP();
  void warnNetworkShared(const Config& cfg);
  // Port allocation, save and listener sync under the configuration lock;
  // the printers whose listener failed go to the port retry.
  [[nodiscard]] Status allocateSaveAndSync(std::vector<std::string>* conflicts);
  void schedulePortRetry(const std::vector<std::string>& names);
  void disablePortFailed(const std::vector<std::string>& names);

  Host& host_;
  PrintSystem& print_;
  AppOptions options_;
  mutable std::mutex cfgMu_;
  Config cfg_;
  std::string cfgPath_;
  std::string baseDir_;
  Whitelist wl_;
  Queue queue_;
  std::unique_ptr<RawServer> raw_;
  std::unique_ptr<PortRetry> portRetry_;
  Monitor mon_;

  std::unique_ptr<HttpServer> httpSrv_;
  std::atomic<int> httpPort_{0};
  std::mutex rawMu_;
  std::once_flag stopOnce_;
  std::vector<std::function<void()>> shutdown_;

  mutable std::shared_mutex missingMu_;
  std::set<std::string> missing_;
};

}  // namespace velora
