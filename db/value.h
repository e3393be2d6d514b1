#pragma once

// The values a statement builder holds and passes: one type for column values
// and arguments alike.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <variant>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/fields.h"
#include "platform/base/format.h"

namespace tillwork::db {

using Bytes = std::vector<uint8_t>;

// An increment: `Val` added to `BaseField` (empty: the column itself).
struct IncVal {
  int64_t Val = 0;
  std::string BaseField;

  static constexpr auto Fields() {
    return std::make_tuple(base::Field("Val", &IncVal::Val),
                           base::Field("BaseField", &IncVal::BaseField));
  }
};

// An integer of any size, kept as its decimal digits; a default one is absent.
class BigInt {
 public:
  BigInt() = default;
  // Refuses anything but an optional minus sign and decimal digits.
  static base::Result<BigInt> FromText(std::string_view text);

  const std::optional<std::string>& Digits() const { return digits_; }
  std::string String() const { return digits_ ? *digits_ : "<nil>"; }

 private:
  std::optional<std::string> digits_;
};

// A value of a type statements cannot take, kept by its type name and text so
// that the refusal can name both.
struct Other {
  std::string TypeName;
  std::string Text;
};

std::string DemangledName(const std::type_info& type);

namespace valuedetail {
template <size_t Size, bool Signed>
struct Sized;
template <>
struct Sized<1, true> {
  using Type = int8_t;
};
template <>
struct Sized<2, true> {
  using Type = int16_t;
};
template <>
struct Sized<4, true> {
  using Type = int32_t;
};
template <>
struct Sized<8, true> {
  using Type = int64_t;
};
template <>
struct Sized<1, false> {
  using Type = uint8_t;
};
template <>
struct Sized<2, false> {
  using Type = uint16_t;
};
template <>
struct Sized<4, false> {
  using Type = uint32_t;
};
template <>
struct Sized<8, false> {
  using Type = uint64_t;
};
}  // namespace valuedetail

class Value {
 public:
  using Variant =
      std::variant<std::monostate, bool, int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t,
                   uint32_t, uint64_t, float, double, std::string, Bytes, BigInt, IncVal, Other>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(std::nullopt_t) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(Bytes b) : v_(std::move(b)) {}
  Value(BigInt b) : v_(std::move(b)) {}
  Value(IncVal i) : v_(std::move(i)) {}
  Value(Other o) : v_(std::move(o)) {}

  // Numbers keep their kind and width; int is the machine-width integer.
  template <class T>
  requires(std::is_arithmetic_v<T> && !std::is_same_v<T, char>) Value(T v) {
    if constexpr (std::is_same_v<T, bool>) {
      v_ = v;
    } else if constexpr (std::is_floating_point_v<T>) {
      v_ = static_cast<std::conditional_t<sizeof(T) == 4, float, double>>(v);
    } else {
      v_ = static_cast<typename valuedetail::Sized<sizeof(T), std::is_signed_v<T>>::Type>(v);
    }
  }

  template <class T>
  Value(const std::optional<T>& v) {
    if (v) *this = Value(*v);
  }

  // Any other value (a record, a list, ...) is kept by its type name and text.
  template <class T>
  requires(!std::is_arithmetic_v<std::remove_cvref_t<T>> &&
           !std::is_convertible_v<const T&, std::string_view> &&
           !std::is_same_v<std::remove_cvref_t<T>, Value> &&
           !std::is_same_v<std::remove_cvref_t<T>, std::vector<Value>>) Value(const T& v)
      : v_(Other{TypeNameOf<T>(), base::ToText(v)}) {}

  const Variant& Get() const { return v_; }
  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }

  template <class T>
  const T* If() const {
    return std::get_if<T>(&v_);
  }

  // The default printed form: <nil> for absent, numbers in decimal, texts as they are.
  std::string String() const;

 private:
  template <class T>
  static std::string TypeNameOf() {
    if constexpr (base::Record<T> && requires { T::TypeName(); }) {
      return std::string(T::TypeName());
    } else {
      return DemangledName(typeid(T));
    }
  }

  Variant v_;
};

using Values = std::vector<Value>;

}  // namespace tillwork::db
