#include "core/util/json_writer.h"

#include <charconv>
#include <cmath>

#include "core/util/strings.h"

namespace velora {

void appendJsonString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t start = i;
    bool valid = true;
    char32_t cp = decodeUtf8(s, i, &valid);
    if (!valid) {
      out += "\\ufffd";
    } else if (cp == 0x2028) {
      out += "\\u2028";
    } else if (cp == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out += '"';
}

namespace {

// Go's float encoding: the shortest digits that read back as the same value
// of T, in exponent form below 1e-6 and from 1e21 on.
template <class T>
std::string goJsonNumber(T v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  const T a = std::fabs(v);
  const bool exp = a != 0 && (a < T(1e-6) || a >= T(1e21));
  auto res = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string out(buf, res.ptr);
  if (exp) {
    // e-07 becomes e-7, as Go writes it.
    const size_t n = out.size();
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') out.erase(n - 2, 1);
  }
  return out;
}

bool isJsonBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The next byte after `i` that is not a blank, or 0 at the end.
char nextToken(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (!isJsonBlank(s[i])) return s[i];
  }
  return 0;
}

}  // namespace

std::string jsonNumber(double v) { return goJsonNumber(v); }

void JsonWriter::newline(size_t depth) {
  out_ += '\n';
  out_.append(depth * 2, ' ');
}

void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (top.count > 0) out_ += ',';
  if (style_ == Style::Indented) newline(stack_.size());
  ++top.count;
}

JsonWriter& JsonWriter::beginObject() {
  beforeValue();
  out_ += '{';
  stack_.push_back({true, 0});
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  beforeValue();
  out_ += '[';
  stack_.push_back({false, 0});
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  const Level top = stack_.back();
  stack_.pop_back();
  if (top.count > 0 && style_ == Style::Indented) newline(stack_.size());
  out_ += '}';
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  const Level top = stack_.back();
  stack_.pop_back();
  if (top.count > 0 && style_ == Style::Indented) newline(stack_.size());
  out_ += ']';
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
  beforeValue();
  appendJsonString(out_, k);
  out_ += ':';
  if (style_ == Style::Indented) out_ += ' ';
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view s) {
  beforeValue();
  appendJsonString(out_, s);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::integer(long long v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::unsignedInteger(unsigned long long v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::number(double v) {
  beforeValue();
  out_ += jsonNumber(v);
  return *this;
}

JsonWriter& JsonWriter::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::value(float d) {
  beforeValue();
  out_ += goJsonNumber(d);
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view encoded) {
  beforeValue();
  const bool indented = style_ == Style::Indented;
  size_t depth = stack_.size();
  bool inString = false;
  for (size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (inString) {
      out_ += c;
      if (c == '\\' && i + 1 < encoded.size()) {
        out_ += encoded[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (isJsonBlank(c)) continue;
    switch (c) {
      case '"':
        inString = true;
        out_ += c;
        break;
      case '{':
      case '[':
        out_ += c;
        // An empty object or list stays on one line.
        if (const char close = nextToken(encoded, i); close == '}' || close == ']') {
          out_ += close;
          i = encoded.find(close, i + 1);
        } else {
          ++depth;
          if (indented) newline(depth);
        }
        break;
      case '}':
      case ']':
        if (depth > 0) --depth;
        if (indented) newline(depth);
        out_ += c;
        break;
      case ',':
        out_ += c;
        if (indented) newline(depth);
        break;
      case ':':
        out_ += indented ? ": " : ":";
        break;
      default: out_ += c;
    }
  }
  return *this;
}

}  // namespace velora
