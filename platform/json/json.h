#pragma once

// JSON reading and writing of records (through their field descriptions' json
// keys), maps, lists and a document tree, with a strict mode (the standard
// rules) and a lenient mode for channel settings:
//
//   target      JSON                                stored
//   text        string / number / null              the string / the number as written / ""
//   integer     number or numeric string            the value; a decimal point truncates
//               true / false, "" or null            1 / 0, 0
//   float       number or numeric string            the value; null/true/false: 0/1/0
//   record/map  array                               skipped, decoded as an empty object
//
// Keys match a field's json key exactly first, then with letter case ignored;
// keys the record does not know are ignored. Writing escapes HTML-sensitive
// characters and sorts map keys.
//
// Documents are bounded: a text longer than kMaxSize or nested deeper than
// kMaxDepth does not parse, so no walk over a parsed tree recurses further.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/fields.h"

namespace tillwork::json {

inline constexpr size_t kMaxDepth = 512;
inline constexpr size_t kMaxSize = 64 << 20;

// A parsed JSON document. Numbers keep their text as written.
class Value {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };

  Value() = default;
  static Value Null() { return Value(); }
  static Value Bool(bool b);
  static Value Number(std::string literal);
  static Value Number(double v);
  static Value Number(int64_t v);
  static Value Number(uint64_t v);
  static Value String(std::string s);
  static Value Array(std::vector<Value> items = {});
  static Value Object(std::vector<std::pair<std::string, Value>> members = {});

  [[nodiscard]] static base::Result<Value> Parse(std::string_view text);

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::Null; }
  bool AsBool() const { return bool_; }
  // The string's content, or a number's literal text.
  const std::string& Text() const { return text_; }
  double AsDouble() const;
  const std::vector<Value>& Items() const { return items_; }
  std::vector<Value>& Items() { return items_; }
  // Members in document order; a repeated key appears more than once.
  const std::vector<std::pair<std::string, Value>>& Members() const { return members_; }
  std::vector<std::pair<std::string, Value>>& Members() { return members_; }
  // The last member with this key.
  const Value* Find(std::string_view key) const;

  // The kind's name in error texts: "string", "number", "object", ...
  std::string_view KindName() const;

  std::string String() const;  // serialised, for "%v"

 private:
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  std::string text_;
  std::vector<Value> items_;
  std::vector<std::pair<std::string, Value>> members_;
};

// Compact text; escape_html writes <, >, & and U+2028/U+2029 as \u escapes.
std::string Serialize(const Value& v, bool escape_html = true);

enum class Mode { Strict, Lenient };

namespace detail {

[[nodiscard]] base::Status DecodeText(const Value& v, std::string& out, Mode mode);
[[nodiscard]] base::Status DecodeBool(const Value& v, bool& out, Mode mode);
[[nodiscard]] base::Status DecodeSigned(const Value& v, int64_t& out, int64_t min, int64_t max,
                                        Mode mode);
[[nodiscard]] base::Status DecodeUnsigned(const Value& v, uint64_t& out, uint64_t max, Mode mode);
[[nodiscard]] base::Status DecodeFloat(const Value& v, double& out, Mode mode);
base::Error TypeError(const Value& v, std::string_view target);
bool KeyEqualFold(std::string_view a, std::string_view b);
Value FloatValue(double v, int bits);

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsShared : std::false_type {};
template <class T>
struct IsShared<std::shared_ptr<T>> : std::true_type {};

// The key a field is written and read under; empty when the field is skipped.
template <class D>
std::string_view FieldKey(const D& desc) {
  auto tag = desc.Tag("json");
  if (!tag) return desc.name;
  std::string_view key = base::TagKeyName(*tag);
  if (key == "-") return {};
  return key.empty() ? desc.name : key;
}

template <class T>
base::Status DecodeAny(const Value& v, T& out, Mode mode);

template <class R>
base::Status DecodeRecord(const Value& v, R& out, Mode mode) {
  if (v.IsNull()) return {};
  if (v.kind() == Value::Kind::Array && mode == Mode::Lenient) return {};
  if (v.kind() != Value::Kind::Object) return base::Fail(TypeError(v, base::RecordName<R>()));
  for (const auto& [key, member] : v.Members()) {
    bool matched = false;
    base::Status st;
    // Exact key first, then letter case ignored.
    for (int pass = 0; pass < 2 && !matched; ++pass) {
      base::ForEachField(out, [&](const auto& desc, auto& field) {
        if (matched) return;
        std::string_view k = FieldKey(desc);
        if (k.empty()) return;
        if (pass == 0 ? k == key : KeyEqualFold(k, key)) {
          matched = true;
          st = DecodeAny(member, field, mode);
        }
      });
    }
    if (!st) return st;
  }
  return {};
}

template <class T>
base::Status DecodeAny(const Value& v, T& out, Mode mode) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, Value>) {
    out = v;
    return {};
  } else if constexpr (std::is_same_v<U, std::string>) {
    return DecodeText(v, out, mode);
  } else if constexpr (std::is_same_v<U, bool>) {
    return DecodeBool(v, out, mode);
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    int64_t x = out;
    auto st =
        DecodeSigned(v, x, std::numeric_limits<U>::min(), std::numeric_limits<U>::max(), mode);
    if (st) out = static_cast<U>(x);
    return st;
  } else if constexpr (std::is_integral_v<U>) {
    uint64_t x = out;
    auto st = DecodeUnsigned(v, x, std::numeric_limits<U>::max(), mode);
    if (st) out = static_cast<U>(x);
    return st;
  } else if constexpr (std::is_floating_point_v<U>) {
    double x = out;
    auto st = DecodeFloat(v, x, mode);
    if (st) out = static_cast<U>(x);
    return st;
  } else if constexpr (IsOptional<U>::value) {
    if (v.IsNull()) {
      out.reset();
      return {};
    }
    if (!out) out.emplace();
    return DecodeAny(v, *out, mode);
  } else if constexpr (IsShared<U>::value) {
    if (v.IsNull()) {
      out.reset();
      return {};
    }
    if (!out) out = std::make_shared<typename U::element_type>();
    return DecodeAny(v, *out, mode);
  } else if constexpr (IsVector<U>::value) {
    if (v.IsNull()) {
      out.clear();
      return {};
    }
    if (v.kind() != Value::Kind::Array) return base::Fail(TypeError(v, "list"));
    U items;
    items.resize(v.Items().size());
    for (size_t i = 0; i < items.size(); ++i) {
      auto st = DecodeAny(v.Items()[i], items[i], mode);
      if (!st) return st;
    }
    out = std::move(items);
    return {};
  } else if constexpr (IsMap<U>::value) {
    if (v.IsNull()) return {};
    if (v.kind() == Value::Kind::Array && mode == Mode::Lenient) return {};
    if (v.kind() != Value::Kind::Object) return base::Fail(TypeError(v, "map"));
    static_assert(std::is_same_v<typename U::key_type, std::string>, "map keys are texts");
    for (const auto& [key, member] : v.Members()) {
      typename U::mapped_type item{};
      auto st = DecodeAny(member, item, mode);
      if (!st) return st;
      out.insert_or_assign(key, std::move(item));
    }
    return {};
  } else if constexpr (base::Record<U>) {
    return DecodeRecord(v, out, mode);
  } else {
    static_assert(sizeof(U) == 0, "no JSON decoding for this type");
  }
}

template <class T>
bool IsEmptyValue(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::string> || IsVector<U>::value || IsMap<U>::value) {
    return v.empty();
  } else if constexpr (std::is_arithmetic_v<U>) {
    return v == U{};
  } else if constexpr (IsOptional<U>::value || IsShared<U>::value) {
    return !v;
  } else if constexpr (std::is_same_v<U, Value>) {
    return v.IsNull();
  } else {
    return false;
  }
}

template <class T>
Value EncodeAny(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, Value>) {
    return v;
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return Value::String(std::string(std::string_view(v)));
  } else if constexpr (std::is_same_v<U, bool>) {
    return Value::Bool(v);
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return Value::Number(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<U>) {
    return Value::Number(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<U>) {
    return FloatValue(static_cast<double>(v), sizeof(U) == 4 ? 32 : 64);
  } else if constexpr (IsOptional<U>::value || IsShared<U>::value) {
    return v ? EncodeAny(*v) : Value::Null();
  } else if constexpr (IsVector<U>::value) {
    std::vector<Value> items;
    items.reserve(v.size());
    for (const auto& e : v) items.push_back(EncodeAny(e));
    return Value::Array(std::move(items));
  } else if constexpr (IsMap<U>::value) {
    std::vector<std::pair<std::string, Value>> members;
    for (const auto& [k, e] : v) members.emplace_back(k, EncodeAny(e));
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    return Value::Object(std::move(members));
  } else if constexpr (base::Record<U>) {
    std::vector<std::pair<std::string, Value>> members;
    base::ForEachField(v, [&](const auto& desc, const auto& field) {
      std::string_view k = FieldKey(desc);
      if (k.empty()) return;
      auto tag = desc.Tag("json");
      if (tag && base::TagHasOption(*tag, "omitempty") && IsEmptyValue(field)) return;
      if (tag && base::TagHasOption(*tag, "string")) {
        members.emplace_back(std::string(k), Value::String(Serialize(EncodeAny(field))));
        return;
      }
      members.emplace_back(std::string(k), EncodeAny(field));
    });
    return Value::Object(std::move(members));
  } else {
    static_assert(sizeof(U) == 0, "no JSON encoding for this type");
  }
}

}  // namespace detail

// Decodes a parsed document into out; fields the document lacks keep their values.
template <class T>
[[nodiscard]] base::Status Decode(const Value& v, T& out, Mode mode = Mode::Strict) {
  return detail::DecodeAny(v, out, mode);
}

// Parses and decodes text into out.
template <class T>
[[nodiscard]] base::Status Unmarshal(std::string_view text, T& out, Mode mode = Mode::Strict) {
  auto v = Value::Parse(text);
  if (!v) return base::Fail(v.error());
  return detail::DecodeAny(*v, out, mode);
}

// The document tree of a value (records by their json keys, omitempty honoured).
template <class T>
Value ToValue(const T& v) {
  return detail::EncodeAny(v);
}

// Compact JSON text of a value.
template <class T>
std::string Marshal(const T& v, bool escape_html = true) {
  return Serialize(detail::EncodeAny(v), escape_html);
}

}  // namespace tillwork::json
