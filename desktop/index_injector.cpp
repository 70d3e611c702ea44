#include <string_view>

#include "core/util/strings.h"
#include "desktop/webui.h"

namespace velora {

std::string injectApiPortHTML(const std::string& html, int port) {
  if (html.find("vl-api-port") != std::string::npos) return html;
  const std::string p = std::to_string(port);
  const std::string script = "<script>window.__VL_API__='http://127.0.0.1:" + p +
                             "';try{localStorage.setItem('vl-api-port','" + p + "')}catch(e){}</script>";
  const auto head = html.find("</head>");
  if (head == std::string::npos) return script + html;
  std::string out = html;
  out.insert(head, script);
  return out;
}

HttpHandler indexInjector(HttpHandler next, std::function<int()> port) {
  return [next = std::move(next), port = std::move(port)](const HttpRequest& r, HttpResponse& w) {
    const bool captured =
        r.method == "GET" && (r.path == "/" || r.path == "/index.html" || endsWith(r.path, "/index.html"));
    if (!captured) {
      next(r, w);
      return;
    }
    // Record the wrapped handler's answer apart, then copy it onto w.
    HttpResponse rec;
    next(r, rec);
    if (rec.status == 0) rec.status = 200;
    const std::string type = asciiLower(rec.header("Content-Type"));
    const std::string encoding = asciiLower(rec.header("Content-Encoding"));
    if (rec.status == 200 && contains(type, "text/html") && (encoding.empty() || encoding == "identity")) {
      rec.body = injectApiPortHTML(rec.body, port());
      rec.setHeader("Content-Length", std::to_string(rec.body.size()));
    }
    for (auto& [k, v] : rec.headers) w.addHeader(k, v);
    w.writeHeader(rec.status);
    w.write(rec.body);
    if (rec.afterSend) w.afterSend = std::move(rec.afterSend);
  };
}

}  // namespace velora
