#include "core/app/app.h"

#include <thread>

#include "core/api/api.h"
#include "core/api/server.h"
#include "core/config/portalloc.h"
#include "core/util/format.h"
#include "core/util/file.h"
#include "core/util/strings.h"

namespace velora {

App::App(AppOptions options)
    : host_(*options.host), print_(*options.print), options_(std::move(options)), wl_(host_) {}

App::~App() { Stop(); }

Result<std::unique_ptr<App>> App::NewApp(AppOptions options) {
  if (options.host == nullptr || options.print == nullptr) return fail("NewApp: host and print system are required");
  std::string baseDir = options.baseDir;
  if (baseDir.empty()) {
    auto dir = options.host->executableDir();
    if (!dir) return fail(dir.error());
    baseDir = *dir;
  }
  if (!options.machineID) {
    Host* host = options.host;
    options.machineID = [host] { return host->machineID(); };
  }
  const std::string cfgPath = joinPath(baseDir, "config.json");
  auto cfg = LoadConfig(cfgPath, options.machineID);
  if (!cfg) return fail(cfg.error());

  (void)makeDirs(Abs(baseDir, cfg->DataDir));
  const std::string logDir = joinPath(baseDir, "logs");
  (void)makeDirs(logDir);

  std::unique_ptr<App> app(new App(std::move(options)));
  app->baseDir_ = baseDir;
  app->cfgPath_ = cfgPath;
  app->cfg_ = std::move(*cfg);
  app->wl_.Set(app->cfg_.Whitelist);
  app->Log = std::make_unique<LogRing>(logDir, 2000);
  app->Notify = std::make_unique<Notifier>(app->options_.notifyDebounce, app->cfg_.NotifyEnabled,
                                           app->options_.notifyClock);

  App* self = app.get();
  self->Notify->Subscribe([self](const Event& e) { self->deliverEvent(e); });
  OnlineDeps online;
  online.addresses = [self] {
    return self->withConfig([](Config& c) {
      std::vector<std::string> ips;
      for (const auto& item : c.Whitelist) ips.push_back(item.IP);
      return ips;
    });
  };
  online.ping = [self](const std::string& ip) { return self->host_.ping(ip); };
  online.publish = [self](OnlineMap state) { self->setOnline(std::move(state)); };
  online.log = self->Log.get();
  app->onlineMon_ = std::make_unique<OnlineMonitor>(std::move(online), self->options_.onlinePeriod);
  QueueDeps queueDeps;
  queueDeps.log = self->Log.get();
  queueDeps.print = &self->print_;
  queueDeps.settings = [self] {
    return self->withConfig([](Config& c) {
      return QueueSettings{c.MaxJobEnabled, c.MaxJobMB, c.KeepSuccessJobDays, c.KeepJobDays};
    });
  };
  auto queue = Queue::NewQueue(std::move(queueDeps), Abs(baseDir, self->cfg_.DataDir), self->options_.queue);
  if (!queue) return fail(queue.error());
  app->queue_ = std::move(*queue);

  RawServerDeps deps;
  deps.host = &self->host_;
  deps.whitelist = &self->wl_;
  deps.log = self->Log.get();
  deps.print = &self->print_;
  deps.usePrintQueue = [self] { return self->withConfig([](Config& c) { return c.UsePrintQueue; }); };
  deps.portBusy = [self](int port) { return portBusy(self->host_, port); };
  deps.portOwnerPID = [self](int port) { return PortOwnerPID(self->host_, port); };
  deps.enqueue = [self](const std::string& client, const std::string& printer, Reader& data) -> Result<std::string> {
    auto job = self->queue_->AddFromReader("raw", client, printer, "RAW@" + client, 1, data);
    if (!job) return fail(job.error());
    return job->ID;
  };
  deps.listenerLost = [self](const std::string& name, const std::string& why) {
    self->Log->Error("RAW 端口", sprintf("打印机「%s」共享端口停止接收连接：%s，稍后自动重试", name, why));
    self->schedulePortRetry({name});
  };
  app->raw_ = std::make_unique<RawServer>(std::move(deps), self->options_.raw);

  PortRetryHooks hooks;
  hooks.startPrinter = [self](const std::string& name, int port) { return self->raw_->StartPrinter(name, port); };
  hooks.findPrinter = [self](const std::string& name) {
    return self->withConfig([&](Config& c) -> std::optional<PrinterInfo> {
      if (const PrinterInfo* p = c.FindPrinter(name)) return *p;
      return std::nullopt;
    });
  };
  hooks.disable = [self](const std::vector<std::string>& names) {
    self->disablePortFailed(names);
    return true;
  };
  hooks.log = [self](const std::string& level, const std::string& module, const std::string& msg) {
    self->Log->Add(level, module, msg);
  };
  hooks.emitPrinterChanged = [self](const std::string& msg) { self->Notify->Emit("printer_changed", {{"msg", msg}}); };
  app->portRetry_ = std::make_unique<PortRetry>(std::move(hooks), self->options_.portRetry);
  return app;
}

void App::warnNetworkShared(const Config& cfg) {
  if (cfg.AllowShareNetworked) return;
  for (const auto& p : cfg.Printers) {
    if (p.Enabled && p.Networked) {
      Log->Warn("共享", sprintf("打印机「%s」是网络打印机（UNC/TCP-IP），本版本不会再自动关闭共享；如需逐级中转共享，请确认「设置-打印与高级」已开启「允许共享网络打印机」",
                              p.LocalName));
    }
  }
}

Status App::allocateSaveAndSync(std::vector<std::string>* conflicts) {
  std::vector<std::string> failed;
  auto st = withConfig([&](Config& c) -> Status {
    auto found = AllocatePorts(c, [this](int port) { return portBusy(host_, port); });
    if (conflicts != nullptr) *conflicts = std::move(found);
    if (auto saved = c.Save(cfgPath_); !saved) return saved;
    if (conflicts != nullptr) {
      for (const auto& name : *conflicts) {
        Log->Error("RAW 端口", sprintf("打印机「%s」端口分配冲突，请检查手工端口设置", name));
      }
    }
    failed = syncRawLocked(c);
    return {};
  });
  if (!st) return st;
  schedulePortRetry(failed);
  return {};
}

std::vector<std::string> App::syncRawLocked(const Config& c) {
  std::vector<std::pair<std::string, int>> wanted;
  for (const auto& p : c.Printers) {
    if (p.Enabled && p.Port > 0) wanted.emplace_back(p.LocalName, p.Port);
  }
  std::lock_guard raw(rawMu_);
  return raw_->Sync(wanted);
}

void App::schedulePortRetry(const std::vector<std::string>& names) { portRetry_->schedule(names); }

void App::spawnBackground(std::function<void()> fn) {
  if (stop_.stopped()) return;
  background_.spawn(std::move(fn));
}

bool App::sleepUnlessStopping(std::chrono::milliseconds d) { return stop_.sleepFor(d); }

void App::setMissing(const std::string& localName, bool missing) {
  std::unique_lock lock(missingMu_);
  if (missing) missing_.insert(localName);
  else missing_.erase(localName);
}

std::map<std::string, bool> App::OnlineState() const {
  std::shared_lock lock(onlineMu_);
  return online_;
}

void App::setOnline(OnlineMap state) {
  std::unique_lock lock(onlineMu_);
  online_ = std::move(state);
}

// Every event already has its log line where it arose, so this delivery
// adds none; the tray's balloons attach here.
void App::deliverEvent(const Event& e) { (void)e; }

void App::disablePortFailed(const std::vector<std::string>& names) {
  withConfig([&](Config& c) {
    const bool changed = velora::disablePortFailed(
        c, names, [this](const std::string& level, const std::string& module, const std::string& msg) {
          Log->Add(level, module, msg);
        });
    if (!changed) return;
    if (auto st = c.Save(cfgPath_); !st) {
      Log->Error("RAW 端口", "端口占用后保存配置失败：" + st.error().message());
    }
  });
}

Status App::Start() {
  withConfig([&](Config& c) { warnNetworkShared(c); });
  std::vector<std::string> conflicts;
  if (auto st = allocateSaveAndSync(&conflicts); !st) return st;
  const Config cfg = config();

  mon_.Start();
  // The first pass completes here, so the whitelist page has answers as soon
  // as the API is up.
  onlineMon_->Start();

  if (auto st = StartHTTP(); !st) {
    return fail(errorf("API 端口 %d 启动失败（可能被占用）：%v", cfg.HTTPPort, st.error()));
  }

  Log->SetKeepDays(cfg.LogKeepDays);
  Log->Info("系统", sprintf("共享主机「%s」（%s）已就绪：IP %s，API :%d，RAW 端口 %v，白名单 %d 个 IP", cfg.NodeName,
                           cfg.Location, AdvertiseIP(), cfg.HTTPPort, ListeningPorts(), wl_.Count()));

  spawnBackground([this] {
    if (!sleepUnlessStopping(options_.startupScanDelay)) return;
    auto scan = scanPrintersEx(false);
    if (!scan) {
      Log->Warn("扫描打印机", "启动时自动扫描失败：" + scan.error().message());
    } else if (scan->added > 0 || scan->missing > 0) {
      Log->Info("扫描打印机", sprintf("启动时自动扫描完成：新增 %d 台，本机已不存在 %d 台", scan->added, scan->missing));
    }
  });
  return {};
}

namespace {

Result<std::unique_ptr<HttpServer>> listenWithRetry(const HttpHandler& handler, const HttpServerOptions& opts,
                                                    const std::string& host, int port, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto srv = std::make_unique<HttpServer>(handler, opts);
    auto st = srv->listen(host, port);
    if (st) return srv;
    if (std::chrono::steady_clock::now() > deadline) return fail(st.error());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
}

}  // namespace

Status App::StartHTTP() {
  const int configured = config().HTTPPort;
  const int port = httpPort_ >= 1 ? httpPort_.load() : configured;
  HttpHandler handler = [this](const HttpRequest& r, HttpResponse& w) { serveHTTP(r, w); };
  HttpServerOptions opts;
  opts.screen = [this](const HttpRequest& r, HttpResponse& w) { return screenHTTP(r, w); };
  opts.logCrash = [this](const std::string& text) { Log->Error("守护", text); };
  opts.logWarn = [this](const std::string& text) { Log->Warn("API", text); };

  auto srv = listenWithRetry(handler, opts, "0.0.0.0", port, options_.listenWait);
  if (!srv) {
    int candidate = 0;
    for (int p = port + 1; p <= port + 50; ++p) {
      if (probeListen("0.0.0.0", p)) {
        candidate = p;
        break;
      }
    }
    if (candidate == 0) return fail(sprintf("API 端口 %d 及后续 50 个端口均被占用，无法启动", port));
    httpPort_ = candidate;
    Log->Warn("API", sprintf("端口 %d 被占用，本次临时改用 :%d（配置仍为 %d）", port, candidate, configured));
    auto fallback = std::make_unique<HttpServer>(handler, opts);
    if (auto st = fallback->listen("0.0.0.0", candidate); !st) return st;
    srv = std::move(fallback);
  }
  if (httpPort_ == 0) httpPort_ = port;
  (*srv)->start();
  httpSrv_ = std::move(*srv);
  Log->Info("API", sprintf("API 已监听 :%d", httpPort_.load()));
  return {};
}

void App::Stop() {
  std::call_once(stopOnce_, [this] {
    for (auto it = shutdown_.rbegin(); it != shutdown_.rend(); ++it) (*it)();
    stop_.stop();
    if (portRetry_) portRetry_->stop();
    if (raw_) {
      raw_->StopAll();
      // Whatever the clients do, the node does not wait for them: open
      // transfers are cut and end as cut connections.
      raw_->CutConnections();
      (void)raw_->WaitConnectionsFor(std::chrono::seconds(1));
    }
    mon_.Stop();
    if (onlineMon_) onlineMon_->Stop();
    if (httpSrv_) httpSrv_->close();
    background_.wait();
    // The worker ends after the job it is printing; no queue thread outlives Stop.
    if (queue_) queue_->Stop();
    if (Log) {
      Log->Info("系统", "服务已停止");
      Log->Close();
    }
  });
}

Status App::ApplyPrinters() {
  if (auto st = allocateSaveAndSync(nullptr); !st) return st;
  Notify->Emit("printer_changed", {{"msg", "打印机配置已更新"}});
  return {};
}

std::vector<int> App::ListeningPorts() {
  std::lock_guard lock(rawMu_);
  if (!raw_) return {};
  return raw_->Ports();
}

int App::Port() const {
  const int bound = httpPort_.load();
  if (bound > 0) return bound;
  std::lock_guard lock(cfgMu_);
  return cfg_.HTTPPort;
}

std::string App::AdvertiseIP() {
  std::string configured = config().AdvertiseIP;
  if (!configured.empty()) return configured;
  return host_.localIP();
}

Status App::SaveConfig() {
  return withConfig([&](Config& c) { return c.Save(cfgPath_); });
}

bool App::isMissing(const std::string& localName) const {
  std::shared_lock lock(missingMu_);
  for (const auto& m : missing_) {
    if (equalFold(m, localName)) return true;
  }
  return false;
}

std::vector<std::string> App::TrustedOrigins() const {
  const std::string p = std::to_string(Port());
  std::vector<std::string> out = {"http://127.0.0.1:" + p, "http://localhost:" + p, "http://[::1]:" + p};
  out.insert(out.end(), options_.shellOrigins.begin(), options_.shellOrigins.end());
  return out;
}

}  // namespace velora
