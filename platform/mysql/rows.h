#pragma once

// Query results read as text per column, NULL told apart from the empty text.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/format.h"

namespace tillwork::mysql {

using Bytes = std::vector<uint8_t>;
// One column of one row: its text, or nothing for NULL.
using Cell = std::optional<std::string>;

// The error a single-row result reports when the query returned no row.
const base::Error& ErrNoRows();

// Reads one cell into a destination: texts, integers of every width, floating
// point, flags ("1"/"0"/"true"/"false"), bytes, and std::optional of those for
// nullable columns. NULL into a non-optional destination is an error.
template <class T>
base::Status ScanCell(const Cell& cell, T& dest) {
  if constexpr (requires {
                  typename T::value_type;
                  dest.reset();
                  dest.emplace();
                }) {
    if (!cell) {
      dest.reset();
      return {};
    }
    return ScanCell(cell, dest.emplace());
  } else {
    if (!cell) return base::Fail("cannot read NULL into a non-optional destination");
    const std::string& s = *cell;
    if constexpr (std::is_same_v<T, std::string>) {
      dest = s;
    } else if constexpr (std::is_same_v<T, Bytes>) {
      dest.assign(s.begin(), s.end());
    } else if constexpr (std::is_same_v<T, bool>) {
      if (s == "1" || s == "true") {
        dest = true;
      } else if (s == "0" || s == "false") {
        dest = false;
      } else {
        return base::Fail(base::Sprintf("cannot read %q as a flag", s));
      }
    } else if constexpr (std::is_arithmetic_v<T>) {
      T v{};
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      if (ec != std::errc() || end != s.data() + s.size()) {
        return base::Fail(base::Sprintf("cannot read %q as a number", s));
      }
      dest = v;
    } else {
      static_assert(sizeof(T) == 0, "unsupported scan destination");
    }
    return {};
  }
}

// A whole result, read before the connection went back to the pool.
class Rows {
 public:
  Rows() = default;
  Rows(std::vector<std::string> columns, std::vector<std::vector<Cell>> rows)
      : columns_(std::move(columns)), rows_(std::move(rows)) {}

  const std::vector<std::string>& Columns() const { return columns_; }
  size_t Size() const { return rows_.size(); }

  // Moves to the next row; false after the last one.
  bool Next() {
    if (next_ >= rows_.size()) return false;
    current_ = next_++;
    return true;
  }
  // The current row's cells, one per column.
  const std::vector<Cell>& Values() const { return rows_[current_]; }

  // Reads the current row into one destination per column.
  template <class... T>
  base::Status Scan(T&... dest) const {
    return ScanRow(Values(), dest...);
  }

  void Close() {
    rows_.clear();
    next_ = current_ = 0;
  }

  template <class... T>
  static base::Status ScanRow(const std::vector<Cell>& cells, T&... dest) {
    if (cells.size() != sizeof...(T)) {
      return base::Fail(
          base::Sprintf("scan: %d columns into %d destinations", cells.size(), sizeof...(T)));
    }
    base::Status st;
    size_t i = 0;
    (void)((st = ScanCell(cells[i++], dest), st.has_value()) && ...);
    return st;
  }

 private:
  std::vector<std::string> columns_;
  std::vector<std::vector<Cell>> rows_;
  size_t next_ = 0;
  size_t current_ = 0;
};

// A single-row result: the query's error, ErrNoRows, or the first row.
class Row {
 public:
  explicit Row(base::Result<Rows> rows) : rows_(std::move(rows)) {}

  // The query's error, or ErrNoRows when there is no row.
  base::Status Err() const {
    if (!rows_) return base::Fail(rows_.error());
    if (rows_->Size() == 0) return base::Fail(ErrNoRows());
    return {};
  }

  template <class... T>
  base::Status Scan(T&... dest) {
    if (auto st = Err(); !st) return st;
    rows_->Next();
    return rows_->Scan(dest...);
  }

  // The whole result, for readers that want the column names.
  const base::Result<Rows>& Result() const { return rows_; }

 private:
  base::Result<Rows> rows_;
};

}  // namespace tillwork::mysql
