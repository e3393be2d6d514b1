#pragma once

// The statement builder: a table, a column map and a condition become an
// INSERT, DELETE, UPDATE, SELECT or INSERT ... ON DUPLICATE KEY UPDATE with "?"
// placeholders; values are always passed as arguments.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "db/db.h"
#include "db/value.h"
#include "platform/base/error.h"
#include "platform/mysql/pool.h"

namespace tillwork::db {

// Column name to value; entries come out in column-name order.
class SBValues {
 public:
  using Map = std::map<std::string, Value, std::less<>>;

  SBValues() = default;
  SBValues(std::initializer_list<Map::value_type> items) : m_(items) {}

  SBValues& Add(std::string column, Value v) {
    m_.insert_or_assign(std::move(column), std::move(v));
    return *this;
  }
  void Del(std::string_view column) {
    if (auto it = m_.find(column); it != m_.end()) m_.erase(it);
  }
  bool IsExist(std::string_view column) const { return m_.find(column) != m_.end(); }
  // The value, or nullptr when the column is missing.
  const Value* Get(std::string_view column) const {
    auto it = m_.find(column);
    return it == m_.end() ? nullptr : &it->second;
  }
  // Each typed getter gives its zero unless the column holds exactly that type.
  std::string GetString(std::string_view column) const { return Typed<std::string>(column); }
  int GetInt(std::string_view column) const { return Typed<int>(column); }
  unsigned GetUint(std::string_view column) const { return Typed<unsigned>(column); }
  int64_t GetInt64(std::string_view column) const { return Typed<int64_t>(column); }

  bool Empty() const { return m_.empty(); }
  size_t Size() const { return m_.size(); }
  Map::const_iterator begin() const { return m_.begin(); }
  Map::const_iterator end() const { return m_.end(); }

 private:
  template <class T>
  T Typed(std::string_view column) const {
    const Value* v = Get(column);
    const T* t = v == nullptr ? nullptr : v->If<T>();
    return t == nullptr ? T{} : *t;
  }

  Map m_;
};

struct SBResult {
  bool Success = false;
  int Code = 0;
  std::string Msg;
  int64_t LastID = 0;
  int64_t Affected = 0;
  std::string Sql;

  static constexpr auto Fields() {
    return std::make_tuple(
        base::Field("Success", &SBResult::Success), base::Field("Code", &SBResult::Code),
        base::Field("Msg", &SBResult::Msg), base::Field("LastID", &SBResult::LastID),
        base::Field("Affected", &SBResult::Affected), base::Field("Sql", &SBResult::Sql));
  }
};

class SB {
 public:
  enum Kind : int { kInsert = 1, kDelete = 2, kUpdate = 3, kSelect = 4, kInsertOrUpdate = 5 };

  SB(std::shared_ptr<const Database> handle, int kind) : db(std::move(handle)), t(kind) {}

  SB& DB(std::shared_ptr<const Database> handle) {
    db = std::move(handle);
    return *this;
  }
  SB& From(std::string tableName) {
    table = std::move(tableName);
    return *this;
  }
  SB& Table(std::string tableName) { return From(std::move(tableName)); }
  SB& Where(std::string condition) {
    where = std::move(condition);
    return *this;
  }
  SB& Group(std::string groupBy) {
    group = std::move(groupBy);
    return *this;
  }
  SB& Order(std::string orderBy) {
    order = std::move(orderBy);
    return *this;
  }
  SB& Value(SBValues v) {
    values = std::move(v);
    return *this;
  }
  SB& Value2(SBValues v) {
    values2 = std::move(v);
    return *this;
  }
  SB& AddValue(std::string column, db::Value v) {
    values.Add(std::move(column), std::move(v));
    return *this;
  }
  SB& AddValue2(std::string column, db::Value v) {
    values2.Add(std::move(column), std::move(v));
    return *this;
  }
  // LIMIT offset,count.
  SB& Limit(int64_t count, int64_t offset = 0) {
    limit = std::to_string(offset) + "," + std::to_string(count);
    return *this;
  }

  // With one flag the setting takes it; with none (or several) it turns on.
  template <class... B>
  requires(std::is_same_v<B, bool>&&...) SB& Unsafe(B... flags) {
    unsafe = OneFlagOr(flags...);
    return *this;
  }
  template <class... B>
  requires(std::is_same_v<B, bool>&&...) SB& Debug(B... flags) {
    debug = OneFlagOr(flags...);
    return *this;
  }
  template <class... B>
  requires(std::is_same_v<B, bool>&&...) SB& FullSql(B... flags) {
    fullsql = OneFlagOr(flags...);
    return *this;
  }

  // Builds the statement and refills the arguments; with one flag that is true,
  // the statement comes with its arguments written in.
  template <class... B>
  requires(std::is_same_v<B, bool>&&...) [[nodiscard]] base::Result<std::string> ToSql(B... flags) {
    bool full = false;
    if constexpr (sizeof...(B) == 1) full = (flags && ...);
    return Build(full);
  }
  const Values& GetArgs() const { return args; }

  // Runs the statement with the builder's arguments followed by these.
  template <class... A>
  SBResult Exec(const A&... params) {
    return ExecWith(Values{db::Value(params)...});
  }
  SBResult ExecWith(const Values& params);

  // The reads pass only these arguments.
  template <class... A>
  [[nodiscard]] base::Result<Results> Query(const A&... params) {
    return QueryWith(Values{db::Value(params)...});
  }
  template <class... A>
  [[nodiscard]] base::Result<OneRow> QueryOne(const A&... params) {
    return QueryOneWith(Values{db::Value(params)...});
  }
  template <class... A>
  [[nodiscard]] base::Result<mysql::Rows> QueryAllRow(const A&... params) {
    return QueryAllRowWith(Values{db::Value(params)...});
  }
  template <class... A>
  [[nodiscard]] mysql::Row QueryRow(const A&... params) {
    return QueryRowWith(Values{db::Value(params)...});
  }
  [[nodiscard]] base::Result<Results> QueryWith(const Values& params);
  [[nodiscard]] base::Result<OneRow> QueryOneWith(const Values& params);
  [[nodiscard]] base::Result<mysql::Rows> QueryAllRowWith(const Values& params);
  [[nodiscard]] mysql::Row QueryRowWith(const Values& params);

 private:
  template <class... B>
  static bool OneFlagOr(B... flags) {
    if constexpr (sizeof...(B) == 1) {
      return (flags && ...);
    } else {
      return true;
    }
  }

  base::Result<std::string> Build(bool full);
  void AppendColumns(std::string& sql, const SBValues& v);
  void AppendSetList(std::string& sql, const SBValues& v);
  // Builds for a read and writes the debug entry.
  base::Result<std::string> BuildRead(const Values& params);

  std::shared_ptr<const Database> db;
  int t = 0;
  std::string field;
  std::string table;
  std::string where;
  std::string group;
  std::string order;
  std::string limit;
  SBValues values;
  SBValues values2;
  bool ignore = false;
  bool fullsql = false;
  bool debug = false;
  bool unsafe = false;
  Values args;

  friend SB Select(std::string fields);
  friend SB Insert(bool ignore);
};

// Builders bound to `Obj`.
SB Select(std::string fields = "*");
SB Insert(bool ignore = false);
SB Update();
SB Delete();
SB InsertOrUpdate();

}  // namespace tillwork::db
