#pragma once

// Small shared functions that know nothing of payments: digests, decimal
// conversions, query escaping, Base64 decoding, random numbers and the
// record-to-map conversion keyed by XML tag.

#include <any>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "platform/base/fields.h"
#include "platform/base/format.h"

namespace tillwork::utils {

// MD5 of the text's bytes as 32 lower-case hexadecimal digits.
std::string Md5Sum(std::string_view text);

// Standard Base64 after restoring stripped padding. Never fails: on bad input
// the bytes decoded before the error are returned.
std::string Base64Decode(std::string_view text);
// Standard Base64 with padding.
std::string Base64Encode(std::string_view bytes);

// Decimal parse: an optional sign and digits. On failure the default (0 without one).
long Atoi(std::string_view text);
long Atoi(std::string_view text, long def);
int64_t Atoi64(std::string_view text);
int64_t Atoi64(std::string_view text, int64_t def);

std::string Itoa(long v);
std::string I64toA(int64_t v);
std::string Ui32toA(uint32_t v);

// Query-component escaping: letters, digits and -_.~ stay, a blank becomes '+',
// every other byte %XX.
std::string UrlEncode(std::string_view text);

// A draw from [0, max) of this thread's generator (seeded once from the
// system's random source). A max below 1 gives 0.
int64_t Rand64(int64_t max);

// m, m+1, ..., n-1; empty when m is not below n.
std::vector<int> Range(int m, int n);

// A value of any type that keeps its type and renders in its default text form.
class AnyValue {
 public:
  template <class T>
  explicit AnyValue(const T& v)
      : value_(v),
        text_([](const std::any& a) { return base::ToText(std::any_cast<const T&>(a)); }) {}

  // The value when it has type T, else null.
  template <class T>
  const T* As() const {
    return std::any_cast<T>(&value_);
  }
  const std::type_info& Type() const { return value_.type(); }
  std::string String() const { return text_(value_); }

 private:
  std::any value_;
  std::string (*text_)(const std::any&);
};

// The record's fields, unconverted, under the whole text of their XML tags
// (options included); fields without one share the empty key, the last winning.
// A null pointer gives an empty map.
template <base::Record R>
std::map<std::string, AnyValue> XMLStructToMap(const R* record) {
  std::map<std::string, AnyValue> out;
  if (record == nullptr) return out;
  base::ForEachField(*record, [&](const auto& desc, const auto& value) {
    out.insert_or_assign(std::string(desc.Tag("xml").value_or("")), AnyValue(value));
  });
  return out;
}

}  // namespace tillwork::utils
