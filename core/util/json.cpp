#include "core/util/json.h"

#include <boost/json.hpp>

#include <algorithm>
#include <limits>

#include "core/util/strings.h"

namespace velora {

Result<json::value> parseJson(std::string_view text) {
  boost::system::error_code ec;
  json::parse_options opts;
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

Status decodeRecord(const json::value& v, std::string_view record, const std::vector<JsonField>& fields) {
  if (v.is_null()) return {};
  if (!v.is_object()) {
    return fail("json: cannot unmarshal " + jsonKindName(v) + " into " + std::string(record));
  }
  for (const auto& kv : v.get_object()) {
    std::string_view k(kv.key().data(), kv.key().size());
    const JsonField* target = nullptr;
    for (const auto& f : fields) {
      if (f.key == k) {
        target = &f;
        break;
      }
    }
    if (target == nullptr) {
      for (const auto& f : fields) {
        if (equalFold(f.key, k)) {
          target = &f;
          break;
        }
      }
    }
    if (target == nullptr) continue;
    if (auto st = target->store(kv.value()); !st) {
      return fail("json: cannot unmarshal " + jsonKindName(kv.value()) + " into field " + std::string(record) + "." +
                  std::string(target->key) + " of type " + st.error().message());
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
      if (auto st = storeInteger(kv.value(), x); !st) return st;
      out[std::string(kv.key().data(), kv.key().size())] = x;
    }
    wasNull = false;
    return {};
  };
}

}  // namespace velora
