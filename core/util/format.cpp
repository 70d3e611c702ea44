#include "core/util/format.h"

#include <fmt/printf.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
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

namespace {

// Code points strconv.Quote writes as \u escapes although they are valid:
// controls, separators and invisible format characters, which would hide or
// break a quoted name in a log line.
bool quoteAsEscape(char32_t cp) {
  return (cp >= 0x80 && cp <= 0xA0) || cp == 0xAD || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202F) || (cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 || cp == 0xFEFF ||
         (cp >= 0xFFF9 && cp <= 0xFFFB);
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t start = i;
      bool valid = true;
      const char32_t cp = decodeUtf8(s, i, &valid);
      if (!valid) {
        out += fmt::sprintf("\\x%02x", c);
      } else if (quoteAsEscape(cp)) {
        out += fmt::sprintf("\\u%04x", static_cast<unsigned>(cp));
      } else {
        out.append(s.substr(start, i - start));
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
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

// Go's %v of a float64 (%g with the shortest digits): the exponent form is
// chosen by the exponent alone, below -4 or from 6 on, so 1e6 prints 1e+06.
std::string goFloatText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view text(buf, static_cast<size_t>(sci.ptr - buf));
  const size_t e = text.find('e');  // to_chars writes e+XX or e-XX
  int exp = 0;
  std::from_chars(text.data() + e + 2, text.data() + text.size(), exp);
  if (text[e + 1] == '-') exp = -exp;
  if (exp < -4 || exp >= 6) return std::string(text);
  auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

std::string defaultText(const Arg& a) {
  struct V {
    std::string operator()(long long v) const { return std::to_string(v); }
    std::string operator()(unsigned long long v) const { return std::to_string(v); }
    std::string operator()(double v) const { return goFloatText(v); }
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

// Flags, width and precision of one verb. Widths and precisions count code
// points, as Go counts runes, so Chinese names line up and are never cut in
// the middle of a character.
struct Spec {
  std::string flags;  // as written, handed on to fmt for numbers
  bool minus = false;
  bool zero = false;
  int width = -1;
  int prec = -1;

  [[nodiscard]] std::string printf(std::string_view verb, bool withWidth = true) const {
    std::string f = "%";
    f += flags;
    if (withWidth && width >= 0) f += std::to_string(width);
    if (prec >= 0) {
      f += '.';
      f += std::to_string(prec);
    }
    f += verb;
    return f;
  }
};

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string pad(std::string text, const Spec& spec) {
  const size_t runes = runeCount(text);
  if (spec.width < 0 || runes >= static_cast<size_t>(spec.width)) return text;
  const std::string fill(static_cast<size_t>(spec.width) - runes, ' ');
  return spec.minus ? text + fill : fill + text;
}

std::string truncateRunes(std::string_view s, int prec) {
  if (prec < 0) return std::string(s);
  size_t i = 0;
  for (int n = 0; n < prec && i < s.size(); ++n) decodeUtf8(s, i);
  return std::string(s.substr(0, i));
}

std::string badVerb(std::string_view verb, const Arg& a) {
  return "%!" + std::string(verb) + "(" + typeName(a) + "=" + defaultText(a) + ")";
}

// A negative number in another base is a sign and the magnitude, as Go
// writes it, not the two's complement that printf would show.
std::string negativeInBase(const Spec& spec, char verb, long long v) {
  const unsigned long long magnitude = 0ULL - static_cast<unsigned long long>(v);
  std::string text(1, '-');
  text += fmt::sprintf(spec.printf(std::string(1, verb), false), magnitude);
  if (spec.zero && !spec.minus && spec.prec < 0 && spec.width > 0 && text.size() < static_cast<size_t>(spec.width)) {
    text.insert(1, static_cast<size_t>(spec.width) - text.size(), '0');
  }
  return pad(std::move(text), spec);
}

std::optional<std::string> integer(const Spec& spec, char verb, const Arg& a) {
  if (auto* v = std::get_if<long long>(&a)) {
    if (*v < 0 && verb != 'd') return negativeInBase(spec, verb, *v);
    return fmt::sprintf(spec.printf(std::string(1, verb)), *v);
  }
  if (auto* v = std::get_if<unsigned long long>(&a)) {
    // printf's %d reads the bits as signed, so 2^64-1 would print as -1.
    return fmt::sprintf(spec.printf(std::string(1, verb == 'd' ? 'u' : verb)), *v);
  }
  return std::nullopt;
}

// Go applies an integer verb to each element of a list.
std::string intList(const Spec& spec, char verb, const IntList& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.values.size(); ++i) {
    if (i) out += ' ';
    out += *integer(spec, verb, Arg(list.values[i]));
  }
  return out + "]";
}

std::string rune(const Spec& spec, long long cp) {
  std::string text;
  const bool valid = cp >= 0 && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
  appendUtf8(text, valid ? static_cast<char32_t>(cp) : char32_t{0xFFFD});
  return pad(std::move(text), spec);
}

std::string floating(const Spec& spec, char verb, double v) {
  // Go's %g without a precision is the shortest text, not printf's six digits.
  if ((verb == 'g' || verb == 'G') && spec.prec < 0) {
    std::string text = goFloatText(v);
    if (verb == 'G') std::replace(text.begin(), text.end(), 'e', 'E');
    if (spec.flags.find('+') != std::string::npos && !text.starts_with('-') && !text.starts_with('+')) {
      text.insert(0, 1, '+');
    }
    return pad(std::move(text), spec);
  }
  return fmt::sprintf(spec.printf(std::string(1, verb == 'F' ? 'f' : verb)), v);
}

std::string one(const Spec& spec, std::string_view verbText, const Arg& a) {
  const char verb = verbText.size() == 1 ? verbText[0] : '\0';
  switch (verb) {
    case 'd':
    case 'x':
    case 'X':
    case 'o':
    case 'b':
      if (auto text = integer(spec, verb, a)) return *text;
      if (auto* v = std::get_if<IntList>(&a)) return intList(spec, verb, *v);
      if ((verb == 'x' || verb == 'X') && std::holds_alternative<std::string>(a)) {
        return pad(toHex(std::get<std::string>(a), verb == 'X'), spec);
      }
      return badVerb(verbText, a);
    case 'c':
      if (auto* v = std::get_if<long long>(&a)) return rune(spec, *v);
      if (auto* v = std::get_if<unsigned long long>(&a)) {
        return rune(spec, *v > 0x10FFFF ? -1 : static_cast<long long>(*v));
      }
      return badVerb(verbText, a);
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
      if (auto* v = std::get_if<double>(&a)) return floating(spec, verb, *v);
      return badVerb(verbText, a);
    case 'q':
      if (auto* v = std::get_if<std::string>(&a)) return pad(quote(truncateRunes(*v, spec.prec)), spec);
      return badVerb(verbText, a);
    case 's':
    case 'v':
    case 'w':
      if (auto* v = std::get_if<std::string>(&a)) return pad(truncateRunes(*v, spec.prec), spec);
      if (verb == 's' && !std::holds_alternative<IntList>(a)) return badVerb(verbText, a);
      if (auto text = integer(spec, 'd', a)) return *text;
      if (auto* v = std::get_if<IntList>(&a)) return intList(spec, 'd', *v);
      if (auto* v = std::get_if<double>(&a)) return floating(spec, 'g', *v);
      return pad(defaultText(a), spec);
    case 't':
      if (auto* v = std::get_if<bool>(&a)) return pad(*v ? "true" : "false", spec);
      return badVerb(verbText, a);
    case 'T': return pad(typeName(a), spec);
    default: return badVerb(verbText, a);
  }
}

// Reads flags, width and precision from format[j...]; returns the index of
// the verb (format.size() when the format ends first).
size_t readSpec(std::string_view format, size_t j, Spec& spec) {
  // Go gives up on a width or precision past a million: the rest of the
  // format is then lost as %!(NOVERB).
  constexpr int kLimit = 1000000;
  auto number = [&](int& out) {
    int n = 0;
    while (j < format.size() && format[j] >= '0' && format[j] <= '9') {
      if (n > kLimit) {
        j = format.size();
        return;
      }
      n = n * 10 + (format[j++] - '0');
    }
    out = n;
  };
  while (j < format.size() && std::strchr("-+# 0", format[j]) != nullptr) {
    if (format[j] == '-') spec.minus = true;
    if (format[j] == '0') spec.zero = true;
    spec.flags += format[j++];
  }
  if (j < format.size() && format[j] >= '1' && format[j] <= '9') number(spec.width);
  if (j < format.size() && format[j] == '.') {
    ++j;
    number(spec.prec);
  }
  return j;
}

}  // namespace

std::string formatArgs(std::string_view format, const std::vector<Arg>& args, size_t* wrapped) {
  if (wrapped) *wrapped = args.size();
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    Spec spec;
    const size_t j = readSpec(format, i + 1, spec);
    if (j >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // A verb outside ASCII is still one whole character in the output.
    size_t verbEnd = j;
    decodeUtf8(format, verbEnd);
    const std::string_view verb = format.substr(j, verbEnd - j);
    i = verbEnd - 1;
    if (next >= args.size()) {
      out += "%!" + std::string(verb) + "(MISSING)";
      continue;
    }
    const Arg& arg = args[next];
    if (verb == "w" && wrapped && *wrapped == args.size()) *wrapped = next;
    ++next;
    try {
      out += one(spec, verb, arg);
    } catch (const std::exception&) {
      // fmt refuses a spec; the message must still come out.
      out += badVerb(verb, arg);
    }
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

namespace velora {

std::string exceptionText(std::exception_ptr crash) {
  try {
    std::rethrow_exception(crash);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::string formatSize(long long bytes) {
  if (bytes < 1024) return sprintf("%d 字节", bytes);
  if (bytes < 1048576) return sprintf("%.1f KB", static_cast<double>(bytes) / 1024.0);
  return sprintf("%.1f MB", static_cast<double>(bytes) / 1048576.0);
}

}  // namespace velora
