#pragma once

// Maps a key/value tree onto a record described by the field-description
// facility. A field's key is its annotation named by the tag name (the part
// before a comma), else its own name; a key is found exactly first, else by
// letter case ignored. Nested trees fill nested records, references to records
// are followed (filled in place, created when absent), lists fill lists element
// by element, numbers fill integer fields (fraction cut off) and floating-point
// fields, texts fill texts only, flags fill flags only. Entries no field names
// are ignored; fields the tree lacks keep their values. Every mismatch is
// collected into one error while all other fields are still filled.
//
// A field held by std::shared_ptr is filled in place: copy the record deeply
// first when other threads read the same pointee.

#include <cmath>
#include <concepts>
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

#include "confcenter/tree.h"
#include "platform/base/error.h"
#include "platform/base/fields.h"

namespace tillwork::confcenter {
namespace decodeimpl {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsTextMap : std::false_type {};
template <class V, class C, class A>
struct IsTextMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class V, class H, class E, class A>
struct IsTextMap<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};

template <class T>
struct IsOwner : std::false_type {};
template <class T>
struct IsOwner<std::shared_ptr<T>> : std::true_type {
  static std::shared_ptr<T> Make() { return std::make_shared<T>(); }
};
template <class T, class D>
struct IsOwner<std::unique_ptr<T, D>> : std::true_type {
  static std::unique_ptr<T, D> Make() { return std::unique_ptr<T, D>(new T()); }
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

struct State {
  std::string_view tag_name;
  std::vector<std::string> errors;

  void Mismatch(const std::string& path, std::string_view expected, const Node& got) {
    errors.push_back("'" + path + "' expected " + std::string(expected) + ", got " +
                     std::string(KindName(got.kind)));
  }
};

// The number as T, or nothing when it does not fit.
template <std::integral T>
std::optional<T> ToInteger(const Node& n) {
  if (n.kind == Node::Kind::Int) {
    if (std::in_range<T>(n.i)) return static_cast<T>(n.i);
    return std::nullopt;
  }
  if (n.kind == Node::Kind::Uint) {
    if (std::in_range<T>(n.u)) return static_cast<T>(n.u);
    return std::nullopt;
  }
  double t = std::trunc(n.f);
  // Bounds as doubles: min is exact, max + 1 is a power of two and exact.
  constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
  constexpr double hi = static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
  if (!(t >= lo && t < hi)) return std::nullopt;
  return static_cast<T>(t);
}

inline std::string Join(const std::string& path, std::string_view name) {
  if (path.empty()) return std::string(name);
  return path + "." + std::string(name);
}

template <class T>
void Decode(const Node& n, T& out, const std::string& path, State& st);

template <base::Record R>
void DecodeRecord(const Node& n, R& out, const std::string& path, State& st) {
  if (n.kind != Node::Kind::Map) return st.Mismatch(path, "record", n);
  base::ForEachField(out, [&](const auto& desc, auto& value) {
    std::string_view key = desc.Key(st.tag_name);
    if (key.empty()) key = desc.name;
    if (const Node* entry = n.Find(key)) Decode(*entry, value, Join(path, desc.name), st);
  });
}

template <class T>
void Decode(const Node& n, T& out, const std::string& path, State& st) {
  // An absent value changes nothing.
  if (n.kind == Node::Kind::Null) return;
  if constexpr (std::is_same_v<T, std::string>) {
    if (n.kind != Node::Kind::Text) return st.Mismatch(path, "text", n);
    out = n.text;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (n.kind != Node::Kind::Bool) return st.Mismatch(path, "flag", n);
    out = n.flag;
  } else if constexpr (std::is_integral_v<T>) {
    if (!n.IsNumber()) return st.Mismatch(path, "integer", n);
    auto v = ToInteger<T>(n);
    if (!v) {
      st.errors.push_back("'" + path + "' number out of range");
      return;
    }
    out = *v;
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!n.IsNumber()) return st.Mismatch(path, "floating-point number", n);
    if (n.kind == Node::Kind::Int)
      out = static_cast<T>(n.i);
    else if (n.kind == Node::Kind::Uint)
      out = static_cast<T>(n.u);
    else
      out = static_cast<T>(n.f);
  } else if constexpr (IsVector<T>::value) {
    if (n.kind != Node::Kind::List) return st.Mismatch(path, "list", n);
    out.resize(n.list.size());
    for (size_t k = 0; k < n.list.size(); ++k) {
      Decode(n.list[k], out[k], path + "[" + std::to_string(k) + "]", st);
    }
  } else if constexpr (IsTextMap<T>::value) {
    if (n.kind != Node::Kind::Map) return st.Mismatch(path, "map", n);
    for (const auto& [k, v] : n.map) Decode(v, out[k], path + "[" + k + "]", st);
  } else if constexpr (IsOwner<T>::value) {
    if (!out) out = IsOwner<T>::Make();
    Decode(n, *out, path, st);
  } else if constexpr (IsOptional<T>::value) {
    if (!out) out.emplace();
    Decode(n, *out, path, st);
  } else if constexpr (base::Record<T>) {
    DecodeRecord(n, out, path, st);
  } else {
    static_assert(sizeof(T) == 0, "this field type cannot be decoded from a configuration");
  }
}

}  // namespace decodeimpl

// Fills `record` from `tree`; see the top of this file.
template <base::Record R>
[[nodiscard]] base::Status DecodeTree(const Node& tree, R& record, std::string_view tag_name) {
  decodeimpl::State st{tag_name, {}};
  decodeimpl::DecodeRecord(tree, record, "", st);
  if (st.errors.empty()) return {};
  std::string text = std::to_string(st.errors.size()) + " error(s) decoding: ";
  for (size_t k = 0; k < st.errors.size(); ++k) {
    if (k > 0) text += "; ";
    text += st.errors[k];
  }
  return base::Fail(std::move(text));
}

}  // namespace tillwork::confcenter
