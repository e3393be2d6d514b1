#pragma once

// The SQL access library: a database handle over the MySQL pool, the
// process-wide handle `Obj`, rows read as texts, and the text helpers the
// statement builder uses.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/value.h"
#include "platform/base/error.h"
#include "platform/base/shared_value.h"
#include "platform/mysql/pool.h"

namespace tillwork::db {

// One result row: column name to text (NULL reads as the empty text).
class OneRow {
 public:
  bool Exist(const std::string& column) const { return data_.contains(column); }
  std::string Get(const std::string& column) const;
  int GetInt(const std::string& column) const;
  int64_t GetInt64(const std::string& column) const;
  void Set(std::string column, std::string value) { data_[std::move(column)] = std::move(value); }
  bool Empty() const { return data_.empty(); }
  const std::map<std::string, std::string>& Data() const { return data_; }

 private:
  std::map<std::string, std::string> data_;
};

using Results = std::vector<OneRow>;

// The statements of one transaction (see Database::Transact).
class Tx {
 public:
  explicit Tx(mysql::Tx& tx) : tx_(tx) {}
  [[nodiscard]] base::Result<mysql::ExecResult> Exec(std::string_view sql,
                                                     const Values& args = {}) const;
  [[nodiscard]] base::Result<Results> Select(std::string_view sql, const Values& args = {}) const;

 private:
  mysql::Tx& tx_;
};

struct Database {
  // The kind of database: empty or "mysql" lets a select carry LIMIT.
  std::string Type;
  std::shared_ptr<mysql::Pool> DB;

  [[nodiscard]] base::Result<mysql::ExecResult> Exec(std::string_view sql,
                                                     const Values& args = {}) const;
  [[nodiscard]] base::Result<mysql::Rows> Query(std::string_view sql,
                                                const Values& args = {}) const;
  [[nodiscard]] mysql::Row QueryRow(std::string_view sql, const Values& args = {}) const;
  [[nodiscard]] base::Result<Results> Select(std::string_view sql, const Values& args = {}) const;
  // The first row, or an empty row when there is none.
  [[nodiscard]] base::Result<OneRow> SelectOne(std::string_view sql, const Values& args = {}) const;
  // The new row's id.
  [[nodiscard]] base::Result<int64_t> Insert(std::string_view sql, const Values& args = {}) const;
  // Rows affected.
  [[nodiscard]] base::Result<int64_t> Update(std::string_view sql, const Values& args = {}) const;
  [[nodiscard]] base::Result<int64_t> Delete(std::string_view sql, const Values& args = {}) const;
  void Close() const;
  // Runs fn's statements as one transaction: committed when fn succeeds,
  // rolled back when it fails. fn may run again after a deadlock.
  [[nodiscard]] base::Status Transact(const std::function<base::Status(const Tx&)>& fn) const;

  // Runs the statement later on the statement queue's worker; returns at once.
  void Queue(std::string query, Values params = {}) const;

  // Stored procedures, called as "EXEC name ?,?".
  static std::string GetProcPlaceholder(size_t count);
  // The last insert id when there is one, else the rows affected.
  [[nodiscard]] base::Result<int64_t> ExecProc(std::string_view name,
                                               const Values& args = {}) const;
  [[nodiscard]] base::Status GetExecProcErr(std::string_view name, const Values& args = {}) const;
  [[nodiscard]] base::Result<mysql::Rows> ProcQuery(std::string_view name,
                                                    const Values& args = {}) const;
  [[nodiscard]] mysql::Row ProcQueryRow(std::string_view name, const Values& args = {}) const;
  [[nodiscard]] base::Result<Results> ProcSelect(std::string_view name,
                                                 const Values& args = {}) const;
  [[nodiscard]] base::Result<OneRow> ProcSelectOne(std::string_view name,
                                                   const Values& args = {}) const;
  // The first row's status and message; -99 and the error's text when it cannot be read.
  std::pair<int, std::string> ProcStatus(std::string_view name, const Values& args = {}) const;

  // Fills `list` (a pointer to a vector of records) from the query's rows,
  // matching columns to the records' `sql` keys; see query2.h.
  template <class L>
  [[nodiscard]] base::Status Query2(std::string_view query, L&& list,
                                    const Values& args = {}) const;
};

// The process-wide handle every builder binds to; absent until set, replaced whole.
inline base::SharedValue<const Database> Obj;

// Package settings, read by every builder: change them only before builders run.
// The kind for which an insert reports the new row's id.
inline std::string DBType = "mysql";
// Written before and after every column name the builder writes.
inline std::string WrapSymbol = "`";

// A decimal integer, or the default (0 without one) when the text is not one.
int Atoi(std::string_view s, int def = 0);
int64_t Atoi64(std::string_view s, int64_t def = 0);

// Cuts by characters; a negative start counts from the end; a positive length
// takes at most that many, a negative one the characters ending at start (or at
// the end when start is 0).
std::string Substr(std::string_view s, int64_t start);
std::string Substr(std::string_view s, int64_t start, int64_t length);

// The statement with the arguments written in place of its "?" placeholders.
[[nodiscard]] base::Result<std::string> FullSql(std::string_view sql, const Values& args);
// Drops single quotes and doubles backslashes.
std::string Quote(std::string_view s);

// The arguments in the pool's form; values no statement can take are refused.
[[nodiscard]] base::Result<std::vector<mysql::Value>> ToDriver(const Values& args);

}  // namespace tillwork::db

#include "db/query2.h"
