// The read routes that describe the node: the status snapshot the window
// polls, the printer list, and the setup offer other nodes read. The printer
// rows (printer_view.h) live here too; the printer routes answer them.
#include <chrono>

#include "core/api/api.h"
#include "core/api/printer_view.h"
#include "core/app/app.h"
#include "core/util/strings.h"

namespace velora {
namespace {

struct Snapshot {
  JsonMap Node;
  std::vector<PrinterView> Printers;
  std::map<std::string, int> QueueStats;
  bool NetworkOk = false;
  std::string NetworkType;
  bool SpoolerRunning = false;
  std::string PrintSystem;
  int WhitelistCnt = 0;
  int ClientCount = 0;
  std::vector<int> RawPorts;

  void toJson(JsonWriter& w) const {
    w.beginObject()
        .field("version", kVersion)
        .field("node", Node)
        .field("printers", Printers)
        .field("queueStats", QueueStats)
        .field("networkOk", NetworkOk)
        .field("networkType", NetworkType)
        .field("spoolerRunning", SpoolerRunning)
        .field("printSystem", PrintSystem)
        .field("whitelistCnt", WhitelistCnt)
        .field("clientCount", ClientCount)
        .field("rawPorts", RawPorts)
        .endObject();
  }
};

JsonMap nodeObject(App& app, const Config& cfg, const std::string& ip) {
  return JsonMap().set("name", cfg.NodeName).set("location", cfg.Location).set("ip", ip).set("httpPort", app.Port());
}

}  // namespace

void PrinterView::toJson(JsonWriter& w) const {
  w.beginObject()
      .field("name", Name)
      .field("localName", LocalName)
      .field("model", Model)
      .field("customModel", CustomModel)
      .field("port", Port)
      .field("enabled", Enabled)
      .field("manualPort", ManualPort)
      .field("hwStatus", HWStatus)
      .field("fault", Fault)
      .field("printing", Printing)
      .field("hidden", Hidden)
      .field("networked", Networked)
      .field("veloraShared", VeloraShared)
      .field("virtual", Virtual)
      .field("missing", Missing)
      .field("default", Default)
      .endObject();
}

std::vector<PrinterView> uiPrinters(App& app, const Config& cfg) {
  std::string def;
  if (auto d = app.print().defaultPrinter()) def = trimmed(*d);
  const bool monitorOn = cfg.EnableStatusMonitor;
  std::vector<PrinterView> rows;
  rows.reserve(cfg.Printers.size());
  for (const auto& p : cfg.Printers) {
    PrinterView v;
    v.Name = p.Name;
    v.LocalName = p.LocalName;
    v.Model = p.Model;
    v.CustomModel = p.CustomModel;
    v.Port = p.Port;
    v.Enabled = p.Enabled;
    v.ManualPort = p.ManualPort;
    v.Hidden = p.Hidden;
    v.Networked = p.Networked;
    v.VeloraShared = p.VeloraShared;
    v.Virtual = p.Virtual;
    if (monitorOn) {
      const auto st = app.monitor().StatusText(p.LocalName);
      v.HWStatus = st.text;
      v.Fault = st.fault;
      v.Printing = st.text == "打印中";
    }
    v.Missing = app.isMissing(p.LocalName);
    v.Default = !def.empty() && equalFold(def, trimSpace(p.LocalName));
    rows.push_back(std::move(v));
  }
  return rows;
}

std::vector<PrinterView> uiPrinters(App& app) { return uiPrinters(app, app.config()); }

std::optional<PrinterView> printerRow(App& app, const std::string& localName) {
  for (auto& row : uiPrinters(app)) {
    if (row.LocalName == localName) return std::move(row);
  }
  return std::nullopt;
}

void apiStatus(App& app, const HttpRequest&, HttpResponse& w) {
  const Config cfg = app.config();
  std::string ip = cfg.AdvertiseIP.empty() ? app.host().localIP() : cfg.AdvertiseIP;
  if (ip.empty()) ip = "127.0.0.1";
  Snapshot s;
  s.Node = nodeObject(app, cfg, ip);
  s.Printers = uiPrinters(app, cfg);
  s.QueueStats = app.queue().Stats();
  s.NetworkOk = app.monitor().NetworkOK();
  s.NetworkType = app.host().networkType();
  s.SpoolerRunning = app.print().spoolerRunning();
  s.PrintSystem = app.print().backendName();
  s.WhitelistCnt = app.whitelist().Count();
  s.ClientCount = app.raw().ClientCount(std::chrono::seconds(300));
  s.RawPorts = app.ListeningPorts();
  writeJSON(w, s);
}

void apiPrinters(App& app, const HttpRequest&, HttpResponse& w) {
  const Config cfg = app.config();
  writeJSON(w, JsonMap().set("printers", uiPrinters(app, cfg)));
}

void apiSetup(App& app, const HttpRequest& r, HttpResponse& w) {
  const Config cfg = app.config();
  std::vector<JsonMap> printers;
  for (const auto& p : cfg.Printers) {
    if (!p.Enabled) continue;
    JsonMap out;
    out.set("name", p.Name).set("localName", p.LocalName).set("model", p.Model).set("customModel", p.CustomModel);
    if (p.Port != 0) out.set("port", p.Port);
    if (app.isMissing(p.LocalName)) out.set("missing", true);
    printers.push_back(std::move(out));
  }
  std::string ip = cfg.AdvertiseIP.empty() ? app.host().localIP() : cfg.AdvertiseIP;
  // Without a configured or detected address, name the address the caller
  // reached us on: that is the one it can install from.
  if (ip.empty()) ip = hostOfAddr(r.localAddr);
  writeJSON(w, JsonMap().set("node", nodeObject(app, cfg, ip)).set("printers", printers));
}

}  // namespace velora
