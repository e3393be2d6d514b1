/*
 * Runs small records and raw documents through decoding and writing, and checks the stored values,
 * the output text and the errors. Settings gathers fields of different kinds with Inner nested
 * inside; the lenient and strict tests decode into it and the writing test serialises it. The
 * remaining tests work on parsed trees directly: number literals, member order, repeated keys, and
 * the depth and size bounds.
 */
#include "platform/json/json.h"

#include <gtest/gtest.h>

namespace tillwork::json {
namespace {

struct Inner {
  std::string A;
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("A", &Inner::A, R"(json:"a")"));
  }
};

// Key choices matter to the tests: Secret is stored under a mixed-case key, Small is left out of
// output when 0, and the "-" key keeps Skipped out of both reading and writing.
struct Settings {
  std::string AppID;
  int Rate = 0;
  Inner List;
  uint8_t Small = 0;
  double Ratio = 0;
  std::optional<std::vector<int>> Items;
  std::string Secret;
  std::string Skipped = "keep";
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("AppID", &Settings::AppID, R"(json:"app_id")"),
                           base::Field("Rate", &Settings::Rate, R"(json:"rate")"),
                           base::Field("List", &Settings::List, R"(json:"list")"),
                           base::Field("Small", &Settings::Small, R"(json:"small,omitempty")"),
                           base::Field("Ratio", &Settings::Ratio, R"(json:"ratio")"),
                           base::Field("Items", &Settings::Items, R"(json:"items")"),
                           base::Field("Secret", &Settings::Secret, R"(json:"SecretKey")"),
                           base::Field("Skipped", &Settings::Skipped, R"(json:"-")"));
  }
};

TEST(JsonLenient, DecodesMixedKinds) {
  Settings s;
  ASSERT_TRUE(Unmarshal(
      R"({"app_id":123,"rate":"2","list":[],"ratio":"1.5","secretkey":"x","Skipped":"no"})", s,
      Mode::Lenient));
  EXPECT_EQ(s.AppID, "123");
  EXPECT_EQ(s.Rate, 2);
  // An array given for a record is accepted in lenient mode and leaves the record as it was.
  EXPECT_EQ(s.List.A, "");
  EXPECT_EQ(s.Ratio, 1.5);
  EXPECT_EQ(s.Secret, "x");  // letter case ignored
  // A "-" key gives the field no name to match, so the document's "Skipped" counts as an unknown
  // key.
  EXPECT_EQ(s.Skipped, "keep");
}

TEST(JsonLenient, IntegerAndTextRules) {
  struct Case {
    const char* doc;
    int want;
    const char* err;
  } cases[] = {
      {R"({"rate":"2.9"})", 2, nullptr},  // decimal point truncates toward zero
      {R"({"rate":-2.9})", -2, nullptr},  // also for numbers
      {R"({"rate":true})", 1, nullptr},   // flags count 1 and 0
      {R"({"rate":""})", 0, nullptr},     // empty text is 0
      {R"({"rate":null})", 0, nullptr},   // null is 0
      {R"({"rate":"abc"})", 0, "not number or string"},
      {R"({"rate":{}})", 0, "not number or string"},
      {R"({"rate":"1e20"})", 0, "exceed range"},  // outside the kind's range
      {R"({"small":"300.5"})", 0, "exceed range"},
      {R"({"app_id":[1]})", 0, "not number or string"},
  };
  for (const auto& c : cases) {
    Settings s;
    // No row expects 77, so rows wanting 0 prove that "" and null store a zero instead of leaving
    // the field alone.
    s.Rate = 77;
    auto st = Unmarshal(c.doc, s, Mode::Lenient);
    if (c.err) {
      ASSERT_FALSE(st) << c.doc;
      EXPECT_EQ(st.error().Text(), c.err) << c.doc;
    } else {
      ASSERT_TRUE(st) << c.doc << ": " << st.error().Text();
      EXPECT_EQ(s.Rate, c.want) << c.doc;
    }
  }
}

TEST(JsonStrict, RefusesWrongKinds) {
  Settings s;
  auto st = Unmarshal(R"({"app_id":123})", s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "json: cannot decode number into string");
  EXPECT_FALSE(Unmarshal(R"({"rate":"2"})", s));
  // The closing brace is missing, so parsing fails before any field is decoded.
  EXPECT_FALSE(Unmarshal(R"({"rate":2)", s));
  EXPECT_TRUE(Unmarshal(R"({"rate":2,"unknown":{"x":[1,2]}})", s));
  EXPECT_EQ(s.Rate, 2);
}

TEST(JsonWrite, KeysEscapesAndEmptyValues) {
  Settings s;
  s.AppID = "<a&b>";
  s.Ratio = 1e21;
  EXPECT_EQ(
      Marshal(s),
      R"({"app_id":"\u003ca\u0026b\u003e","rate":0,"list":{"a":""},"ratio":1e+21,"items":null,"SecretKey":""})");
  // An optional holding an empty list writes [], while the unset optional above writes null.
  s.Items = std::vector<int>{};
  s.Small = 3;
  s.Ratio = 0.5;
  EXPECT_EQ(
      Marshal(s),
      R"({"app_id":"\u003ca\u0026b\u003e","rate":0,"list":{"a":""},"small":3,"ratio":0.5,"items":[],"SecretKey":""})");
  std::map<std::string, std::string> m{{"b", "2"}, {"a", "1"}};
  EXPECT_EQ(Marshal(m), R"({"a":"1","b":"2"})");
  EXPECT_EQ(Marshal(0.0000001), "1e-7");
  EXPECT_EQ(Marshal(100.0), "100");
}

TEST(JsonValue, KeepsNumberLiteralsAndOrder) {
  auto v = Value::Parse(R"({"b":1.50,"a":[true,null,"x"],"b":2})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Find("b")->Text(), "2");  // last repeated key
  EXPECT_EQ(Serialize(*v), R"({"b":1.50,"a":[true,null,"x"],"b":2})");
  auto bad = Value::Parse("{");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("invalid JSON at offset"));
}

// Wraps leaf in depth levels; depth 2 with '{' and leaf "1" gives {"k":{"k":1}}.
std::string Nested(size_t depth, char open, const char* leaf, char close) {
  std::string doc;
  for (size_t i = 0; i < depth; ++i)
    doc += open == '{' ? std::string("{\"k\":") : std::string(1, open);
  doc += leaf;
  doc.append(depth, close);
  return doc;
}

TEST(JsonBounds, DeepOrHugeDocumentsAreErrorsNotCrashes) {
  // The table keeps pointers into this string, so it must outlive the rows.
  const std::string too_deep = "invalid JSON: nested deeper than 512 levels";
  struct Case {
    std::string doc;
    const char* err;  // nullptr: parses
  } cases[] = {
      {Nested(kMaxDepth, '[', "1", ']'), nullptr},  // at the bound
      {Nested(kMaxDepth, '{', "1", '}'), nullptr},
      {Nested(kMaxDepth + 1, '[', "1", ']'), too_deep.c_str()},
      {Nested(kMaxDepth + 1, '{', "1", '}'), too_deep.c_str()},
      {Nested(100000, '[', "", ']'), too_deep.c_str()},  // far deeper than any stack allows
      {Nested(100000, '{', "null", '}'), too_deep.c_str()},
      {std::string(100000, '['), too_deep.c_str()},  // unclosed too
      {std::string(kMaxSize + 1, ' '), "invalid JSON: longer than 67108864 bytes"},
  };
  for (const auto& c : cases) {
    auto v = Value::Parse(c.doc);
    if (c.err == nullptr) {
      ASSERT_TRUE(v) << v.error().Text();
      // Writing and copying the deepest tree allowed stay within the stack.
      Value copy = *v;
      EXPECT_EQ(Serialize(copy), c.doc);
    } else {
      ASSERT_FALSE(v) << c.doc.size();
      EXPECT_EQ(v.error().Text(), c.err);
    }
    Inner record;
    // Success here depends on parsing alone: lenient mode skips a top-level array, and the key "k"
    // matches no field of Inner. Strict mode would refuse the array documents that parse.
    EXPECT_EQ(static_cast<bool>(Unmarshal(c.doc, record, Mode::Lenient)), c.err == nullptr);
  }
}

}  // namespace
}  // namespace tillwork::json
