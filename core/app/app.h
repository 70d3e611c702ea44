// App owns every service of the node for the whole run: the configuration,
// the whitelist, the job queue, the RAW server, the monitor, the notifier,
// the log ring and the HTTP API. API handlers and background tasks reach
// everything through it.
//
// Lifecycle: NewApp (constructed: configuration loaded, folders made, log ring
// open, job queue restored with its worker and cleaner running) -> Start (RAW
// listeners, monitor, online probes, HTTP API running) -> Stop (once;
// listeners, monitor, online probes and API closed, queue worker and cleaner
// ended, log ring closed).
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
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/api/http.h"
#include "core/config/config.h"
#include "core/log/logring.h"
#include "core/monitor/monitor.h"
#include "core/monitor/notify.h"
#include "core/monitor/online.h"
#include "core/queue/queue.h"
#include "core/config/portretry.h"
#include "core/intake/rawserver.h"
#include "core/util/error.h"
#include "core/util/repeat_limiter.h"
#include "core/util/tasks.h"
#include "core/intake/whitelist.h"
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
  // The pause before the start-up printer scan.
  std::chrono::milliseconds startupScanDelay{std::chrono::seconds(2)};
  // The limit of one probe of a printer's host for another node.
  std::chrono::milliseconds nodeProbeTimeout{std::chrono::milliseconds(1500)};
  // The job queue's cleaner rhythm, clock and random source.
  QueueOptions queue;
  // The monitor's poll, presence and connect rhythm.
  MonitorTimings monitor;
  // How long a printer fault lasts before it is announced, and the clock
  // that measures it and stamps events (empty: the system clock).
  std::chrono::milliseconds notifyDebounce{std::chrono::seconds(10)};
  Notifier::Clock notifyClock;
  // The period of the pings of the whitelisted clients.
  std::chrono::milliseconds onlinePeriod{std::chrono::seconds(10)};
};

struct ScanResult {
  int added = 0;    // printers appended to the configuration
  int missing = 0;  // configured printers not found on this PC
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
  void setMissing(const std::string& localName, bool missing);

  // The printer scan: brings the configured printers in line with the PC's
  // (core/app/printer_scan.cpp).
  [[nodiscard]] Result<ScanResult> scanPrintersEx(bool force);
  // Light re-check of the missing set (called by the monitor).
  void refreshMissingPresence();

  // Background work owned by the App (start-up scan, probes of other nodes);
  // Stop ends the waits and joins the tasks.
  void spawnBackground(std::function<void()> fn);
  // Waits up to d; false when the App is stopping.
  [[nodiscard]] bool sleepUnlessStopping(std::chrono::milliseconds d);
  [[nodiscard]] const AppOptions& options() const { return options_; }

  // One spooler repair at a time: callers try_lock it and refuse when busy.
  std::mutex& spoolerOpMu() { return spoolerOpMu_; }
  // Reachability of the whitelisted clients by address (empty until the
  // online probe runs).
  [[nodiscard]] std::map<std::string, bool> OnlineState() const;
  // Hands the printers whose listener failed to the port retry.
  void schedulePortRetry(const std::vector<std::string>& names);
  // Brings the RAW listeners in line with the configuration (taken under the
  // configuration lock by the caller); returns the printers whose listener failed.
  [[nodiscard]] std::vector<std::string> syncRawLocked(const Config& cfg);
  [[nodiscard]] std::vector<std::string> TrustedOrigins() const;

  // The outer handler of the API (also used in-process by tests).
  void serveHTTP(const HttpRequest& req, HttpResponse& res);
  // The part of it that needs only the header: cross-origin headers,
  // pre-flight, cross-site and host refusals, the route's guard. False when
  // it answered; the server runs it before reading a body.
  [[nodiscard]] bool screenHTTP(const HttpRequest& req, HttpResponse& res);
  // One log line per refused address a minute.
  RepeatLimiter& refusals() { return refusals_; }

  Host& host() { return host_; }
  PrintSystem& print() { return print_; }
  Whitelist& whitelist() { return wl_; }
  Queue& queue() { return *queue_; }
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
  void disablePortFailed(const std::vector<std::string>& names);
  // The one delivery of notifier events; the tray attaches here.
  void deliverEvent(const Event& e);
  void setOnline(OnlineMap state);

  Host& host_;
  PrintSystem& print_;
  AppOptions options_;
  mutable std::mutex cfgMu_;
  Config cfg_;
  std::string cfgPath_;
  std::string baseDir_;
  Whitelist wl_;
  std::unique_ptr<Queue> queue_;
  std::unique_ptr<RawServer> raw_;
  std::unique_ptr<PortRetry> portRetry_;
  Monitor mon_{*this, options_.monitor};
  std::unique_ptr<OnlineMonitor> onlineMon_;

  std::unique_ptr<HttpServer> httpSrv_;
  std::atomic<int> httpPort_{0};
  std::mutex rawMu_;
  std::once_flag stopOnce_;
  std::vector<std::function<void()>> shutdown_;

  mutable std::shared_mutex missingMu_;
  std::set<std::string> missing_;
  mutable std::shared_mutex onlineMu_;
  std::map<std::string, bool> online_;
  std::mutex spoolerOpMu_;
  RepeatLimiter refusals_;

  StopSignal stop_;
  TaskGroup background_;
};

}  // namespace velora
