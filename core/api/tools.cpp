// The tools page (desktop shortcut, configuration reset, restart), the log
// folder, the disk panel, the about page, the diagnostics and the clipboard.
#include "core/diagnostics/about.h"
#include "core/api/api.h"
#include "core/app/app.h"
#include "core/diagnostics/diagnostics.h"
#include "core/monitor/disk.h"
#include "core/util/file.h"
#include "core/util/format.h"
#include "core/util/json.h"

namespace velora {
namespace {

// What the disk panel shows when it previews its warnings.
constexpr uint64_t kSimLowFree = 16106127360ULL;      // 15 GiB
constexpr uint64_t kSimCriticalFree = 8589934592ULL;  // 8 GiB

// {"resetPorts": bool}; anything that does not say false keeps the ports reset.
bool resetPortsWanted(const std::string& body) {
  auto parsed = parseJson(body);
  if (!parsed) return true;
  bool resetPorts = true;
  if (!decodeRecord(*parsed, "resetRequest", {{"resetPorts", jsonBool(resetPorts)}})) return true;
  return resetPorts;
}

}  // namespace

void apiLogsOpenFolder(App& app, const HttpRequest& r, HttpResponse& w) {
  if (refuseNonPost(r, w)) return;
  const std::string dir = app.Log->LogDir();
  if (dir.empty()) {
    writeFail(w, "日志目录为空");
    return;
  }
  if (!fileExists(dir)) {
    writeFail(w, "日志目录不存在");
    return;
  }
  app.Log->Info("API", "打开日志目录：" + dir);
  if (auto st = app.host().shellOpen(dir); !st) {
    app.Log->Error("API", "打开日志目录失败：" + st.error().message());
    writeFail(w, st.error().message());
    return;
  }
  writeOK(w);
}

void apiDisk(App& app, const HttpRequest& r, HttpResponse& w) {
  DiskInfo info = Disk(app);
  const std::string sim = r.queryValue("sim");
  if (sim == "low" || sim == "critical") {
    for (auto& d : info.Drives) d.Free = sim == "low" ? kSimLowFree : kSimCriticalFree;
  }
  writeJSON(w, info);
}

void apiToolsShortcut(App& app, const HttpRequest& r, HttpResponse& w) {
  if (refuseNonPost(r, w)) return;
  if (auto st = app.host().createDesktopShortcut(); !st) {
    app.Log->Warn("Tools", "创建桌面快捷方式失败: " + st.error().message());
    writeFail(w, st.error().message());
    return;
  }
  const std::string message = "已在桌面创建「Velora」快捷方式";
  app.Log->Info("Tools", message);
  writeOK(w, JsonMap().set("message", message));
}

void apiToolsResetConfig(App& app, const HttpRequest& r, HttpResponse& w) {
  if (refuseNonPost(r, w)) return;
  const bool resetPorts = resetPortsWanted(r.body);
  // Only the file is reset; the running node keeps its configuration until
  // it restarts. The lock keeps a concurrent save from interleaving.
  auto st = app.withConfig(
      [&](Config&) { return ResetConfig(app.ConfigPath(), resetPorts, app.options().machineID); });
  if (!st) {
    app.Log->Warn("Tools", "重置配置文件失败: " + st.error().message());
    writeFail(w, st.error().message());
    return;
  }
  if (resetPorts) {
    app.Log->Info("Tools", "配置文件已重置（含端口，重启后生效）");
    writeOK(w, JsonMap().set("message", "配置文件已重置，重启程序后生效"));
  } else {
    app.Log->Info("Tools", "配置文件已重置（保留打印机端口，重启后生效）");
    writeOK(w, JsonMap().set("message", "配置已重置（保留打印机端口），重启程序后生效"));
  }
}

void apiToolsRestart(App& app, const HttpRequest& r, HttpResponse& w) {
  if (refuseNonPost(r, w)) return;
  if (!app.Restart) {
    writeFail(w, "重启功能不可用");
    return;
  }
  app.Log->Info("Tools", "用户请求重启程序");
  writeOK(w, JsonMap().set("message", "程序即将重启"));
  // After the answer has gone out, so the page learns of the restart.
  w.afterSend = app.Restart;
}

void apiAbout(App&, const HttpRequest&, HttpResponse& w) {
  w.setHeader("Cache-Control", "no-store");
  writeOK(w, JsonMap().set("content", readAboutText()));
}

// The about page has no picture of its own yet.
void apiAboutQR(App&, const HttpRequest&, HttpResponse& w) {
  w.writeHeader(404);
  writeJSON(w, JsonMap().set("error", "内置二维码资源缺失"));
}

void apiDebugInfo(App& app, const HttpRequest&, HttpResponse& w) { writeJSON(w, debugInfo(app)); }

void apiCopyClipboard(App& app, const HttpRequest& r, HttpResponse& w) {
  if (refuseNonPost(r, w)) return;
  const std::string text = r.formValue("text");
  if (text.empty()) {
    writeFail(w, "内容为空");
    return;
  }
  if (auto st = app.host().setClipboardText(text); !st) {
    app.Log->Error("API", sprintf("复制剪贴板失败：%v", st.error()));
    writeFail(w, st.error().message());
    return;
  }
  writeOK(w);
}

}  // namespace velora
