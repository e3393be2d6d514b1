/*
 * Checks the text helpers and value rendering, with no database server needed: FullSql, BigInt,
 * Quote, Substr, Atoi and the printed forms of values. The larger tests walk tables of cases that
 * compare exact text, so a change in spacing, number format or error wording shows up here.
 */
#include "db/db.h"

#include <gtest/gtest.h>

namespace tillwork::db {
namespace {

// A record is accepted as a Value but not as a statement argument. It is kept by its type name and
// printed form, which is why the refusal below can show both db.Person and {Ann 30}.
struct Person {
  std::string Name = "Ann";
  int Age = 30;
  static constexpr std::string_view TypeName() { return "db.Person"; }
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("Name", &Person::Name), base::Field("Age", &Person::Age));
  }
};

// The integer case ends with UINT64_MAX because it would print as -1 if the value passed through a
// signed 64-bit type.
TEST(FullSqlTest, RendersEachArgumentKind) {
  struct Case {
    const char* name;
    const char* sql;
    Values args;
    const char* want;
  } cases[] = {
      {"quote dropped, number as is", "a=? AND b=?", {"O'Brien", 7}, "a='OBrien' AND b=7"},
      {"absent", "a=?", {nullptr}, "a=NULL"},
      {"flags", "a=? b=?", {true, false}, "a=true b=false"},
      {"backslash doubled", "a=?", {"x\\y"}, "a='x\\\\y'"},
      {"every integer width",
       "?,?,?,?,?,?,?,?",
       {int8_t{-8}, int16_t{-16}, int32_t{-32}, int64_t{-64}, uint8_t{8}, uint16_t{16},
        uint32_t{32}, UINT64_MAX},
       "-8,-16,-32,-64,8,16,32,18446744073709551615"},
      {"64-bit float, no exponent", "? ?", {0.1, 1e21}, "0.1 1000000000000000000000"},
      {"32-bit float widened", "?", {0.1f}, "0.10000000149011612"},
      {"big integers",
       "? ?",
       {BigInt::FromText("-123456789012345678901234567890").value(), BigInt{}},
       "-123456789012345678901234567890 <nil>"},
      {"no placeholder: unchanged", "SELECT 1", {1}, "SELECT 1"},
      {"fewer arguments: placeholders vanish", "a=? b=? c=?", {1}, "a=1 b= c="},
      {"one argument beyond the placeholders is appended", "a=?", {1, 2, 3}, "a=12"},
  };
  for (const auto& c : cases) {
    auto got = FullSql(c.sql, c.args);
    // Has to be an ASSERT: the next line reads *got, which a failed result does not have.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(FullSqlTest, RefusesOtherTypes) {
  struct Case {
    const char* name;
    Value arg;
    const char* want;
  } cases[] = {
      {"record", Person{}, "invalid sql argument type: db.Person => {Ann 30} (sql: a=?)"},
      {"bytes", Bytes{1, 2}, "invalid sql argument type: bytes => [1 2] (sql: a=?)"},
  };
  for (const auto& c : cases) {
    auto got = FullSql("a=?", {c.arg});
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Text(), c.want) << c.name;
  }
}

TEST(DbBigIntTest, OnlyDecimalDigits) {
  // FullSql writes a BigInt without quotes, so text like this would become part of the condition;
  // the digit check in FromText keeps it out.
  EXPECT_EQ(BigInt::FromText("1 OR 1=1").error().Text(), "not a decimal integer: \"1 OR 1=1\"");
  EXPECT_FALSE(BigInt::FromText("-").has_value());
  EXPECT_FALSE(BigInt::FromText("").has_value());
}

TEST(SqlQuoteTest, DropsQuotesDoublesBackslashes) {
  EXPECT_EQ(Quote(R"(it's a \ "x")"), R"(its a \\ "x")");
  EXPECT_EQ(Quote("'';"), ";");
}

TEST(DbSubstrTest, CutsByCharacters) {
  struct Case {
    int64_t start;
    std::optional<int64_t> length;
    const char* want;
  } cases[] = {
      {0, std::nullopt, "ab支付cd"},  // the whole text
      {2, std::nullopt, "支付cd"},    // the rest from a character
      {2, 2, "支付"},                 // a positive length
      {1, 100, "b支付cd"},            // a length beyond the end
      {7, std::nullopt, ""},          // start beyond the end
      {6, std::nullopt, ""},          // start at the end
      {-2, std::nullopt, "cd"},       // from the end
      {-10, 2, "ab"},                 // before the start: clamped to 0
      {4, -2, "支付"},                // the characters ending at start
      {0, -2, "cd"},                  // ending at the text's end when start is 0
      {1, -5, "a"},                   // clamped to the start
      {1, 0, ""},                     // no characters
  };
  // Six characters in ten bytes, as the two Chinese ones take three each, so cutting by bytes
  // would fail these cases.
  const std::string s = "ab支付cd";
  for (const auto& c : cases) {
    std::string got = c.length ? Substr(s, c.start, *c.length) : Substr(s, c.start);
    // A 999 in the failure message marks a case run without a length.
    EXPECT_EQ(got, c.want) << c.start << "," << c.length.value_or(999);
  }
  EXPECT_EQ(Substr(",a,b", 1), "a,b");
}

TEST(DbAtoiTest, DefaultsWhenNotANumber) {
  EXPECT_EQ(Atoi("42"), 42);
  EXPECT_EQ(Atoi("-42"), -42);
  EXPECT_EQ(Atoi("+7"), 7);
  EXPECT_EQ(Atoi("4x"), 0);
  EXPECT_EQ(Atoi("", 5), 5);
  EXPECT_EQ(Atoi("99999999999", 1), 1);  // beyond the machine integer
  EXPECT_EQ(Atoi64("99999999999"), 99999999999);
  // from_chars skips no leading blank, so the default comes back.
  EXPECT_EQ(Atoi64(" 1", -1), -1);
}

TEST(DbValueTest, PrintedForms) {
  // The absent value prints as <nil> here, whereas FullSql writes it as NULL.
  Values v{nullptr, true, 3, 2.5, "x", IncVal{-1, "b"}, Person{}};
  EXPECT_EQ(base::ToText(v), "[<nil> true 3 2.5 x {-1 b} {Ann 30}]");
}

}  // namespace
}  // namespace tillwork::db
