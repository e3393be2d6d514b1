/*
 * Runs a query and turns its rows into a vector of records, matching each column name to a field's
 * `sql` key. The shape of the list argument is checked at compile time, but a wrong shape comes
 * back as a failed status when called. Cells arrive as optional text and are converted by the type
 * of the field they land in.
 */
#pragma once

// Record mapping: rows into a list of records through the fields' `sql` keys.
// Included by db/db.h.

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/base/fields.h"

namespace tillwork::db {
namespace query2detail {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {
  using Element = T;
};

inline double ParseDouble(const std::string& s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

// from_chars does not accept a leading '+', so it is removed first. The whole text must be a
// number in range: "+42" gives 42, while "42x", "" and an overflowing value give 0.
inline int64_t ParseInt64(const std::string& s) {
  int64_t v = 0;
  std::string_view t = s;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  return ec == std::errc() && end == t.data() + t.size() && !t.empty() ? v : 0;
}

// Sets one field from one cell by the field's kind; other kinds stay at zero.
template <class M>
void SetField(M& field, const mysql::Cell& cell) {
  if constexpr (std::is_same_v<M, bool>) {
    field = cell.has_value() && *cell != "false";
  } else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>) {
    field = cell ? static_cast<M>(ParseInt64(*cell)) : M{};
  } else if constexpr (std::is_floating_point_v<M>) {
    field = cell ? static_cast<M>(ParseDouble(*cell)) : M{};
  } else if constexpr (std::is_same_v<M, std::string>) {
    field = cell ? *cell : std::string();
  } else if constexpr (std::is_same_v<M, std::vector<uint8_t>>) {
    if (cell) field.assign(cell->begin(), cell->end());
  }
}

}  // namespace query2detail

template <class L>
base::Status Database::Query2(std::string_view query, L&& list, const Values& args) const {
  using P = std::remove_cvref_t<L>;
  (void)list;
  // The checks nest through `if constexpr` so that the mapping code is compiled only for a pointer
  // to a vector of records; other types still compile and fail before any query runs.
  if constexpr (!std::is_pointer_v<P>) {
    return base::Fail("is not pointer");
  } else if constexpr (!query2detail::IsVector<std::remove_cv_t<std::remove_pointer_t<P>>>::value) {
    return base::Fail("is not slice pointer");
  } else {
    using Vec = std::remove_cv_t<std::remove_pointer_t<P>>;
    using R = typename query2detail::IsVector<Vec>::Element;
    if constexpr (!base::Record<R>) {
      return base::Fail("is not struct slice pointer");
    } else {
      auto rows = Query(query, args);
      if (!rows) return base::Fail(rows.error());
      const auto& columns = rows->Columns();
      // Rows gather in a local vector that replaces *list only after the loop, so a failed query
      // leaves the caller's list as it was and a successful one drops its old content.
      Vec out;
      out.reserve(50);
      while (rows->Next()) {
        const auto& cells = rows->Values();
        R& record = out.emplace_back();
        base::ForEachField(record, [&](const auto& desc, auto& field) {
          std::string_view key = desc.Key("sql");
          // A field without an `sql` key takes no column and keeps its initial value.
          if (key.empty()) return;
          // The scan does not stop at a match, so when two columns share a name the later one
          // wins.
          for (size_t i = 0; i < columns.size(); ++i) {
            if (columns[i] == key) query2detail::SetField(field, cells[i]);
          }
        });
      }
      *list = std::move(out);
      return {};
    }
  }
}

}  // namespace tillwork::db
