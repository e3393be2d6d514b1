/*
 * Builds SQL text from the parts held in an SB and runs it on a database handle. The free
 * functions start a builder of one kind on the handle that Obj holds at that moment. Build writes
 * the statement and gathers its bound values in args, and the execute and read calls build first,
 * then pass the text on with the caller's parameters. Building works without a handle; running
 * then gives an error.
 */
#include "db/sb.h"

#include "platform/base/stdlog.h"

namespace tillwork::db {

SB Select(std::string fields) {
  SB b(Obj.load(), SB::kSelect);
  b.field = std::move(fields);
  return b;
}

SB Insert(bool ignore) {
  SB b(Obj.load(), SB::kInsert);
  b.ignore = ignore;
  return b;
}

SB Update() { return SB(Obj.load(), SB::kUpdate); }
SB Delete() { return SB(Obj.load(), SB::kDelete); }
SB InsertOrUpdate() { return SB(Obj.load(), SB::kInsertOrUpdate); }

namespace {

void Wrap(std::string& sql, std::string_view column) {
  sql += WrapSymbol;
  sql += column;
  sql += WrapSymbol;
}

}  // namespace

// " (`a`,`b`) VALUES (?,?)", the values going to args in the same order.
void SB::AppendColumns(std::string& sql, const SBValues& v) {
  sql += " (";
  bool first = true;
  for (const auto& [column, value] : v) {
    if (!first) sql += ',';
    first = false;
    Wrap(sql, column);
    if (const IncVal* inc = value.If<IncVal>()) {
      // A new row has no earlier value to add to, so the amount itself is bound.
      args.emplace_back(inc->Val);
    } else {
      args.push_back(value);
    }
  }
  sql += ") VALUES (";
  for (size_t i = 0; i < v.Size(); ++i) sql += i == 0 ? "?" : ",?";
  sql += ')';
}

// "`a`=?,`b`=b+1": increments are written in, other values go to args.
void SB::AppendSetList(std::string& sql, const SBValues& v) {
  bool first = true;
  for (const auto& [column, value] : v) {
    if (!first) sql += ',';
    first = false;
    Wrap(sql, column);
    if (const IncVal* inc = value.If<IncVal>()) {
      sql += '=';
      // The increment uses no placeholder and adds nothing to args. A negative number brings its
      // own sign: with column n and no BaseField, 3 gives "`n`=n+3" and -2 gives "`n`=n-2".
      sql += inc->BaseField.empty() ? column : inc->BaseField;
      if (inc->Val >= 0) sql += '+';
      sql += std::to_string(inc->Val);
    } else {
      sql += "=?";
      args.push_back(value);
    }
  }
}

base::Result<std::string> SB::Build(bool full) {
  // Values from an earlier Build would otherwise stay in front and no longer match the
  // placeholders.
  args.clear();
  std::string sql;
  switch (t) {
    case kInsert:
      if (table.empty()) return base::Fail("table cannot be empty");
      if (values.Empty()) return base::Fail("values cannot be empty");
      sql = ignore ? "INSERT IGNORE INTO " : "INSERT INTO ";
      sql += table;
      AppendColumns(sql, values);
      break;
    case kDelete:
      if (table.empty()) break;
      // Without a condition the statement would reach every row, so unsafe must be set for it.
      if (where.empty() && !unsafe) return base::Fail("deleting all data is not safe");
      sql = "DELETE " + table + " FROM " + table;
      if (!where.empty()) sql += " WHERE " + where;
      break;
    case kUpdate:
      if (table.empty()) break;
      if (where.empty() && !unsafe) return base::Fail("updating all data is not safe");
      sql = "UPDATE " + table + " SET ";
      AppendSetList(sql, values);
      if (!where.empty()) sql += " WHERE " + where;
      break;
    case kSelect:
      sql = "SELECT " + field;
      if (!table.empty()) sql += " FROM " + table;
      if (!where.empty()) sql += " WHERE " + where;
      if (!group.empty()) sql += " GROUP BY " + group;
      if (!order.empty()) sql += " ORDER BY " + order;
      // A builder without a handle is treated like MySQL here and keeps its limit.
      if (!limit.empty() && (db == nullptr || db->Type.empty() || db->Type == "mysql")) {
        sql += " LIMIT " + limit;
      }
      break;
    case kInsertOrUpdate:
      if (table.empty()) break;
      sql = "INSERT INTO " + table;
      AppendColumns(sql, values);
      sql += " ON DUPLICATE KEY UPDATE ";
      // Runs after AppendColumns so that args follows the text: values first, then the
      // non-increment entries of values2.
      AppendSetList(sql, values2);
      break;
    default:
      break;
  }
  if (full) return db::FullSql(sql, args);
  return sql;
}

// Every failure returns early with its text in Msg, before Success is set.
SBResult SB::ExecWith(const Values& params) {
  SBResult r;
  auto sql = Build(false);
  if (!sql) {
    r.Msg = sql.error().Text();
    return r;
  }
  r.Sql = std::move(*sql);
  if (debug) {
    base::stdlog::Println("\n\tSQL prepare statement:\n\t", r.Sql, "\n\tMap args:\n\t", args,
                          "\n\tParams:\n\t", params);
  }
  // The builder's values, then the caller's; copied only when there are both.
  Values joined;
  // SET or VALUES placeholders stand before those in the condition, so args must lead. For "UPDATE
  // t SET `a`=? WHERE id=?" with a set to 5 and params {7}, the joined list is {5, 7}.
  const Values* all = params.empty() ? &args : &params;
  if (!params.empty() && !args.empty()) {
    joined.reserve(args.size() + params.size());
    joined.insert(joined.end(), args.begin(), args.end());
    joined.insert(joined.end(), params.begin(), params.end());
    all = &joined;
  }
  // Checked after r.Sql is filled, so the caller still gets the statement text.
  if (db == nullptr) {
    r.Msg = "database handle is not set";
    return r;
  }
  base::Result<mysql::ExecResult> res;
  // The values are written into the text here, so Exec gets no arguments.
  if (fullsql) {
    auto text = db::FullSql(r.Sql, *all);
    if (!text) {
      r.Msg = text.error().Text();
      return r;
    }
    res = db->Exec(*text);
  } else {
    res = db->Exec(r.Sql, *all);
  }
  if (!res) {
    r.Msg = res.error().Text();
    return r;
  }
  r.Success = true;
  // A plain insert reports only the new id, and only for the "mysql" kind; an insert-or-update
  // counts rows instead.
  if (t == kInsert) {
    if (DBType == "mysql") r.LastID = res->last_insert_id;
  } else if (t == kDelete || t == kUpdate || t == kInsertOrUpdate) {
    r.Affected = res->rows_affected;
  }
  return r;
}

// The common first half of the reads. They pass on params alone, which matches the placeholders
// because building a select puts nothing in args.
base::Result<std::string> SB::BuildRead(const Values& params) {
  auto sql = Build(false);
  if (!sql) return sql;
  if (debug) {
    base::stdlog::Println("\n\tSQL prepare statement:\n\t", *sql, "\n\tParams:\n\t", params);
  }
  if (db == nullptr) return base::Fail("database handle is not set");
  return sql;
}

base::Result<Results> SB::QueryWith(const Values& params) {
  auto sql = BuildRead(params);
  if (!sql) return base::Fail(sql.error());
  return db->Select(*sql, params);
}

base::Result<OneRow> SB::QueryOneWith(const Values& params) {
  // Must come before BuildRead, since the limit is read while the text is written.
  Limit(1, 0);
  auto sql = BuildRead(params);
  if (!sql) return base::Fail(sql.error());
  return db->SelectOne(*sql, params);
}

base::Result<mysql::Rows> SB::QueryAllRowWith(const Values& params) {
  auto sql = BuildRead(params);
  if (!sql) return base::Fail(sql.error());
  return db->Query(*sql, params);
}

mysql::Row SB::QueryRowWith(const Values& params) {
  auto sql = BuildRead(params);
  // The return type is a Row, not a Result, so the error travels inside the Row.
  if (!sql) return mysql::Row(base::Fail(sql.error()));
  return db->QueryRow(*sql, params);
}

}  // namespace tillwork::db
