/*
 * Runs stored procedures by turning a name and an argument list into an `EXEC` statement with one
 * `?` per argument, which the ordinary statement methods of Database then run. The arguments
 * travel beside the text, so only their count shapes it: two give `EXEC name ?,?`.
 */
#include "db/db.h"

namespace tillwork::db {
namespace {

std::string ProcSql(std::string_view name, size_t count) {
  std::string sql = "EXEC ";
  sql += name;
  sql += ' ';
  sql += Database::GetProcPlaceholder(count);
  return sql;
}

}  // namespace

std::string Database::GetProcPlaceholder(size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

// The insert id wins when it is not 0; otherwise the result is the affected-row count, so id 0
// with 3 rows gives 3.
base::Result<int64_t> Database::ExecProc(std::string_view name, const Values& args) const {
  auto r = Exec(ProcSql(name, args.size()), args);
  if (!r) return base::Fail(r.error());
  return r->last_insert_id != 0 ? r->last_insert_id : r->rows_affected;
}

base::Status Database::GetExecProcErr(std::string_view name, const Values& args) const {
  auto r = ExecProc(name, args);
  if (!r) return base::Fail(r.error());
  return {};
}

base::Result<mysql::Rows> Database::ProcQuery(std::string_view name, const Values& args) const {
  return Query(ProcSql(name, args.size()), args);
}

mysql::Row Database::ProcQueryRow(std::string_view name, const Values& args) const {
  return QueryRow(ProcSql(name, args.size()), args);
}

base::Result<Results> Database::ProcSelect(std::string_view name, const Values& args) const {
  return Select(ProcSql(name, args.size()), args);
}

base::Result<OneRow> Database::ProcSelectOne(std::string_view name, const Values& args) const {
  return SelectOne(ProcSql(name, args.size()), args);
}

// Reads the status and then the message from the row, in that column order. A failed call or scan
// gives -99 with the error text as the message.
std::pair<int, std::string> Database::ProcStatus(std::string_view name, const Values& args) const {
  int status = 0;
  std::string message;
  if (auto st = ProcQueryRow(name, args).Scan(status, message); !st) {
    return {-99, st.error().Text()};
  }
  return {status, message};
}

}  // namespace tillwork::db
