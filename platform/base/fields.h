#pragma once

// The field-description facility: a record lists its fields once, each with its
// name and its keys per annotation, in the form `json:"name,omitempty" yaml:"name"`.
// Every decoder, encoder and the "%+v" rendering read records through it.
//
//   struct Person {
//     std::string Name;
//     int Age = 0;
//     static constexpr auto Fields() {
//       return std::make_tuple(base::Field("Name", &Person::Name, R"(json:"name")"),
//                              base::Field("Age", &Person::Age, R"(json:"age" sql:"age")"));
//     }
//   };

#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace tillwork::base {

// The value of `key` in a tag text, or nothing when the tag does not name it.
constexpr std::optional<std::string_view> LookupTag(std::string_view tags, std::string_view key) {
  while (!tags.empty()) {
    size_t i = 0;
    while (i < tags.size() && tags[i] == ' ') ++i;
    tags.remove_prefix(i);
    if (tags.empty()) break;
    size_t colon = tags.find(':');
    if (colon == std::string_view::npos || colon + 1 >= tags.size() || tags[colon + 1] != '"') {
      return std::nullopt;
    }
    std::string_view name = tags.substr(0, colon);
    size_t end = colon + 2;
    while (end < tags.size() && tags[end] != '"') {
      if (tags[end] == '\\') ++end;
      ++end;
    }
    if (end >= tags.size()) return std::nullopt;
    std::string_view value = tags.substr(colon + 2, end - colon - 2);
    if (name == key) return value;
    tags.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// The name part of a tag value ("name" of "name,omitempty").
constexpr std::string_view TagKeyName(std::string_view value) {
  return value.substr(0, value.find(','));
}

// Whether a tag value carries an option ("omitempty" of "name,omitempty").
constexpr bool TagHasOption(std::string_view value, std::string_view option) {
  size_t comma = value.find(',');
  while (comma != std::string_view::npos) {
    value.remove_prefix(comma + 1);
    comma = value.find(',');
    if (value.substr(0, comma) == option) return true;
  }
  return false;
}

template <class R, class M>
struct FieldDesc {
  using Record = R;
  using Type = M;

  std::string_view name;
  M R::*member;
  std::string_view tags;

  M& Get(R& r) const { return r.*member; }
  const M& Get(const R& r) const { return r.*member; }

  // The whole tag value for an annotation, e.g. "name,omitempty".
  constexpr std::optional<std::string_view> Tag(std::string_view annotation) const {
    return LookupTag(tags, annotation);
  }
  // The key for an annotation, or empty when the annotation is absent.
  constexpr std::string_view Key(std::string_view annotation) const {
    auto t = Tag(annotation);
    return t ? TagKeyName(*t) : std::string_view{};
  }
};

template <class R, class M>
constexpr FieldDesc<R, M> Field(std::string_view name, M R::*member, std::string_view tags = {}) {
  return FieldDesc<R, M>{name, member, tags};
}

template <class R>
concept Record = requires {
  R::Fields();
};

// The record's type name for renderings that show it ("%#v"), when it has one.
template <class R>
constexpr std::string_view RecordName() {
  if constexpr (requires { R::TypeName(); }) {
    return R::TypeName();
  } else {
    return "struct";
  }
}

template <Record R>
constexpr size_t FieldCount() {
  return std::tuple_size_v<decltype(R::Fields())>;
}

// Calls f(desc, value) for every field of r in declaration order; r may be const.
template <class R, class F>
requires Record<std::remove_const_t<R>>
void ForEachField(R& r, F&& f) {
  std::apply([&](const auto&... desc) { (f(desc, r.*(desc.member)), ...); },
             std::remove_const_t<R>::Fields());
}

// Calls f(desc) for every field description of R.
template <Record R, class F>
constexpr void ForEachFieldDesc(F&& f) {
  std::apply([&](const auto&... desc) { (f(desc), ...); }, R::Fields());
}

}  // namespace tillwork::base
