#pragma once

// printf-style formatting with the verbs the system's texts use (%v %+v %#v %s %q
// %d %x %f %g %e %t, flags "+-# 0", width and precision), rendering values in
// their default forms: texts as they are, numbers in decimal, flags as
// true/false, an absent value as <nil>, lists as [a b], maps as map[k:v] in key
// order, records as {a b} (with %+v {Name:a Age:b}), a reference to a record
// with a leading &, errors by their text. Types with a String() member render
// through it.

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/fields.h"

namespace tillwork::base {

struct FmtSpec {
  char verb = 'v';
  bool plus = false;   // '+'
  bool sharp = false;  // '#'
  bool minus = false;  // '-'
  bool zero = false;   // '0'
  bool space = false;  // ' '
  int width = -1;
  int prec = -1;
};

namespace fmtdetail {

// Primitive renderings; `type` names the value's kind in bad-verb texts.
void Text(std::string& out, std::string_view s, const FmtSpec& fs,
          std::string_view type = "string");
void Signed(std::string& out, int64_t v, const FmtSpec& fs, std::string_view type);
void Unsigned(std::string& out, uint64_t v, const FmtSpec& fs, std::string_view type);
void Float(std::string& out, double v, int bits, const FmtSpec& fs);
void Bool(std::string& out, bool v, const FmtSpec& fs);
void Nil(std::string& out, const FmtSpec& fs);
void Pointer(std::string& out, const void* p, const FmtSpec& fs);
// Pads an already rendered value to the fs's width.
void Pad(std::string& out, std::string_view rendered, const FmtSpec& fs);

template <class T>
constexpr std::string_view IntTypeName() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1)
      return "int8";
    else if constexpr (sizeof(T) == 2)
      return "int16";
    else if constexpr (sizeof(T) == 4)
      return "int32";
    else
      return "int64";
  } else {
    if constexpr (sizeof(T) == 1)
      return "uint8";
    else if constexpr (sizeof(T) == 2)
      return "uint16";
    else if constexpr (sizeof(T) == 4)
      return "uint32";
    else
      return "uint64";
  }
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsSmartPtr : std::false_type {};
template <class T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <class T, class D>
struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};

template <class T>
concept TextLike =
    std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, std::nullptr_t>;

template <class T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

template <class T>
concept Range = requires(const T& v) {
  v.begin();
  v.end();
}
&&!TextLike<T>;

template <class T>
concept PairLike = requires(const T& v) {
  v.first;
  v.second;
};

template <class T>
void Render(std::string& out, const T& v, const FmtSpec& fs);

template <class R>
void RenderRecord(std::string& out, const R& r, const FmtSpec& fs) {
  if (fs.sharp && fs.verb == 'v') {
    out += RecordName<R>();
    out += '{';
    bool first = true;
    ForEachField(r, [&](const auto& desc, const auto& value) {
      if (!first) out += ", ";
      first = false;
      out += desc.name;
      out += ':';
      Render(out, value, fs);
    });
    out += '}';
    return;
  }
  out += '{';
  bool first = true;
  ForEachField(r, [&](const auto& desc, const auto& value) {
    if (!first) out += ' ';
    first = false;
    if (fs.plus && fs.verb == 'v') {
      out += desc.name;
      out += ':';
    }
    Render(out, value, fs);
  });
  out += '}';
}

template <class T>
void RenderRange(std::string& out, const T& v, const FmtSpec& fs) {
  using E = std::remove_cvref_t<decltype(*v.begin())>;
  if constexpr (std::is_same_v<E, uint8_t>) {
    // A byte list with %s or %q is a text, as in the system's own texts.
    if (fs.verb == 's' || fs.verb == 'q' || fs.verb == 'x' || fs.verb == 'X') {
      std::string s(v.begin(), v.end());
      Text(out, s, fs);
      return;
    }
  }
  if constexpr (PairLike<E>) {
    using K = std::remove_cvref_t<decltype(v.begin()->first)>;
    // Maps print in key order; ordered maps already are.
    std::vector<const E*> items;
    for (const auto& e : v) items.push_back(&e);
    if constexpr (requires(const K& a, const K& b) { a < b; }) {
      std::stable_sort(items.begin(), items.end(),
                       [](const E* a, const E* b) { return a->first < b->first; });
    }
    out += fs.sharp && fs.verb == 'v' ? "map{" : "map[";
    bool first = true;
    for (const E* e : items) {
      if (!first) out += fs.sharp && fs.verb == 'v' ? ", " : " ";
      first = false;
      Render(out, e->first, fs);
      out += ':';
      Render(out, e->second, fs);
    }
    out += fs.sharp && fs.verb == 'v' ? '}' : ']';
  } else {
    out += fs.sharp && fs.verb == 'v' ? '{' : '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += fs.sharp && fs.verb == 'v' ? ", " : " ";
      first = false;
      Render(out, e, fs);
    }
    out += fs.sharp && fs.verb == 'v' ? '}' : ']';
  }
}

template <class T>
void Render(std::string& out, const T& v, const FmtSpec& fs) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::nullptr_t>) {
    Nil(out, fs);
  } else if constexpr (std::is_same_v<U, Error>) {
    Text(out, v.Text(), fs, "error");
  } else if constexpr (TextLike<U>) {
    if constexpr (std::is_pointer_v<U>) {
      if (v == nullptr) return Nil(out, fs);
    }
    Text(out, std::string_view(v), fs);
  } else if constexpr (std::is_same_v<U, bool>) {
    Bool(out, v, fs);
  } else if constexpr (std::is_same_v<U, char>) {
    Text(out, std::string_view(&v, 1), fs);
  } else if constexpr (std::is_enum_v<U>) {
    Render(out, static_cast<std::underlying_type_t<U>>(v), fs);
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    Signed(out, v, fs, IntTypeName<U>());
  } else if constexpr (std::is_integral_v<U>) {
    Unsigned(out, v, fs, IntTypeName<U>());
  } else if constexpr (std::is_floating_point_v<U>) {
    Float(out, static_cast<double>(v), sizeof(U) == 4 ? 32 : 64, fs);
  } else if constexpr (HasString<U>) {
    std::string s = v.String();
    Text(out, s, fs);
  } else if constexpr (IsOptional<U>::value) {
    if (!v) return Nil(out, fs);
    Render(out, *v, fs);
  } else if constexpr (std::is_pointer_v<U> && std::is_void_v<std::remove_pointer_t<U>>) {
    if (v == nullptr) return Nil(out, fs);
    Pointer(out, v, fs);
  } else if constexpr (IsSmartPtr<U>::value || std::is_pointer_v<U>) {
    if (v == nullptr) return Nil(out, fs);
    using P = std::remove_cvref_t<decltype(*v)>;
    if constexpr (Record<P>) {
      out += '&';
      RenderRecord(out, *v, fs);
    } else {
      Pointer(out, static_cast<const void*>(&*v), fs);
    }
  } else if constexpr (Record<U>) {
    RenderRecord(out, v, fs);
  } else if constexpr (Range<U>) {
    RenderRange(out, v, fs);
  } else if constexpr (PairLike<U>) {
    out += '{';
    Render(out, v.first, fs);
    out += ' ';
    Render(out, v.second, fs);
    out += '}';
  } else {
    static_assert(sizeof(U) == 0, "no text form for this type");
  }
}

// One operand, type-erased so the format loop is compiled once.
struct Arg {
  const void* p;
  void (*fn)(std::string&, const void*, const FmtSpec&);
  bool is_text;
  std::optional<int64_t> integer;  // for a '*' width or precision
};

template <class U>
std::optional<int64_t> StarValue(const U& v) {
  if constexpr (std::is_integral_v<U> && !std::is_same_v<U, bool> && !std::is_same_v<U, char>) {
    if (std::in_range<int64_t>(v)) return static_cast<int64_t>(v);
  }
  return std::nullopt;
}

template <class T>
Arg MakeArg(const T& v) {
  using U = std::remove_cvref_t<T>;
  return Arg{static_cast<const void*>(&v),
             [](std::string& out, const void* p, const FmtSpec& fs) {
               Render(out, *static_cast<const U*>(p), fs);
             },
             TextLike<U> && !std::is_same_v<U, std::nullptr_t>, StarValue<U>(v)};
}

std::string SprintfArgs(std::string_view format, std::span<const Arg> args);
std::string SprintArgs(std::span<const Arg> args);
std::string SprintlnArgs(std::span<const Arg> args);

}  // namespace fmtdetail

// The format text filled with the values.
template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  std::array<fmtdetail::Arg, sizeof...(A)> a{fmtdetail::MakeArg(args)...};
  return fmtdetail::SprintfArgs(format, a);
}

// The values in their default forms, a blank between two neighbours only when
// neither is a text.
template <class... A>
std::string Sprint(const A&... args) {
  std::array<fmtdetail::Arg, sizeof...(A)> a{fmtdetail::MakeArg(args)...};
  return fmtdetail::SprintArgs(a);
}

// The values in their default forms, always separated by blanks, then a line feed.
template <class... A>
std::string Sprintln(const A&... args) {
  std::array<fmtdetail::Arg, sizeof...(A)> a{fmtdetail::MakeArg(args)...};
  return fmtdetail::SprintlnArgs(a);
}

// One value in its default form.
template <class T>
std::string ToText(const T& v) {
  std::string out;
  fmtdetail::Render(out, v, FmtSpec{});
  return out;
}

}  // namespace tillwork::base
