#include "platform/cups/cups_port_name.h"

#include <cups/cups.h>
#include <unistd.h>

#include <climits>

#include "core/install/port_name.h"
#include "core/util/strings.h"

namespace velora {
namespace {

struct ParsedUri {
  std::string scheme;  // lower case
  std::string host;
  int port = 0;
  std::string resource;  // path and query, percent-decoded
};

// httpSeparateURI gives the default port of the schemes it knows (9100 for
// socket, 631 for ipp), so a socket URI without a port reads as 9100.
bool parseUri(std::string_view uri, ParsedUri& out) {
  const std::string text(uri);
  char scheme[64], user[256], host[1024], resource[2048];
  int port = 0;
  const http_uri_status_t st = httpSeparateURI(HTTP_URI_CODING_ALL, text.c_str(), scheme, sizeof scheme, user,
                                               sizeof user, host, sizeof host, &port, resource, sizeof resource);
  if (st < HTTP_URI_STATUS_OK) return false;
  out.scheme = asciiLower(scheme);
  out.host = host;
  out.port = port;
  out.resource = resource;
  return true;
}

std::string schemeOf(std::string_view uri) {
  const size_t colon = uri.find(':');
  return colon == std::string_view::npos ? std::string() : asciiLower(uri.substr(0, colon));
}

bool isLoopbackAddress(std::string_view host) {
  if (host == "::1" || host == "0:0:0:0:0:0:0:1") return true;
  if (!startsWith(host, "127.")) return false;
  const auto parts = split(host, ".");
  if (parts.size() != 4) return false;
  for (const auto& p : parts) {
    const auto v = parseInt(p);
    if (!v || *v < 0 || *v > 255) return false;
  }
  return true;
}

}  // namespace

bool isThisMachineHost(std::string_view host, const std::vector<std::string>& localNames) {
  if (host.empty()) return true;
  const std::string h = asciiLower(host);
  if (h == "localhost" || h == "localhost.localdomain" || endsWith(h, ".localhost") || isLoopbackAddress(h)) {
    return true;
  }
  for (const auto& n : localNames) {
    if (!n.empty() && asciiLower(n) == h) return true;
  }
  return false;
}

namespace {

bool isIppFamily(std::string_view scheme) {
  return scheme == "ipp" || scheme == "ipps" || scheme == "http" || scheme == "https";
}

// The last non-empty path segment, without the query.
std::string lastSegment(std::string_view resource) {
  const size_t q = resource.find('?');
  std::string_view path = resource.substr(0, q);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string sharePortName(const ParsedUri& u, const std::string& queueName) {
  std::string queue = lastSegment(u.resource);
  if (queue.empty()) queue = queueName;
  return "\\\\" + u.host + "\\" + queue;
}

}  // namespace

std::vector<std::string> localHostNames() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return {};
  const std::string name = buf;
  std::vector<std::string> out{name};
  if (endsWith(asciiLower(name), ".local")) {
    out.push_back(name.substr(0, name.size() - 6));
  } else {
    out.push_back(name + ".local");
  }
  return out;
}

std::string cupsPortName(const CupsQueueFacts& queue, const std::vector<std::string>& localNames) {
  ParsedUri u;
  if (queue.remote) {
    for (const std::string* uri : {&queue.printerUri, &queue.deviceUri}) {
      if (parseUri(*uri, u) && isIppFamily(u.scheme) && !u.host.empty()) return sharePortName(u, queue.name);
    }
    return queue.deviceUri;
  }
  if (!parseUri(queue.deviceUri, u) || u.host.empty()) return queue.deviceUri;
  if (u.scheme == "socket") return installPortName(u.host, u.port);
  if (isIppFamily(u.scheme) && !isThisMachineHost(u.host, localNames)) return sharePortName(u, queue.name);
  return queue.deviceUri;
}

std::string socketUriHost(std::string_view deviceUri) {
  ParsedUri u;
  if (!parseUri(deviceUri, u) || u.scheme != "socket") return {};
  return u.host;
}

bool isVirtualDeviceUri(std::string_view deviceUri) {
  const std::string scheme = schemeOf(deviceUri);
  return scheme == "file" || scheme == "cups-pdf";
}

}  // namespace velora
