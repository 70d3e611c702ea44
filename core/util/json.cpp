#include "core/util/json.h"

#include <boost/json.hpp>

#include <algorithm>
#include <limits>

#include "core/util/strings.h"

namespace velora {

Result<json::value> parseJson(std::string_view text) {
  boost::system::error_code ec;
  json::parse_options opts;
  // Like the readers of these files always were: stray bytes in a string
  // do not make the whole document unreadable (the writer turns them into
  // U+FFFD), and nesting is not limited to Boost's small default.
  opts.allow_invalid_utf8 = true;
  opts.max_depth = 1000;
  json::value v = json::parse(json::string_view(text.data(), text.size()), ec, {}, opts);
  if (ec) {
    if (trimSpace(text).empty()) return fail("unexpected end of JSON input");
    return fail("invalid JSON: " + ec.message());
  }
  return v;
}

std::string jsonKindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "number";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
  }
  return "value";
}

Error jsonElementError(const Error& e, const json::value& element) {
  if (e.message().starts_with("json: ") || e.cause() != nullptr) return e;
  return e.withCause(Error(jsonKindName(element)));
}

void writeJsonValue(JsonWriter& w, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: w.null(); break;
    case json::kind::bool_: w.boolean(v.get_bool()); break;
    case json::kind::int64: w.integer(v.get_int64()); break;
    case json::kind::uint64: w.unsignedInteger(v.get_uint64()); break;
    case json::kind::double_: w.number(v.get_double()); break;
    case json::kind::string: w.string(std::string_view(v.get_string().data(), v.get_string().size())); break;
    case json::kind::array:
      w.beginArray();
      for (const auto& e : v.get_array()) writeJsonValue(w, e);
      w.endArray();
      break;
    case json::kind::object: {
      const auto& obj = v.get_object();
      std::vector<const json::key_value_pair*> items;
      items.reserve(obj.size());
      for (const auto& kv : obj) items.push_back(&kv);
      std::stable_sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
      w.beginObject();
      for (const auto* kv : items) {
        w.key(std::string_view(kv->key().data(), kv->key().size()));
        writeJsonValue(w, kv->value());
      }
      w.endObject();
      break;
    }
  }
}

const json::value* findKey(const json::object& obj, std::string_view key) {
  // Go's decoder lets the last occurrence of a key win; keep that.
  const json::value* exact = nullptr;
  const json::value* folded = nullptr;
  for (const auto& kv : obj) {
    std::string_view k(kv.key().data(), kv.key().size());
    if (k == key) exact = &kv.value();
    else if (equalFold(k, key)) folded = &kv.value();
  }
  return exact != nullptr ? exact : folded;
}

namespace {

// The field a key fills: its exact name first, else a case-folded match.
const JsonField* fieldFor(std::string_view key, const std::vector<JsonField>& fields, bool& exact) {
  for (const auto& f : fields) {
    if (f.key == key) {
      exact = true;
      return &f;
    }
  }
  exact = false;
  for (const auto& f : fields) {
    if (equalFold(f.key, key)) return &f;
  }
  return nullptr;
}

}  // namespace

Status decodeRecord(const json::value& v, std::string_view record, const std::vector<JsonField>& fields) {
  if (v.is_null()) return {};
  if (!v.is_object()) {
    return fail("json: cannot unmarshal " + jsonKindName(v) + " into " + std::string(record));
  }
  const auto& obj = v.get_object();
  // Which key fills each field: the last exact key if there is one, else the
  // last case-folded one, so "name" beats "Name" wherever it stands.
  std::vector<const json::key_value_pair*> chosen(fields.size(), nullptr);
  std::vector<bool> chosenExact(fields.size(), false);
  for (const auto& kv : obj) {
    bool exact = false;
    const JsonField* f = fieldFor(std::string_view(kv.key().data(), kv.key().size()), fields, exact);
    if (f == nullptr) continue;
    const size_t n = static_cast<size_t>(f - fields.data());
    if (exact || !chosenExact[n]) {
      chosen[n] = &kv;
      chosenExact[n] = exact;
    }
  }
  for (const auto& kv : obj) {
    const auto it = std::find(chosen.begin(), chosen.end(), &kv);
    if (it == chosen.end()) continue;
    const JsonField& target = fields[static_cast<size_t>(it - chosen.begin())];
    if (auto st = target.store(kv.value()); !st) {
      const Error& e = st.error();
      // A nested record already wrote the whole sentence.
      if (e.message().starts_with("json: ")) return st;
      const std::string kind = e.cause() != nullptr ? e.cause()->message() : jsonKindName(kv.value());
      return fail("json: cannot unmarshal " + kind + " into field " + std::string(record) + "." +
                  std::string(target.key) + " of type " + e.message());
    }
  }
  return {};
}

namespace {

Status wrongType(const json::value&, std::string_view want) { return fail(std::string(want)); }

template <class Int>
Status storeInteger(const json::value& v, Int& out) {
  if (v.is_null()) return {};
  if (v.is_int64()) {
    const auto x = v.get_int64();
    if (x < static_cast<long long>(std::numeric_limits<Int>::min()) ||
        x > static_cast<long long>(std::numeric_limits<Int>::max())) {
      return fail("int (out of range)");
    }
    out = static_cast<Int>(x);
    return {};
  }
  if (v.is_uint64()) {
    const auto x = v.get_uint64();
    if (x > static_cast<unsigned long long>(std::numeric_limits<Int>::max())) return fail("int (out of range)");
    out = static_cast<Int>(x);
    return {};
  }
  return wrongType(v, "int");
}

}  // namespace

std::function<Status(const json::value&)> jsonText(std::string& out) {
  return [&out](const json::value& v) -> Status {
    if (v.is_null()) return {};
    if (!v.is_string()) return wrongType(v, "string");
    out.assign(v.get_string().data(), v.get_string().size());
    return {};
  };
}

std::function<Status(const json::value&)> jsonInt(int& out) {
  return [&out](const json::value& v) { return storeInteger(v, out); };
}

std::function<Status(const json::value&)> jsonInt64(long long& out) {
  return [&out](const json::value& v) { return storeInteger(v, out); };
}

std::function<Status(const json::value&)> jsonBool(bool& out) {
  return [&out](const json::value& v) -> Status {
    if (v.is_null()) return {};
    if (!v.is_bool()) return wrongType(v, "bool");
    out = v.get_bool();
    return {};
  };
}

std::function<Status(const json::value&)> jsonIntMap(std::map<std::string, int>& out, bool& wasNull) {
  return [&out, &wasNull](const json::value& v) -> Status {
    if (v.is_null()) {
      out.clear();
      wasNull = true;
      return {};
    }
    if (!v.is_object()) return wrongType(v, "map");
    // Go's decoder merges into an existing map; the record starts empty.
    for (const auto& kv : v.get_object()) {
      int x = 0;
      if (auto st = storeInteger(kv.value(), x); !st) return fail(jsonElementError(st.error(), kv.value()));
      out[std::string(kv.key().data(), kv.key().size())] = x;
    }
    wasNull = false;
    return {};
  };
}

}  // namespace velora
