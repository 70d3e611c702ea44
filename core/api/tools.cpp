// Placeholder until this route group is built.
#include "core/api/api.h"
#include "core/app.h"
namespace velora {
void apiLogsOpenFolder(App&, const HttpRequest&, HttpResponse& w) { writeFail(w, "此功能尚未提供"); }
void apiDisk(App&, const HttpRequest&, HttpResponse& w) { writeFail(w, "此功能尚未提供"); }
void apiToolsShortcut(App&, const HttpRequest&, HttpResponse& w) { writeFail(w, "此功能尚未提供"); }
void apiToolsResetConfig(App&, const HttpRequest&, HttpResponse& w) { writeFail(w, "此功能尚未提供"); }
void apiToolsRestart(App&, const HttpRequest&, HttpResponse& w) { writeFail(w, "此功能尚未提供"); }
void apiAbout(App&, const HttpRequest&, HttpResponse& w) { writeFail(w, "此功能尚未提供"); }
void apiAboutQR(App&, const HttpRequest&, HttpResponse& w) { writeFail(w, "此功能尚未提供"); }
void apiDebugInfo(App&, const HttpRequest&, HttpResponse& w) { writeFail(w, "此功能尚未提供"); }
void apiCopyClipboard(App&, const HttpRequest&, HttpResponse& w) { writeFail(w, "此功能尚未提供"); }
}  // namespace velora
