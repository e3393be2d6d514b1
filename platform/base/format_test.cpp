#include "platform/base/format.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tillwork::base {
namespace {

struct Person {
  std::string Name;
  int Age = 0;
  static constexpr std::string_view TypeName() { return "test.Person"; }
  static constexpr auto Fields() {
    return std::make_tuple(Field("Name", &Person::Name, R"(json:"name,omitempty" yaml:"nm")"),
                           Field("Age", &Person::Age, R"(json:"age")"));
  }
};

TEST(Sprintf, VerbsWidthsAndDefaultForms) {
  Person p{"Ann", 7};
  std::vector<int> xs{1, 2};
  std::map<std::string, int> m{{"b", 2}, {"a", 1}};
  std::unordered_map<std::string, int> um{{"z", 1}, {"c", 2}, {"m", 3}};
  std::optional<int> none;
  auto ptr = std::make_shared<Person>(p);
  struct Case {
    std::string got, want;
  } cases[] = {
      // texts as they are, padded left-aligned
      {Sprintf("[%-26s]", "2020/03/18 09:05:03"), "[2020/03/18 09:05:03       ]"},
      // zero padded integers, sign first
      {Sprintf("%04d|%010d|%04d", 7, 123, -7), "0007|0000000123|-007"},
      // quoted text with escapes
      {Sprintf("%q", "a\"b\n"), R"("a\"b\n")"},
      // records in both forms and as a literal
      {Sprintf("%v %+v", p, p), "{Ann 7} {Name:Ann Age:7}"},
      {Sprintf("%#v", p), R"(test.Person{Name:"Ann", Age:7})"},
      // a reference to a record
      {Sprintf("%+v", ptr), "&{Name:Ann Age:7}"},
      // lists and maps in key order
      {Sprintf("%v %v %v", xs, m, um), "[1 2] map[a:1 b:2] map[c:2 m:3 z:1]"},
      // absent values and flags
      {Sprintf("%v %v %t", none, nullptr, true), "<nil> <nil> true"},
      // errors by their text
      {Sprintf("err:%v", Error("boom")), "err:boom"},
      // floats in the shortest form, exponent from 1e+06 and below 1e-4
      {Sprintf("%v %v %v %v %v", 1.5, 1000000.0, 123456.0, 0.0001, 0.00001),
       "1.5 1e+06 123456 0.0001 1e-05"},
      {Sprintf("%v %v", 0.1f, 12.5f), "0.1 12.5"},
      {Sprintf("%.2f", 3.14159), "3.14"},
      // missing and extra operands, and a literal percent sign
      {Sprintf("%d%%", 5), "5%"},
      {Sprintf("%d %d", 5), "5 %!d(MISSING)"},
      {Sprintf("x", 5), "x%!(EXTRA 5)"},
      // wrong verb for the kind
      {Sprintf("%d", "abc"), "%!d(string=abc)"},
      {Sprintf("%x", 255), "ff"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprintf, StarTakesWidthAndPrecisionFromTheOperands) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("[%*d]", 5, 42), "[   42]"},
      {Sprintf("[%0*d]", 5, 42), "[00042]"},
      // a negative width pads on the right
      {Sprintf("[%-*d|%*d]", 4, 1, -4, 2), "[1   |2   ]"},
      {Sprintf("[%*.*f]", 8, 3, 3.14159), "[   3.142]"},
      {Sprintf("[%.*s]", 2, "abc"), "[ab]"},
      // a negative precision counts as none
      {Sprintf("[%.*f]", -1, 0.5), "[0.500000]"},
      // the operand is used up either way; a non-integer or huge one is refused
      {Sprintf("%*d", "x", 42), "%!(BADWIDTH)42"},
      {Sprintf("%.*d", 1.5, 7), "%!(BADPREC)7"},
      {Sprintf("%*d", 10000001, 1), "%!(BADWIDTH)1"},
      {Sprintf("%*s", 5), "%!s(MISSING)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprintf, LongConversionsAreWhole) {
  // 301 digits, the point and 300 decimals.
  std::string big = Sprintf("%.300f", 1e300);
  ASSERT_EQ(big.size(), 602u);
  EXPECT_EQ(std::stod(big), 1e300);
  EXPECT_EQ(big.substr(301), "." + std::string(300, '0'));
  // Precision is not capped.
  EXPECT_EQ(Sprintf("%.400f", 0.5), "0.5" + std::string(399, '0'));
  EXPECT_EQ(Sprintf("%.350e", 1.0), "1." + std::string(350, '0') + "e+00");
  EXPECT_EQ(Sprintf("%-700.1f|", 2.0), "2.0" + std::string(697, ' ') + "|");
}

TEST(Sprint, BlankOnlyBetweenNonTexts) {
  EXPECT_EQ(Sprint("code:", 5), "code:5");
  EXPECT_EQ(Sprint(5, 6), "5 6");
  EXPECT_EQ(Sprint("a", Error("e")), "ae");
  EXPECT_EQ(Sprint(), "");
  EXPECT_EQ(Sprintln("a", 1, "b"), "a 1 b\n");
}

TEST(Fields, TagsByAnnotation) {
  constexpr auto f = std::get<0>(Person::Fields());
  static_assert(f.Key("json") == "name");
  static_assert(f.Key("yaml") == "nm");
  static_assert(f.Key("xml").empty());
  static_assert(TagHasOption(*f.Tag("json"), "omitempty"));
  EXPECT_EQ(LookupTag(R"(a:"1" b:"x,y")", "b"), "x,y");
  EXPECT_EQ(LookupTag(R"(a:"1")", "c"), std::nullopt);
}

}  // namespace
}  // namespace tillwork::base
