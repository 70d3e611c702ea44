// The index-page injector and the embedded file handler.
#include <gtest/gtest.h>

#include "desktop/webui.h"

namespace velora {
namespace {

constexpr const char* kScript =
    "<script>window.__VL_API__='http://127.0.0.1:34091';try{localStorage.setItem('vl-api-port','34091')}catch(e){}"
    "</script>";

TEST(InjectApiPortHTML, PlacesTheScriptOnceBeforeTheFirstHeadEnd) {
  struct Case {
    std::string html, want;
  };
  const std::string s = kScript;
  const Case cases[] = {
      {"<html><head><title>x</title></head><body></body></html>",
       "<html><head><title>x</title>" + s + "</head><body></body></html>"},
      {"<head></head><head></head>", "<head>" + s + "</head><head></head>"},
      {"<p>no head</p>", s + "<p>no head</p>"},
      {"", s},
      {"<head>vl-api-port</head>", "<head>vl-api-port</head>"},
  };
  for (const auto& c : cases) EXPECT_EQ(injectApiPortHTML(c.html, 34091), c.want) << c.html;
}

HttpResponse serve(const HttpHandler& h, const std::string& method, const std::string& path) {
  HttpRequest r;
  r.method = method;
  r.path = path;
  r.target = path;
  HttpResponse w;
  h(r, w);
  return w;
}

TEST(IndexInjector, RewritesOnlyPlainHtmlIndexAnswersToGet) {
  struct Case {
    std::string method, path, type, encoding;
    int status;
    bool rewritten;
  };
  const Case cases[] = {
      {"GET", "/", "text/html; charset=utf-8", "", 200, true},
      {"GET", "/index.html", "text/html", "identity", 200, true},
      {"GET", "/sub/dir/index.html", "TEXT/HTML", "", 200, true},
      {"HEAD", "/", "text/html", "", 200, false},
      {"POST", "/", "text/html", "", 200, false},
      {"GET", "/app.js", "text/html", "", 200, false},
      {"GET", "/", "text/html", "gzip", 200, false},
      {"GET", "/", "text/plain", "", 200, false},
      {"GET", "/", "text/html", "", 404, false},
      {"GET", "/", "text/html", "", 0, true},  // no status recorded means 200
  };
  const std::string page = "<html><head></head><body>x</body></html>";
  for (const auto& c : cases) {
    HttpHandler inner = [&](const HttpRequest&, HttpResponse& w) {
      w.setHeader("Content-Type", c.type);
      if (!c.encoding.empty()) w.setHeader("Content-Encoding", c.encoding);
      w.setHeader("Content-Length", std::to_string(page.size()));
      w.setHeader("X-Extra", "kept");
      if (c.status != 0) w.writeHeader(c.status);
      w.body = page;  // a handler that fills the body without recording a status
    };
    auto w = serve(indexInjector(inner, [] { return 34091; }), c.method, c.path);
    const std::string label = c.method + " " + c.path + " " + c.type + " " + c.encoding;
    EXPECT_EQ(w.header("X-Extra"), "kept") << label;
    if (c.rewritten) {
      EXPECT_EQ(w.body, injectApiPortHTML(page, 34091)) << label;
      EXPECT_EQ(w.header("Content-Length"), std::to_string(w.body.size())) << label;
      EXPECT_EQ(w.status, 200);
    } else {
      EXPECT_EQ(w.body, page) << label;
    }
  }
}

TEST(EmbeddedFiles, ServesTheIndexAndRefusesUnknownPaths) {
  auto h = embeddedFilesHandler();
  auto index = serve(h, "GET", "/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(index.body.find("<html"), std::string::npos);
  EXPECT_EQ(index.body, serve(h, "GET", "/index.html").body);
  EXPECT_EQ(serve(h, "GET", "/../config.json").status, 404);
  EXPECT_EQ(serve(h, "GET", "/nope.js").status, 404);
  auto head = serve(h, "HEAD", "/");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

}  // namespace
}  // namespace velora
