// The JSON writer and reader. Expected bytes are what Go's encoding/json
// (json.Marshal, json.MarshalIndent(v, "", "  ")) writes for the same data:
// config.json, index.json and the API answers are compared byte for byte by
// peers and by people diffing files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/util/json.h"
#include "core/util/json_writer.h"

namespace velora {
namespace {

using ::testing::HasSubstr;

std::string encoded(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

TEST(JsonString, EscapesLikeGo) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\u2028line\u2029", R"("\u2028line\u2029")"},
      {"\"\\/\n\r\t", R"("\"\\/\n\r\t")"},
      {"\b\f", R"("\b\f")"},
      {std::string("a\0b\x01\x1f", 5), R"("a\u0000b\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"共享打印机「前台」", "\"共享打印机「前台」\""},
      {"😀 é", "\"😀 é\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays as it is
      {"a\xff", R"("a\ufffd")"},
      {"\xe4\xb8", R"("\ufffd\ufffd")"},            // cut-off character
      {"\xe4\xb8" "A", R"("\ufffd\ufffdA")"},       // bad continuation
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong '/'
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate half
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
      {"\x80", R"("\ufffd")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(encoded(c.in), c.want) << c.in;
}

TEST(JsonNumber, FloatsLikeGo) {
  struct Case {
    double in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0.0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {100.0, "100"},
      {3.0, "3"},
      {-42.25, "-42.25"},
      {123456789.125, "123456789.125"},
      {1e-6, "0.000001"},
      {0.000001234, "0.000001234"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-2.5e30, "-2.5e+30"},
      {1e100, "1e+100"},
      {DBL_MAX, "1.7976931348623157e+308"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonNumber(c.in), c.want) << c.want;
  // Go refuses these; the node writes null rather than an unreadable file.
  EXPECT_EQ(jsonNumber(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(jsonNumber(-std::numeric_limits<double>::infinity()), "null");
}

TEST(JsonWriter, IntegersAndFloat32) {
  JsonWriter w;
  w.beginArray();
  w.value(0).value(LLONG_MIN).value(LLONG_MAX).value(ULLONG_MAX).value(-1);
  w.value(static_cast<unsigned char>(200)).value(0.1f).value(16777216.0f).value(1e-7f).value(1e21f);
  w.endArray();
  EXPECT_EQ(w.str(),
            "[0,-9223372036854775808,9223372036854775807,18446744073709551615,-1,200,0.1,16777216,1e-7,1e+21]");
}

struct Printer {
  std::string name;
  int port = 0;
  void toJson(JsonWriter& w) const {
    w.beginObject();
    w.field("name", name);
    w.field("port", port);
    w.endObject();
  }
};

struct Node {
  std::string node;
  std::vector<Printer> printers;
  std::vector<int> ports;
  std::map<std::string, int> history;
  std::map<std::string, int> none;
  bool on = false;
  std::optional<int> missing;
  double ratio = 0;
  void toJson(JsonWriter& w) const {
    w.beginObject();
    w.field("node", node);
    w.field("printers", printers);
    w.field("ports", ports);
    w.field("history", history);
    w.field("none", none);
    w.field("on", on);
    w.field("missing", missing);
    w.field("ratio", ratio);
    w.endObject();
  }
};

Node sampleNode() {
  Node n;
  n.node = "A<B";
  n.printers = {{"HP", 9100}, {"佳能", 9101}};
  n.history = {{"中文", 3}, {"alpha", 1}, {"Zeta", 2}};
  n.on = true;
  n.ratio = 0.5;
  return n;
}

TEST(JsonWriter, IndentedMatchesMarshalIndent) {
  // Records keep field order, maps sort by bytes (upper case first, then
  // lower case, then UTF-8), empty {} and [] stay on one line, no newline at
  // the end.
  const std::string want = R"({
  "node": "A\u003cB",
  "printers": [
    {
      "name": "HP",
      "port": 9100
    },
    {
      "name": "佳能",
      "port": 9101
    }
  ],
  "ports": [],
  "history": {
    "Zeta": 2,
    "alpha": 1,
    "中文": 3
  },
  "none": {},
  "on": true,
  "missing": null,
  "ratio": 0.5
})";
  EXPECT_EQ(toJsonFile(sampleNode()), want);
}

TEST(JsonWriter, CompactBodyHasNoBlanksAndOneNewline) {
  const std::string want =
      R"({"node":"A\u003cB","printers":[{"name":"HP","port":9100},{"name":"佳能","port":9101}],"ports":[],)"
      R"("history":{"Zeta":2,"alpha":1,"中文":3},"none":{},"on":true,"missing":null,"ratio":0.5})"
      "\n";
  EXPECT_EQ(toJsonBody(sampleNode()), want);
}

TEST(JsonWriter, NestedListsAndTopLevelValues) {
  const std::vector<std::vector<int>> lists = {{1, 2}, {}};
  EXPECT_EQ(toJsonFile(lists), "[\n  [\n    1,\n    2\n  ],\n  []\n]");
  EXPECT_EQ(toJsonBody(lists), "[[1,2],[]]\n");
  EXPECT_EQ(toJsonFile(std::vector<int>{}), "[]");
  EXPECT_EQ(toJsonFile(std::string("x&y")), R"("x\u0026y")");
  EXPECT_EQ(toJsonBody(std::map<std::string, std::string>{}), "{}\n");
}

TEST(JsonWriter, RawIsReformattedToTheWritersStyle) {
  const std::string piece = R"({"x":[1, 2],"e":{ },"l":[],"s":"a, b: {\"[","n":null})";

  JsonWriter indented(JsonWriter::Style::Indented);
  indented.beginObject().key("a").raw(piece).key("b").raw("7").endObject();
  EXPECT_EQ(indented.str(), R"({
  "a": {
    "x": [
      1,
      2
    ],
    "e": {},
    "l": [],
    "s": "a, b: {\"[",
    "n": null
  },
  "b": 7
})");

  JsonWriter compact;
  compact.beginArray().raw(toJsonFile(std::vector<int>{1, 2})).raw("\"x y\"").endArray();
  EXPECT_EQ(compact.str(), R"([[1,2],"x y"])");
}

TEST(JsonValue, WritesParsedObjectsWithSortedKeys) {
  auto v = parseJson(R"({"b":1,"a":{"y":[1,2.5,"x",null,true,1.0,1e3],"x":{}},"B":[],"中":"<",)"
                     R"("big":18446744073709551615,"neg":-9223372036854775808})");
  ASSERT_TRUE(v) << v.error().message();
  JsonWriter w;
  writeJsonValue(w, *v);
  EXPECT_EQ(w.str(), R"({"B":[],"a":{"x":{},"y":[1,2.5,"x",null,true,1,1000]},"b":1,)"
                     R"("big":18446744073709551615,"neg":-9223372036854775808,"中":"\u003c"})");

  JsonWriter indented(JsonWriter::Style::Indented);
  writeJsonValue(indented, *parseJson(R"({"z":[],"a":{"k":"v"}})"));
  EXPECT_EQ(indented.str(), "{\n  \"a\": {\n    \"k\": \"v\"\n  },\n  \"z\": []\n}");
}

TEST(JsonParse, ErrorsAreValues) {
  EXPECT_EQ(parseJson("").error().message(), "unexpected end of JSON input");
  EXPECT_EQ(parseJson(" \n").error().message(), "unexpected end of JSON input");
  for (const char* bad : {"{", "{\"a\":}", "{} x", "[1,]", "nul", "{'a':1}"}) {
    auto r = parseJson(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_THAT(r.error().message(), HasSubstr("invalid JSON")) << bad;
  }
  auto dup = parseJson(R"({"a":1,"a":2})");
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->as_object().at("a").as_int64(), 2) << "the last duplicate wins, as in Go";
}

// A record with one field of each kind the stores offer.
struct Rec {
  std::string name;
  std::string kind;
  int port = 0;
  long long big = 0;
  bool on = false;
  std::vector<std::string> tags;
  bool tagsNull = false;
  std::map<std::string, int> history;
  bool historyNull = false;
  std::vector<Printer> printers;
};

Status decodePrinter(const json::value& v, Printer& p) {
  return decodeRecord(v, "Printer", {{"name", jsonText(p.name)}, {"port", jsonInt(p.port)}});
}

Status decode(std::string_view text, Rec& r) {
  auto v = parseJson(text);
  if (!v) return fail(v.error());
  return decodeRecord(
      *v, "Rec",
      {
          {"name", jsonText(r.name)},
          {"kind", jsonText(r.kind)},
          {"port", jsonInt(r.port)},
          {"big", jsonInt64(r.big)},
          {"on", jsonBool(r.on)},
          {"tags", jsonList<std::string>(r.tags, &r.tagsNull,
                                         [](const json::value& e, std::string& out) { return jsonText(out)(e); })},
          {"history", jsonIntMap(r.history, r.historyNull)},
          {"printers", jsonList<Printer>(r.printers, nullptr, decodePrinter)},
      });
}

TEST(JsonDecode, ExactKeyWinsOverFoldedKeyInEitherOrder) {
  for (const char* text : {R"({"Name":"folded","name":"exact"})", R"({"name":"exact","Name":"folded"})",
                           R"({"NAME":"folded","name":"exact","nAmE":"folded"})"}) {
    Rec r;
    ASSERT_TRUE(decode(text, r)) << text;
    EXPECT_EQ(r.name, "exact") << text;
  }
}

TEST(JsonDecode, FoldedKeysFillFieldsAndUnknownKeysAreIgnored) {
  Rec r;
  ASSERT_TRUE(decode(R"({"NAME":"a","Port":9100,"ON":true,"extra":{"x":[1]},"nick":"n"})", r));
  EXPECT_EQ(r.name, "a");
  EXPECT_EQ(r.port, 9100);
  EXPECT_TRUE(r.on);

  Rec last;
  ASSERT_TRUE(decode(R"({"NAME":"first","Name":"second"})", last));
  EXPECT_EQ(last.name, "second") << "among folded keys the last one wins, as in Go";

  // Folding is Unicode simple folding: the Kelvin sign folds to k.
  Rec kelvin;
  ASSERT_TRUE(decode("{\"\u212Aind\":\"printer\"}", kelvin));
  EXPECT_EQ(kelvin.kind, "printer");
}

TEST(JsonDecode, WrongTypesNameTheField) {
  struct Case {
    const char* text;
    const char* want;
  };
  const std::vector<Case> cases = {
      {R"({"port":"9100"})", "json: cannot unmarshal string into field Rec.port of type int"},
      {R"({"name":5})", "json: cannot unmarshal number into field Rec.name of type string"},
      {R"({"on":"true"})", "json: cannot unmarshal string into field Rec.on of type bool"},
      {R"({"on":1})", "json: cannot unmarshal number into field Rec.on of type bool"},
      {R"({"big":[]})", "json: cannot unmarshal array into field Rec.big of type int"},
      {R"({"tags":"x"})", "json: cannot unmarshal string into field Rec.tags of type array"},
      {R"({"tags":["a",1]})", "json: cannot unmarshal number into field Rec.tags of type string"},
      {R"({"history":[]})", "json: cannot unmarshal array into field Rec.history of type map"},
      {R"({"history":{"HP":"x"}})", "json: cannot unmarshal string into field Rec.history of type int"},
      {R"({"printers":[{"port":9100},{"port":"x"}]})",
       "json: cannot unmarshal string into field Printer.port of type int"},
      {R"({"PORT":true})", "json: cannot unmarshal bool into field Rec.port of type int"},
  };
  for (const auto& c : cases) {
    Rec r;
    auto st = decode(c.text, r);
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().message(), c.want) << c.text;
  }
}

TEST(JsonDecode, IntegersMustBeWholeAndInRange) {
  struct Case {
    const char* text;
    bool ok;
    int port;
  };
  const std::vector<Case> cases = {
      {R"({"port":2147483647})", true, 2147483647},
      {R"({"port":-2147483648})", true, -2147483647 - 1},
      {R"({"port":-0})", true, 0},
      {R"({"port":2147483648})", false, 0},
      {R"({"port":-2147483649})", false, 0},
      {R"({"port":18446744073709551615})", false, 0},
      {R"({"port":7.0})", false, 0},
      {R"({"port":1e3})", false, 0},
      {R"({"port":7.5})", false, 0},
  };
  for (const auto& c : cases) {
    Rec r;
    auto st = decode(c.text, r);
    EXPECT_EQ(st.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(r.port, c.port) << c.text;
    } else {
      EXPECT_THAT(st.error().message(), HasSubstr("Rec.port")) << c.text;
    }
  }

  Rec big;
  ASSERT_TRUE(decode(R"({"big":-9223372036854775808})", big));
  EXPECT_EQ(big.big, LLONG_MIN);
  ASSERT_TRUE(decode(R"({"big":9223372036854775807})", big));
  EXPECT_EQ(big.big, LLONG_MAX);
  EXPECT_FALSE(decode(R"({"big":9223372036854775808})", big));
}

TEST(JsonDecode, NullLeavesFieldsAsTheyWere) {
  Rec r;
  r.name = "keep";
  r.port = 7;
  r.on = true;
  ASSERT_TRUE(decode(R"({"name":null,"port":null,"on":null,"big":null})", r));
  EXPECT_EQ(r.name, "keep");
  EXPECT_EQ(r.port, 7);
  EXPECT_TRUE(r.on);

  Rec whole;
  whole.name = "keep";
  ASSERT_TRUE(decode("null", whole));
  EXPECT_EQ(whole.name, "keep");
}

TEST(JsonDecode, ListsAndMaps) {
  Rec r;
  r.tags = {"old"};
  ASSERT_TRUE(decode(R"({"tags":null,"history":null})", r));
  EXPECT_TRUE(r.tags.empty());
  EXPECT_TRUE(r.tagsNull);
  EXPECT_TRUE(r.historyNull);

  Rec empty;
  ASSERT_TRUE(decode(R"({"tags":[],"history":{}})", empty));
  EXPECT_TRUE(empty.tags.empty());
  EXPECT_FALSE(empty.tagsNull);
  EXPECT_FALSE(empty.historyNull);

  Rec full;
  ASSERT_TRUE(decode(R"({"tags":["a",null,"b"],"history":{"b":2,"a":1},"printers":[{"NAME":"HP","port":9100}]})",
                     full));
  EXPECT_EQ(full.tags, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(full.history, (std::map<std::string, int>{{"a", 1}, {"b", 2}}));
  ASSERT_EQ(full.printers.size(), 1u);
  EXPECT_EQ(full.printers[0].name, "HP");
  EXPECT_EQ(full.printers[0].port, 9100);
}

TEST(JsonDecode, OnlyObjectsDecodeIntoRecords) {
  for (const char* text : {"[1]", "\"x\"", "3", "true"}) {
    Rec r;
    auto st = decode(text, r);
    ASSERT_FALSE(st) << text;
    EXPECT_THAT(st.error().message(), HasSubstr("json: cannot unmarshal")) << text;
    EXPECT_THAT(st.error().message(), HasSubstr("into Rec")) << text;
  }
}

TEST(JsonFindKey, ExactFirstThenFolded) {
  auto v = parseJson(R"({"Port":1,"port":2,"NAME":"n"})");
  ASSERT_TRUE(v);
  const auto& obj = v->as_object();
  ASSERT_NE(findKey(obj, "port"), nullptr);
  EXPECT_EQ(findKey(obj, "port")->as_int64(), 2);
  EXPECT_EQ(findKey(obj, "Port")->as_int64(), 1);
  EXPECT_EQ(findKey(obj, "PORT")->as_int64(), 2) << "the last folded match";
  ASSERT_NE(findKey(obj, "name"), nullptr);
  EXPECT_EQ(findKey(obj, "name")->as_string(), "n");
  EXPECT_EQ(findKey(obj, "nam"), nullptr);
}

}  // namespace
}  // namespace velora
