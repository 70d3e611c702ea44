// The one JSON writer of the node. It produces the byte-exact encoding that
// the node's files and peers expect (the conventions of Go's encoding/json):
//   - records are written field by field, in the order the caller writes them;
//     maps (std::map, JSON objects from the parser) come out with sorted keys;
//   - inside strings <, >, & become \u003c, \u003e, \u0026, U+2028/U+2029
//     become \u2028/\u2029, control characters are escaped, invalid UTF-8
//     becomes U+FFFD, all other text stays UTF-8;
//   - Style::Indented is MarshalIndent with two blanks and no trailing newline
//     (files); Style::Compact has no blanks (API bodies add one "\n").
//
// A record becomes writable by giving it `void toJson(JsonWriter&) const`.
//
// Thread-safety: distinct objects: safe; a shared writer: not safe.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velora {

class JsonWriter;

template <class T>
concept JsonRecord = requires(const T& t, JsonWriter& w) { t.toJson(w); };

class JsonWriter {
 public:
  enum class Style { Compact, Indented };
  explicit JsonWriter(Style style = Style::Compact) : style_(style) {}

  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view k);

  JsonWriter& string(std::string_view s);
  JsonWriter& boolean(bool b);
  JsonWriter& integer(long long v);
  JsonWriter& unsignedInteger(unsigned long long v);
  JsonWriter& number(double v);
  JsonWriter& null();
  // Inserts already-encoded JSON as one value (used for nested writer output).
  // Its layout is redone in this writer's style and depth, as Go does for a
  // json.RawMessage, so compact pieces sit correctly inside an indented file.
  JsonWriter& raw(std::string_view encoded);

  JsonWriter& value(std::string_view s) { return string(s); }
  JsonWriter& value(const char* s) { return string(s); }
  JsonWriter& value(const std::string& s) { return string(s); }
  JsonWriter& value(bool b) { return boolean(b); }
  JsonWriter& value(double d) { return number(d); }
  // A float prints with the shortest digits of its own precision (0.1f is
  // 0.1, not 0.10000000149011612), like Go's float32.
  JsonWriter& value(float d);
  template <std::signed_integral T>
    requires(!std::same_as<T, bool>)
  JsonWriter& value(T v) {
    return integer(v);
  }
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  JsonWriter& value(T v) {
    return unsignedInteger(v);
  }
  template <JsonRecord T>
  JsonWriter& value(const T& record) {
    record.toJson(*this);
    return *this;
  }
  template <class T>
  JsonWriter& value(const std::vector<T>& list) {
    beginArray();
    for (const auto& item : list) value(item);
    return endArray();
  }
  template <class T>
  JsonWriter& value(const std::map<std::string, T>& map) {
    beginObject();
    for (const auto& [k, v] : map) {
      key(k);
      value(v);
    }
    return endObject();
  }
  template <class T>
  JsonWriter& value(const std::optional<T>& v) {
    if (!v) return null();
    return value(*v);
  }

  template <class T>
  JsonWriter& field(std::string_view k, const T& v) {
    key(k);
    return value(v);
  }

  [[nodiscard]] const std::string& str() const { return out_; }
  [[nodiscard]] std::string take() { return std::move(out_); }

 private:
  void beforeValue();
  void newline(size_t depth);

  struct Level {
    bool object;
    size_t count;
  };
  Style style_;
  std::string out_;
  std::vector<Level> stack_;
  bool afterKey_ = false;
};

// An answer built as a key/value map: keys come out in ascending byte order,
// whatever order they were set in (the API's map-shaped answers).
class JsonMap {
 public:
  template <class T>
  JsonMap& set(const std::string& key, const T& v) {
    JsonWriter w(JsonWriter::Style::Compact);
    w.value(v);
    items_[key] = w.take();
    return *this;
  }
  void toJson(JsonWriter& w) const {
    w.beginObject();
    for (const auto& [k, v] : items_) {
      w.key(k);
      w.raw(v);
    }
    w.endObject();
  }

 private:
  std::map<std::string, std::string> items_;
};

// Appends s as a quoted JSON string with the escaping described above.
void appendJsonString(std::string& out, std::string_view s);
// Go's float64 text in JSON: shortest round-trip digits, exponent form
// below 1e-6 and from 1e21 on.
std::string jsonNumber(double v);

// Whole-document helpers.
template <class T>
std::string toJsonFile(const T& v) {
  JsonWriter w(JsonWriter::Style::Indented);
  w.value(v);
  return w.take();
}
template <class T>
std::string toJsonBody(const T& v) {
  JsonWriter w(JsonWriter::Style::Compact);
  w.value(v);
  std::string out = w.take();
  out += '\n';
  return out;
}

}  // namespace velora
