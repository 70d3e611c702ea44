// Placeholder until this route group is built.
#include "core/api/api.h"
#include "core/app.h"
namespace velora {
void apiPrinterResidual(App&, const HttpRequest&, HttpResponse& w) { writeFail(w, "此功能尚未提供"); }
void apiPrinterCleanupResidual(App&, const HttpRequest&, HttpResponse& w) { writeFail(w, "此功能尚未提供"); }
void apiPrinterDeleteWithRegistry(App&, const HttpRequest&, HttpResponse& w) { writeFail(w, "此功能尚未提供"); }
void apiPrinterStartSpooler(App&, const HttpRequest&, HttpResponse& w) { writeFail(w, "此功能尚未提供"); }
void apiPrinterClearQueueRestart(App&, const HttpRequest&, HttpResponse& w) { writeFail(w, "此功能尚未提供"); }
}  // namespace velora
