// The settings route: the whole configuration as stored.
#include "core/api/api.h"
#include "core/app.h"

namespace velora {

void apiSettings(App& app, const HttpRequest& r, HttpResponse& w) {
  if (r.method == "POST") {
    writeFail(w, "修改设置的功能尚未提供");
    return;
  }
  writeJSON(w, app.config());
}

}  // namespace velora

namespace velora {
// Placeholders until the whitelist and local printer routes are built.
void apiWhitelist(App&, const HttpRequest&, HttpResponse& w) { writeFail(w, "此功能尚未提供"); }
void apiLocalPrinters(App&, const HttpRequest&, HttpResponse& w) { writeFail(w, "此功能尚未提供"); }
}  // namespace velora
