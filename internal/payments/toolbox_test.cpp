#include "internal/payments/toolbox.h"

#include <gtest/gtest.h>

#include <string>

#include "logs/logs.h"
#include "logs/logs_testing.h"

namespace tillwork::payments {
namespace {

TEST(Toolbox, YuanToFenIsExactOrRefused) {
  // fen is 64 bits wide so that it can hold both 4294967295 and the -1 mark.
  struct Case {
    std::string_view text;
    int64_t fen;  // -1: refused
  } cases[] = {
      {"6.5", 650},
      {"6.50", 650},
      {"0.01", 1},
      {"648", 64800},
      {"0", 0},
      {"06.05", 605},               // leading zeros are still plain decimal text
      {"42949672.95", 4294967295},  // the largest price an order can carry
      {"42949672.96", -1},          // one fen beyond it
      {"6.999", -1},                // three places
      {"-6", -1},                   // a sign
      {"+6", -1},
      {"1e3", -1},  // exponent form
      {" 6", -1},   // blanks
      {"6 ", -1},
      {"6.", -1},  // a point without places
      {".5", -1},  // places without a whole part
      {"6.5.0", -1},
      {"abc", -1},
      {"", -1},
      {"12345678901234567890", -1},  // 20 digits
      {"0x10", -1},
      {"6,50", -1},
  };
  for (const auto& c : cases) {
    auto got = YuanToFen(c.text);
    if (c.fen < 0) {
      // *got in the message is evaluated just when the expectation fails, which is when a value
      // exists.
      EXPECT_FALSE(got) << "'" << c.text << "' read as " << *got;
      continue;
    }
    ASSERT_TRUE(got) << "'" << c.text << "': " << got.error().Text();
    EXPECT_EQ(*got, c.fen) << c.text;
  }
  // The two texts tell a wrong form from a number too large: 20 digits are well formed but go past
  // the bound.
  EXPECT_EQ(YuanToFen("6.999").error().Text(),
            "amount \"6.999\" is not yuan with at most two decimals");
  EXPECT_EQ(YuanToFen("12345678901234567890").error().Text(),
            "amount \"12345678901234567890\" out of range");
}

TEST(Toolbox, FenTextAndYuanText) {
  EXPECT_EQ(*ParseFen("600"), 600u);
  EXPECT_EQ(*ParseFen("4294967295"), 4294967295u);
  // "6.0" is refused although it equals a whole number, because fen text takes digits alone.
  // "4294967296" is one above the 32-bit limit.
  for (std::string_view bad : {"", "-1", "6.0", "4294967296", "1e2", " 1"}) {
    EXPECT_FALSE(ParseFen(bad)) << bad;
  }
  EXPECT_EQ(FenToYuan(650), "6.50");
  EXPECT_EQ(FenToYuan(1), "0.01");
  EXPECT_EQ(FenToYuan(64800), "648.00");
  // The values cover zero, padded cents such as 1 giving "0.01", and the top of the range,
  // "42949672.95".
  for (uint32_t fen : {0u, 1u, 10u, 99u, 650u, 64800u, 4294967295u}) {
    EXPECT_EQ(*YuanToFen(FenToYuan(fen)), fen);  // reads back the same
  }
}

// The remainder decides: 650 % 100 is 50 and is refused, 650 % 10 is 0 and passes. A price of 0
// fits any unit.
TEST(Toolbox, PricesAPeerCannotCarryAreRefused) {
  struct Case {
    uint32_t fen, unit;
    bool ok;
  } cases[] = {
      {600, 100, true},                                    // whole yuan
      {650, 100, false},                                   // half a yuan
      {1, 100, false},   {0, 100, true}, {650, 10, true},  // whole coins of 10 fen
      {655, 10, false},
  };
  for (const auto& c : cases) {
    // The unit name appears in the error text alone, so "yuan" serves for the coin rows too.
    EXPECT_EQ(static_cast<bool>(FitsUnit(c.fen, c.unit, "yuan")), c.ok) << c.fen << "/" << c.unit;
  }
  EXPECT_EQ(FitsUnit(650, 100, "yuan").error().Text(),
            "price 650 fen is not a whole number of yuan");
}

TEST(Toolbox, SignTextBuildsOrRefusesAmbiguity) {
  static constexpr std::string_view kPrice[] = {"price"};
  const std::span<const std::string_view> kGuarded(kPrice);
  struct Case {
    const char* name;
    SignFields fields;
    SignScheme scheme;
    const char* text;  // nullptr: refused
  } cases[] = {
      {"sorted, empty dropped", {{"b", "2"}, {"a", "1"}, {"c", ""}}, {}, "a=1&b=2"},
      {"empty kept", {{"b", "2"}, {"a", ""}}, {.keep_empty = true}, "a=&b=2"},
      {"fixed order", {{"b", "2"}, {"a", "1"}}, {.sorted = false}, "b=2&a=1"},
      {"own separators", {{"b", "2"}, {"a", "1"}}, {.pair_sep = "#", .value_sep = ":"}, "a:1#b:2"},
      // Base64 padding: names hold no "=", so the text still cuts one way
      {"value with =", {{"sig", "YWI="}, {"a", "1"}}, {}, "a=1&sig=YWI="},
      // a client-chosen text re-cutting a 1-fen signature into a 600-fen one
      {"value with a pair", {{"body", "x&payFee=600"}, {"payFee", "1"}}, {}, nullptr},
      {"name with =", {{"a=b", "1"}}, {}, nullptr},
      {"name with &", {{"a&b", "1"}}, {}, nullptr},
      {"own pair separator", {{"a", "1#b:2"}}, {.pair_sep = "#", .value_sep = ":"}, nullptr},
      {"& is plain under another scheme",
       {{"a", "1&b"}},
       {.pair_sep = "#", .value_sep = ":"},
       "a:1&b"},
      // what we sign for a peer keeps the peer's form
      {"sent order", {{"body", "x&payFee=1"}}, {.refuse_ambiguous = false}, "body=x&payFee=1"},
      // an empty value that is dropped cannot cut the text
      {"dropped value is not looked at", {{"a", ""}, {"b", "1"}}, {}, "b=1"},
      // values as text: a product name and a pair that names no field of the check
      {"text values",
       {{"subject", "Gold & Gems"}},
       {.recut_fields = kValuesAreText},
       "subject=Gold & Gems"},
      {"text values, names still checked",
       {{"a&b", "1"}},
       {.recut_fields = kValuesAreText},
       nullptr},
      {"guarded, plain &",
       {{"desc", "Gold & Gems"}, {"price", "1"}},
       {.sorted = false, .recut_fields = kGuarded},
       "desc=Gold & Gems&price=1"},
      {"guarded, another name",
       {{"desc", "x&count=2"}},
       {.recut_fields = kGuarded},
       "desc=x&count=2"},
      // a fixed-order text where the description carries a second price
      {"guarded, price re-cut",
       {{"desc", "x&price=64800"}, {"price", "1"}},
       {.sorted = false, .recut_fields = kGuarded},
       nullptr},
      {"guarded, at the end", {{"attach", "x&price="}}, {.recut_fields = kGuarded}, nullptr},
      {"guarded, = alone", {{"desc", "price=1"}}, {.recut_fields = kGuarded}, "desc=price=1"},
  };
  for (const auto& c : cases) {
    auto got = SignText(c.fields, c.scheme);
    if (!c.text) {
      ASSERT_FALSE(got) << c.name << ": " << *got;
      EXPECT_NE(got.error().Text().find("ambiguous sign text: field"), std::string::npos) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.text) << c.name;
  }
}

TEST(Toolbox, AFailedCheckLogsTheReceivedSignatureOnly) {
  // The two differ in their first and last four characters, so a search for one in the output
  // cannot find the other.
  constexpr std::string_view kExpected = "9F86D081884C7D659A2FEAA0C55AD015";
  constexpr std::string_view kReceived = "0000D081884C7D659A2FEAA0C55A0000";
  logs::Init("", "", 3, false);
  // The three checks run while output is captured, and the assertions wait until the capture has
  // been read and the logger set again. A failing ASSERT_FALSE, which leaves the test at once,
  // therefore cannot skip that step.
  tillwork::logs::CaptureStdout();
  auto st = CheckSign("vivo", kExpected, kReceived);
  auto same = CheckSign("vivo", kExpected, kExpected);
  auto empty = CheckSign("vivo", "", "");
  const std::string printed = tillwork::logs::CapturedStdout();
  logs::Init("", "", 0, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "sign mismatch");
  EXPECT_TRUE(same);
  EXPECT_FALSE(empty);  // nothing expected matches nothing
  // Runs after the capture has been read, so its own log line is not in printed.
  EXPECT_FALSE(CheckSign("vivo", kExpected, "9f86d081884c7d659a2feaa0c55ad015"));  // case counts
  EXPECT_NE(printed.find(kReceived), std::string::npos) << printed;
  EXPECT_NE(printed.find("vivo sign mismatch"), std::string::npos) << printed;
  // The expected signature must stay out of the output even though the matching check also ran
  // during the capture.
  EXPECT_EQ(printed.find(kExpected), std::string::npos) << printed;
}

TEST(Toolbox, EmptyKeysStopAConstructor) {
  logs::Init("", "", 3, false);
  tillwork::logs::CaptureStdout();
  // The first call has both keys filled, so the line looked for below can come just from the
  // second, where app_key is empty and app_id is not.
  const bool ok = KeysPresent({{"app_id", "1"}, {"app_key", "k"}});
  const bool refused = KeysPresent({{"app_id", "1"}, {"app_key", ""}});
  const std::string printed = tillwork::logs::CapturedStdout();
  logs::Init("", "", 0, false);
  EXPECT_TRUE(ok);
  EXPECT_FALSE(refused);
  EXPECT_NE(printed.find("instance we chat error:app_key is empty"), std::string::npos) << printed;
}

TEST(Toolbox, DuplicatedFieldsAreRefused) {
  EXPECT_EQ(SingleValues({{"a", "1"}, {"b", "2"}})->at("b"), "2");
  // Both values are "1": a repeated name is refused even when the values agree.
  EXPECT_EQ(SingleValues({{"a", "1"}, {"a", "1"}}).error().Text(), "duplicated field \"a\"");
  // Names must differ, values need not.
  EXPECT_TRUE(UniqueNames({{"a", "1"}, {"b", "1"}}));
  // The repeats are not neighbours, so comparing adjacent entries would miss them.
  EXPECT_EQ(UniqueNames({{"fee", "1"}, {"x", ""}, {"fee", "600"}}).error().Text(),
            "duplicated field \"fee\"");
  struct Case {
    std::string_view body;
    bool ok;
  } cases[] = {
      {R"({"a":1,"b":{"a":2}})", true},  // the same key in two objects
      {R"({"a":1,"a":600})", false},
      {R"({"a":{"x":1,"x":2}})", false},               // nested
      {R"({"list":[{"x":1},{"x":1,"x":2}]})", false},  // inside an array
      {R"({"a":1)", false},                            // not JSON
  };
  // The last row shows that a body that does not parse fails as well, so a passing status also
  // means readable JSON.
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<bool>(UniqueJsonKeys(c.body)), c.ok) << c.body;
  }
}

TEST(Toolbox, XmlIsReadWithinBounds) {
  // Covers padded text, CDATA whose "&" needs no escaping, and an element nested in another.
  auto doc = ReadXml("<xml><a> 6 </a><b><![CDATA[x&y]]></b><c><d>1</d></c></xml>");
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_EQ(doc->name, "xml");
  ASSERT_EQ(doc->children.size(), 3u);
  EXPECT_EQ(doc->Child("a")->text, " 6 ");  // blanks kept as signed
  EXPECT_EQ(doc->Child("b")->text, "x&y");
  EXPECT_EQ(doc->Child("c")->Child("d")->text, "1");
  // A missing name gives a null pointer. The chained lookups above rely on their elements being
  // there.
  EXPECT_EQ(doc->Child("e"), nullptr);

  // Builds depth opening tags and as many closing ones, so the innermost element sits at exactly
  // that level.
  auto nested = [](size_t depth) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += "<a>";
    for (size_t i = 0; i < depth; ++i) s += "</a>";
    return s;
  };
  // 32 levels is the default limit and still passes, while 33 is refused below.
  EXPECT_TRUE(ReadXml(nested(32)));
  // The body is 3 + 1000 + 4 = 1007 bytes, so a limit of 1007 accepts it and 1006, used below,
  // refuses it.
  EXPECT_TRUE(ReadXml("<x>" + std::string(1000, 'a') + "</x>", {.max_bytes = 1007}));
  struct Case {
    std::string body;
    XmlLimits limits;
    std::string_view error;
  } cases[] = {
      {nested(33), {}, "XML syntax error: nested deeper than 32 levels"},
      {nested(100000), {.max_bytes = 1 << 30}, "XML syntax error: nested deeper than 32 levels"},
      {"<x>" + std::string(1000, 'a') + "</x>",
       {.max_bytes = 1006},
       "XML syntax error: document of 1007 bytes exceeds 1006"},
      {"", {}, "XML syntax error: No document element found"},
      {"<xml><a></xml>", {}, "XML syntax error: Start-end tags mismatch"},
  };
  // Each row sets its own limits, and {} keeps the defaults. The 100000-level row gets the same
  // answer as 33 levels, since copying stops at the first element beyond the limit.
  for (const auto& c : cases) {
    auto r = ReadXml(c.body, c.limits);
    ASSERT_FALSE(r) << c.error;
    // The whole text is compared, including the parser's own descriptions of an empty body and of
    // mismatched tags, so a parser with other wording would fail here.
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST(Toolbox, HtmlEscape) {
  // All five escaped characters appear once, and the quotes come out in numeric form. The rest of
  // the text passes through unchanged.
  EXPECT_EQ(HtmlEscape("/a?x=1&y='<\">"), "/a?x=1&amp;y=&#39;&lt;&#34;&gt;");
}

}  // namespace
}  // namespace tillwork::payments
