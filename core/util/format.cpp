#include "core/util/format.h"

#include <fmt/printf.h>

#include <charconv>
#include <cstring>
#include <system_error>

#include "core/util/strings.h"

namespace velora {

Error systemError(int errnum, std::string_view context) {
  std::string text = std::generic_category().message(errnum);
  ErrorKind kind = ErrorKind::Other;
  switch (errnum) {
    case ENOENT: kind = ErrorKind::NotFound; break;
    case EEXIST: kind = ErrorKind::Exists; break;
    case EACCES:
    case EPERM: kind = ErrorKind::Permission; break;
    case ENOSPC: kind = ErrorKind::NoSpace; break;
    case ETIMEDOUT: kind = ErrorKind::Timeout; break;
    default: break;
  }
  if (!context.empty()) text = std::string(context) + ": " + text;
  return Error(std::move(text), kind, errnum);
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::sprintf("\\x%02x", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

namespace fmtdetail {
namespace {

std::string shortestDouble(double d) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, res.ptr);
}

std::string defaultText(const Arg& a) {
  struct V {
    std::string operator()(long long v) const { return std::to_string(v); }
    std::string operator()(unsigned long long v) const { return std::to_string(v); }
    std::string operator()(double v) const { return shortestDouble(v); }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(const std::string& v) const { return v; }
    std::string operator()(const IntList& v) const {
      std::string out = "[";
      for (size_t i = 0; i < v.values.size(); ++i) {
        if (i) out += ' ';
        out += std::to_string(v.values[i]);
      }
      return out + "]";
    }
  };
  return std::visit(V{}, a);
}

const char* typeName(const Arg& a) {
  switch (a.index()) {
    case 0: return "int";
    case 1: return "uint";
    case 2: return "float64";
    case 3: return "bool";
    case 4: return "string";
    default: return "[]int";
  }
}

std::string badVerb(char verb, const Arg& a) {
  return std::string("%!") + verb + "(" + typeName(a) + "=" + defaultText(a) + ")";
}

std::string one(const std::string& spec, char verb, const Arg& a) {
  // spec holds flags/width/precision without the leading % and the verb.
  const std::string f = "%" + spec;
  switch (verb) {
    case 'd':
    case 'x':
    case 'X':
    case 'o':
    case 'c':
      if (auto* v = std::get_if<long long>(&a)) return fmt::sprintf(f + verb, *v);
      if (auto* v = std::get_if<unsigned long long>(&a)) return fmt::sprintf(f + verb, *v);
      if (auto* v = std::get_if<bool>(&a)) return fmt::sprintf(f + verb, *v ? 1 : 0);
      if ((verb == 'x' || verb == 'X') && std::holds_alternative<std::string>(a)) {
        return fmt::sprintf(f + 's', toHex(std::get<std::string>(a), verb == 'X'));
      }
      return badVerb(verb, a);
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
      if (auto* v = std::get_if<double>(&a)) return fmt::sprintf(f + verb, *v);
      return badVerb(verb, a);
    case 'q':
      if (auto* v = std::get_if<std::string>(&a)) return fmt::sprintf(f + 's', quote(*v));
      return badVerb(verb, a);
    case 's':
    case 'v':
    case 'w':
      if (verb == 's' && !std::holds_alternative<std::string>(a) && !std::holds_alternative<IntList>(a)) {
        return badVerb(verb, a);
      }
      return fmt::sprintf(f + 's', defaultText(a));
    case 't':
      if (auto* v = std::get_if<bool>(&a)) return fmt::sprintf(f + 's', *v ? "true" : "false");
      return badVerb(verb, a);
    default: return badVerb(verb, a);
  }
}

}  // namespace

std::string formatArgs(std::string_view format, const std::vector<Arg>& args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    if (format[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < format.size() && std::strchr("-+# 0", format[j]) != nullptr) ++j;
    while (j < format.size() && format[j] >= '0' && format[j] <= '9') ++j;
    if (j < format.size() && format[j] == '.') {
      ++j;
      while (j < format.size() && format[j] >= '0' && format[j] <= '9') ++j;
    }
    if (j >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = format[j];
    const std::string spec(format.substr(i + 1, j - i - 1));
    if (next >= args.size()) {
      out += std::string("%!") + verb + "(MISSING)";
    } else {
      out += one(spec, verb, args[next++]);
    }
    i = j;
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += std::string(typeName(args[k])) + "=" + defaultText(args[k]);
    }
    out += ")";
  }
  return out;
}

}  // namespace fmtdetail
}  // namespace velora
