#include "desktop/webui.h"

#include <string_view>

#include "core/util/strings.h"
#include "desktop/webui_files.h"

namespace velora {
namespace {

std::string contentType(std::string_view path) {
  struct Kind {
    std::string_view ext, type;
  };
  static constexpr Kind kinds[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  };
  const std::string lower = asciiLower(path);
  for (const auto& k : kinds) {
    if (endsWith(lower, k.ext)) return std::string(k.type);
  }
  return "application/octet-stream";
}

}  // namespace

HttpHandler embeddedFilesHandler() {
  return [](const HttpRequest& r, HttpResponse& w) {
    std::string path = r.path.empty() || r.path == "/" ? "/index.html" : r.path;
    for (const auto& f : webui::files()) {
      if (path == f.path) {
        w.setHeader("Content-Type", contentType(path));
        w.setHeader("Content-Length", std::to_string(f.size));
        w.writeHeader(200);
        if (r.method != "HEAD") w.write(std::string_view(reinterpret_cast<const char*>(f.data), f.size));
        return;
      }
    }
    w.setHeader("Content-Type", "text/plain; charset=utf-8");
    w.writeHeader(404);
    w.write("404 page not found\n");
  };
}

}  // namespace velora
