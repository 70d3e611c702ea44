// Reading JSON: parsing with Boost.JSON, writing parsed values through the
// one writer, and decoding records the way the node's files have always been
// read (Go's encoding/json rules): object keys match a field's name exactly
// or, failing that, under case folding; unknown keys are ignored; a value of
// the wrong JSON type is an error; null leaves a field as it was; integers
// must be written as integers (7.0 and 1e3 do not fill an int).
//
// Thread-safety: pure functions.
#pragma once

#include <boost/json/value.hpp>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/error.h"
#include "core/util/json_writer.h"

namespace velora {

namespace json = boost::json;

[[nodiscard]] Result<json::value> parseJson(std::string_view text);

// Writes a parsed value; objects come out with sorted keys.
void writeJsonValue(JsonWriter& w, const json::value& v);

// One field of a record: its JSON key and how to store a value into it.
// A store that is handed a value of the wrong type fails with the name of the
// type it wanted ("int"); decodeRecord adds the record, the field and the
// value's kind. A store for a list or map that meets a wrong element fails the
// same way with the element's kind as the cause (jsonElementError). A failure
// that already starts with "json: " (a nested record) is passed on as it is.
struct JsonField {
  std::string_view key;
  std::function<Status(const json::value&)> store;
};

// Decodes `v` (which must be an object, or null) into the fields, in the
// order of the object's keys. `record` names the record in error texts.
[[nodiscard]] Status decodeRecord(const json::value& v, std::string_view record, const std::vector<JsonField>& fields);

// Stores for the usual field types.
std::function<Status(const json::value&)> jsonText(std::string& out);
std::function<Status(const json::value&)> jsonInt(int& out);
std::function<Status(const json::value&)> jsonInt64(long long& out);
std::function<Status(const json::value&)> jsonBool(bool& out);
std::function<Status(const json::value&)> jsonIntMap(std::map<std::string, int>& out, bool& wasNull);

// The JSON kind name used in decode errors ("string", "number", ...).
std::string jsonKindName(const json::value& v);

// The failure of a list or map store whose element `element` failed with
// `e`: a type name gets the element's kind attached; a whole sentence stays.
Error jsonElementError(const Error& e, const json::value& element);

// Decodes a list: null gives an empty list and sets *wasNull; an element
// that is null is left default-constructed.
template <class T>
std::function<Status(const json::value&)> jsonList(std::vector<T>& out, bool* wasNull,
                                                   std::function<Status(const json::value&, T&)> element) {
  return [&out, wasNull, element](const json::value& v) -> Status {
    if (v.is_null()) {
      out.clear();
      if (wasNull) *wasNull = true;
      return {};
    }
    if (!v.is_array()) return fail("array");
    std::vector<T> items;
    for (const auto& e : v.as_array()) {
      T item{};
      if (!e.is_null()) {
        if (auto st = element(e, item); !st) return fail(jsonElementError(st.error(), e));
      }
      items.push_back(std::move(item));
    }
    out = std::move(items);
    if (wasNull) *wasNull = false;
    return {};
  };
}

// Looks up a key of a free-form object: exact match first, then case folding.
const json::value* findKey(const json::object& obj, std::string_view key);

}  // namespace velora
