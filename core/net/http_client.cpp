#include "core/net/http_client.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/net/listen.h"
#include "core/util/format.h"
#include "core/util/strings.h"

namespace velora {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

struct ParsedUrl {
  std::string host;
  std::string port = "80";
  std::string target = "/";
};

Result<ParsedUrl> parseHttpUrl(const std::string& url) {
  constexpr std::string_view scheme = "http://";
  if (!startsWith(asciiLower(url.substr(0, scheme.size())), scheme)) {
    return fail(sprintf("unsupported URL %q (only http:// is supported)", url));
  }
  std::string rest = url.substr(scheme.size());
  ParsedUrl out;
  const auto slash = rest.find_first_of("/?");
  std::string authority = rest.substr(0, slash);
  if (slash != std::string::npos) {
    out.target = rest.substr(slash);
    if (out.target[0] == '?') out.target = "/" + out.target;
  }
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string::npos) return fail(sprintf("invalid URL %q", url));
    out.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return fail(sprintf("invalid URL %q", url));
      out.port = authority.substr(close + 2);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string::npos) {
    out.host = authority.substr(0, colon);
    out.port = authority.substr(colon + 1);
  } else {
    out.host = authority;
  }
  if (out.host.empty() || out.port.empty()) return fail(sprintf("invalid URL %q", url));
  return out;
}

}  // namespace

Result<HttpClientResponse> httpRequest(const HttpClientRequest& request) {
  auto url = parseHttpUrl(request.url);
  if (!url) return fail(url.error());
  try {
    asio::io_context io;
    tcp::resolver resolver(io);
    beast::tcp_stream stream(io);
    const auto deadline = std::chrono::steady_clock::now() + request.timeout;
    beast::error_code result;
    HttpClientResponse out;

    bhttp::request<bhttp::string_body> req;
    req.method_string(request.method);
    req.target(url->target);
    req.version(11);
    const bool v6 = url->host.find(':') != std::string::npos;
    const std::string hostHeader = (v6 ? "[" + url->host + "]" : url->host) + (url->port == "80" ? "" : ":" + url->port);
    req.set(bhttp::field::host, hostHeader);
    req.set(bhttp::field::user_agent, "Velora/2.0.0");
    for (const auto& [k, v] : request.headers) req.set(k, v);
    req.body() = request.body;
    if (!request.body.empty() || request.method == "POST") req.prepare_payload();
    req.keep_alive(false);

    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);
    parser.header_limit(1 << 20);

    // A short timer guards the resolver, which tcp_stream's deadline does not cover.
    asio::steady_timer guard(io);
    guard.expires_at(deadline);
    guard.async_wait([&](beast::error_code ec) {
      if (!ec) {
        resolver.cancel();
        stream.cancel();
      }
    });

    resolver.async_resolve(url->host, url->port, [&](beast::error_code ec, tcp::resolver::results_type results) {
      if (ec) {
        result = ec == asio::error::operation_aborted ? beast::error::timeout : ec;
        guard.cancel();
        return;
      }
      stream.expires_at(deadline);
      stream.async_connect(results, [&](beast::error_code cec, const tcp::endpoint&) {
        if (cec) {
          result = cec;
          guard.cancel();
          return;
        }
        closeOnExec(stream.socket());
        stream.expires_at(deadline);
        bhttp::async_write(stream, req, [&](beast::error_code wec, size_t) {
          if (wec) {
            result = wec;
            guard.cancel();
            return;
          }
          stream.expires_at(deadline);
          bhttp::async_read(stream, buffer, parser, [&](beast::error_code rec, size_t) {
            result = rec;
            guard.cancel();
          });
        });
      });
    });
    io.run();

    if (result && !(result == bhttp::error::end_of_stream && parser.is_header_done())) {
      if (result == beast::error::timeout || result == asio::error::operation_aborted) {
        return fail(Error(sprintf("%s %q: 请求超时（%dms）", request.method, request.url,
                                  static_cast<long long>(request.timeout.count())),
                          ErrorKind::Timeout));
      }
      return fail(sprintf("%s %q: %s", request.method, request.url, result.message()));
    }
    auto& msg = parser.get();
    out.status = static_cast<int>(msg.result_int());
    for (const auto& field : msg) out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    out.body = std::move(msg.body());
    if (out.body.size() > request.maxBody) out.body.resize(request.maxBody);
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    return out;
  } catch (const std::exception& e) {
    return fail(sprintf("%s %q: %s", request.method, request.url, e.what()));
  }
}

}  // namespace velora
