// The API frame: the route table with its guards, the JSON answer writer and
// the small helpers every handler uses. Handlers are short functions that
// decode the request, call the service and answer through writeJSON.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/api/http.h"
#include "core/util/json_writer.h"

namespace velora {

class App;

inline constexpr const char* kJsonContentType = "application/json; charset=utf-8";

enum class Guard { None, Whitelist, Local };

using ApiHandler = void (*)(App&, const HttpRequest&, HttpResponse&);

struct Route {
  std::string_view path;
  Guard guard;
  ApiHandler handler;
};

// path -> guard -> handler, in one place; the catch-all is not listed.
const std::vector<Route>& routeTable();

template <class T>
void writeJSON(HttpResponse& w, const T& v) {
  w.setHeader("Content-Type", kJsonContentType);
  w.write(toJsonBody(v));
}
// {"error": message, "ok": false}
void writeFail(HttpResponse& w, const std::string& message);
// {"ok": true} plus extra keys.
void writeOK(HttpResponse& w, JsonMap extra = {});
// Answers "仅支持 POST" unless the method is POST; true when it answered.
bool refuseNonPost(const HttpRequest& r, HttpResponse& w);

std::string clientIP(const HttpRequest& r);
bool validIPv4(std::string_view s);

// Handlers of the read routes.
void apiStatus(App& app, const HttpRequest& r, HttpResponse& w);
void apiSetup(App& app, const HttpRequest& r, HttpResponse& w);
void apiPrinters(App& app, const HttpRequest& r, HttpResponse& w);
// The settings (api/settings.cpp).
void apiSettings(App& app, const HttpRequest& r, HttpResponse& w);
void apiLogs(App& app, const HttpRequest& r, HttpResponse& w);
void apiLogsClear(App& app, const HttpRequest& r, HttpResponse& w);
void apiWebUI(App& app, const HttpRequest& r, HttpResponse& w);

// Printer management (api/printers.cpp).
void apiPrinterToggle(App& app, const HttpRequest& r, HttpResponse& w);
void apiPrinterUpdate(App& app, const HttpRequest& r, HttpResponse& w);
void apiPrinterHide(App& app, const HttpRequest& r, HttpResponse& w);
void apiPrinterScan(App& app, const HttpRequest& r, HttpResponse& w);
void apiPrinterOpenDevices(App& app, const HttpRequest& r, HttpResponse& w);
void apiPrinterSetDefault(App& app, const HttpRequest& r, HttpResponse& w);
void apiPrinterForget(App& app, const HttpRequest& r, HttpResponse& w);
// Residual printers and the print service (api/printer_repair.cpp).
void apiPrinterResidual(App& app, const HttpRequest& r, HttpResponse& w);
void apiPrinterCleanupResidual(App& app, const HttpRequest& r, HttpResponse& w);
void apiPrinterDeleteWithRegistry(App& app, const HttpRequest& r, HttpResponse& w);
void apiPrinterStartSpooler(App& app, const HttpRequest& r, HttpResponse& w);
void apiPrinterClearQueueRestart(App& app, const HttpRequest& r, HttpResponse& w);
// The job queue (api/jobs.cpp).
void apiJobs(App& app, const HttpRequest& r, HttpResponse& w);
void apiJobCancel(App& app, const HttpRequest& r, HttpResponse& w);
void apiJobRetry(App& app, const HttpRequest& r, HttpResponse& w);
void apiJobRetryMany(App& app, const HttpRequest& r, HttpResponse& w);
void apiJobOpenFolder(App& app, const HttpRequest& r, HttpResponse& w);
void apiOpenPath(App& app, const HttpRequest& r, HttpResponse& w);
// The whitelist (api/whitelist.cpp).
void apiWhitelist(App& app, const HttpRequest& r, HttpResponse& w);
// Local printers (api/settings.cpp).
void apiLocalPrinters(App& app, const HttpRequest& r, HttpResponse& w);
// Tools, logs folder, disk, about and diagnostics (api/tools.cpp).
void apiLogsOpenFolder(App& app, const HttpRequest& r, HttpResponse& w);
void apiDisk(App& app, const HttpRequest& r, HttpResponse& w);
void apiToolsShortcut(App& app, const HttpRequest& r, HttpResponse& w);
void apiToolsResetConfig(App& app, const HttpRequest& r, HttpResponse& w);
void apiToolsRestart(App& app, const HttpRequest& r, HttpResponse& w);
void apiAbout(App& app, const HttpRequest& r, HttpResponse& w);
void apiAboutQR(App& app, const HttpRequest& r, HttpResponse& w);
void apiDebugInfo(App& app, const HttpRequest& r, HttpResponse& w);
void apiCopyClipboard(App& app, const HttpRequest& r, HttpResponse& w);

}  // namespace velora
