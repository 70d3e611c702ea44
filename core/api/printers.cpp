// Placeholder until this route group is built.
#include "core/api/api.h"
#include "core/app.h"
namespace velora {
void apiPrinterToggle(App&, const HttpRequest&, HttpResponse& w) { writeFail(w, "此功能尚未提供"); }
void apiPrinterUpdate(App&, const HttpRequest&, HttpResponse& w) { writeFail(w, "此功能尚未提供"); }
void apiPrinterHide(App&, const HttpRequest&, HttpResponse& w) { writeFail(w, "此功能尚未提供"); }
void apiPrinterScan(App&, const HttpRequest&, HttpResponse& w) { writeFail(w, "此功能尚未提供"); }
void apiPrinterOpenDevices(App&, const HttpRequest&, HttpResponse& w) { writeFail(w, "此功能尚未提供"); }
void apiPrinterSetDefault(App&, const HttpRequest&, HttpResponse& w) { writeFail(w, "此功能尚未提供"); }
void apiPrinterForget(App&, const HttpRequest&, HttpResponse& w) { writeFail(w, "此功能尚未提供"); }
}  // namespace velora
