/*
 * Runs SQL over the MySQL pool and turns result rows into maps of text. Arguments arrive as Value
 * variants; Exec and Query pass them through ToDriver, which refuses the kinds a statement cannot
 * carry before the pool is used. The other statement methods here build on those two, and Tx makes
 * the same conversion inside a transaction. FullSql takes another road and writes the arguments
 * into the statement text itself. A handle without a pool gives an error, except in Close, which
 * then does nothing.
 */
#include "db/db.h"

#include <cxxabi.h>

#include <charconv>
#include <cstdlib>

#include "platform/base/format.h"

namespace tillwork::db {

std::string DemangledName(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name != nullptr ? name : type.name();
  // __cxa_demangle allocates the name with malloc, so it is freed once copied; free accepts the
  // null that a failed call leaves.
  std::free(name);
  return out;
}

base::Result<BigInt> BigInt::FromText(std::string_view text) {
  // One leading minus is set aside before the digit check, so "-" alone leaves nothing and is
  // refused; "--5" and "+5" fail on their second and first sign.
  std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return base::Fail(base::Sprintf("not a decimal integer: %q", text));
  }
  BigInt b;
  b.digits_ = std::string(text);
  return b;
}

std::string Value::String() const {
  return std::visit(
      []<class T>(const T& v) -> std::string {
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<T, Other>) {
          return v.Text;
        } else {
          return base::ToText(v);
        }
      },
      v_);
}

std::string OneRow::Get(const std::string& column) const {
  auto it = data_.find(column);
  return it == data_.end() ? std::string() : it->second;
}

int OneRow::GetInt(const std::string& column) const { return Atoi(Get(column)); }

int64_t OneRow::GetInt64(const std::string& column) const { return Atoi64(Get(column)); }

namespace {

template <class T>
T ParseInt(std::string_view s, T def) {
  // from_chars takes no plus sign, so one is dropped here. A minus after it is refused, or "+-5"
  // would read as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return def;
  }
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed: "4x" stops at the x and gives def, as does a number outside
  // T's range.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return def;
  return v;
}

base::Error NoPool() { return base::Error("database handle has no connection pool"); }

}  // namespace

int Atoi(std::string_view s, int def) { return ParseInt<int>(s, def); }
int64_t Atoi64(std::string_view s, int64_t def) { return ParseInt<int64_t>(s, def); }

base::Result<std::vector<mysql::Value>> ToDriver(const Values& args) {
  std::vector<mysql::Value> out;
  out.reserve(args.size());
  for (const Value& a : args) {
    base::Status st;
    std::visit(
        [&]<class T>(const T& v) {
          if constexpr (std::is_same_v<T, bool>) {
            out.emplace_back(int8_t{v ? int8_t{1} : int8_t{0}});
          } else if constexpr (std::is_same_v<T, BigInt>) {
            // The digits travel as text, since they may exceed every integer type; a BigInt
            // without digits is passed as an empty value.
            if (v.Digits()) {
              out.emplace_back(*v.Digits());
            } else {
              out.emplace_back(std::monostate{});
            }
          } else if constexpr (std::is_same_v<T, IncVal>) {
            st = base::Fail("unsupported sql argument type: tillwork::db::IncVal");
          } else if constexpr (std::is_same_v<T, Other>) {
            st = base::Fail("unsupported sql argument type: " + v.TypeName);
          } else {
            out.emplace_back(v);
          }
        },
        a.Get());
    // The first refused argument ends the conversion, so its error is the one reported and no
    // statement is sent.
    if (!st) return base::Fail(st.error());
  }
  return out;
}

base::Result<mysql::ExecResult> Database::Exec(std::string_view sql, const Values& args) const {
  if (!DB) return base::Fail(NoPool());
  auto driver = ToDriver(args);
  if (!driver) return base::Fail(driver.error());
  return DB->Exec(sql, *driver);
}

base::Result<mysql::Rows> Database::Query(std::string_view sql, const Values& args) const {
  if (!DB) return base::Fail(NoPool());
  auto driver = ToDriver(args);
  if (!driver) return base::Fail(driver.error());
  return DB->Query(sql, *driver);
}

mysql::Row Database::QueryRow(std::string_view sql, const Values& args) const {
  // The result is handed over unchecked, so a failed query's error travels inside the Row.
  return mysql::Row(Query(sql, args));
}

namespace {

base::Result<Results> ToResults(base::Result<mysql::Rows> rows) {
  if (!rows) return base::Fail(rows.error());
  Results out;
  out.reserve(rows->Size());
  const auto& columns = rows->Columns();
  while (rows->Next()) {
    OneRow& row = out.emplace_back();
    const auto& cells = rows->Values();
    for (size_t i = 0; i < columns.size(); ++i) {
      // NULL and an empty text look the same from here on. When two columns share a name, the
      // later cell wins, because Set overwrites.
      row.Set(columns[i], cells[i] ? *cells[i] : std::string());
    }
  }
  rows->Close();
  return out;
}

}  // namespace

base::Result<Results> Database::Select(std::string_view sql, const Values& args) const {
  return ToResults(Query(sql, args));
}

base::Result<mysql::ExecResult> Tx::Exec(std::string_view sql, const Values& args) const {
  auto driver = ToDriver(args);
  if (!driver) return base::Fail(driver.error());
  return tx_.Exec(sql, *driver);
}

base::Result<Results> Tx::Select(std::string_view sql, const Values& args) const {
  auto driver = ToDriver(args);
  if (!driver) return base::Fail(driver.error());
  return ToResults(tx_.Query(sql, *driver));
}

base::Status Database::Transact(const std::function<base::Status(const Tx&)>& fn) const {
  if (!DB) return base::Fail(NoPool());
  // The Tx is a temporary that refers to the pool's transaction, so fn must not keep it after
  // returning.
  return DB->Transact([&](mysql::Tx& tx) { return fn(Tx(tx)); });
}

base::Result<OneRow> Database::SelectOne(std::string_view sql, const Values& args) const {
  auto rows = Select(sql, args);
  if (!rows) return base::Fail(rows.error());
  // No rows counts as success; the caller tells it from a found row with Empty().
  if (rows->empty()) return OneRow();
  return std::move(rows->front());
}

base::Result<int64_t> Database::Insert(std::string_view sql, const Values& args) const {
  auto r = Exec(sql, args);
  if (!r) return base::Fail(r.error());
  return r->last_insert_id;
}

base::Result<int64_t> Database::Update(std::string_view sql, const Values& args) const {
  auto r = Exec(sql, args);
  if (!r) return base::Fail(r.error());
  return r->rows_affected;
}

base::Result<int64_t> Database::Delete(std::string_view sql, const Values& args) const {
  return Update(sql, args);
}

void Database::Close() const {
  if (DB) DB->Close();
}

namespace {

// Byte length of the UTF-8 character starting at s[i]; a stray byte counts as one.
size_t CharLen(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  // The high bits of the lead byte give the length: 0xe6 >> 4 is 0xe, so three bytes.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
  // A character cut off by the end of the text, or followed by a wrong continuation byte, falls
  // back to one byte, so the scan still advances and stays within the text.
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 1;
  }
  return n;
}

// Byte offsets of every character start, plus the end.
std::vector<size_t> CharStarts(std::string_view s) {
  std::vector<size_t> starts;
  starts.reserve(s.size() + 1);
  for (size_t i = 0; i < s.size(); i += CharLen(s, i)) starts.push_back(i);
  starts.push_back(s.size());
  return starts;
}

// Counts in characters and turns to byte offsets only for the final cut. For "ab支付cd" the offsets
// are 0, 1, 2, 5, 8, 9, 10 and n is 6; start 4 with length -2 gives end 4 and begin 2, hence bytes
// 2 to 8, "支付".
std::string SubstrImpl(std::string_view s, int64_t start, const int64_t* length) {
  std::vector<size_t> at = CharStarts(s);
  // The last offset marks the end and is no character; keeping it lets begin and end equal n.
  auto n = static_cast<int64_t>(at.size() - 1);
  if (start > n) return {};
  if (start < 0) start = std::max<int64_t>(0, n + start);
  int64_t begin = start, end = n;
  if (length != nullptr) {
    int64_t l = *length;
    if (l >= 0) {
      end = std::min(n, start + l);
    } else {
      end = start == 0 ? n : start;
      begin = std::max<int64_t>(0, end + l);
    }
  }
  return std::string(s.substr(at[begin], at[end] - at[begin]));
}

}  // namespace

std::string Substr(std::string_view s, int64_t start) { return SubstrImpl(s, start, nullptr); }

std::string Substr(std::string_view s, int64_t start, int64_t length) {
  return SubstrImpl(s, start, &length);
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\'') continue;
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

namespace {

std::string FixedShortest(double v) {
  // The shortest fixed form of a finite double stays under 400 characters, so it fits. 1e21 comes
  // out as a 1 with 21 zeros, without an exponent.
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return base::ToText(v);
  return std::string(buf, end);
}

base::Status RenderArg(std::string& out, const Value& arg, std::string_view sql) {
  base::Status st;
  std::visit(
      [&]<class T>(const T& v) {
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "NULL";
        } else if constexpr (std::is_same_v<T, bool>) {
          // Has to precede the integer branch: bool is an integral type too and would be written
          // there as 1 or 0.
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += '\'';
          out += Quote(v);
          out += '\'';
        } else if constexpr (std::is_integral_v<T>) {
          out += std::to_string(v);
        } else if constexpr (std::is_floating_point_v<T>) {
          out += FixedShortest(static_cast<double>(v));
        } else if constexpr (std::is_same_v<T, BigInt>) {
          out += v.String();
        } else {
          // Kinds with no literal form end here. Only st is set, and FullSql then drops the text
          // built so far.
          std::string type;
          if constexpr (std::is_same_v<T, Other>) {
            type = v.TypeName;
          } else if constexpr (std::is_same_v<T, IncVal>) {
            type = "tillwork::db::IncVal";
          } else {
            type = "bytes";
          }
          st = base::Fail(
              base::Sprintf("invalid sql argument type: %v => %v (sql: %s)", type, arg, sql));
        }
      },
      arg.Get());
  return st;
}

}  // namespace

base::Result<std::string> FullSql(std::string_view sql, const Values& args) {
  // Without a placeholder the arguments are not even looked at, so a kind that RenderArg refuses
  // raises no error.
  if (sql.find('?') == std::string_view::npos) return std::string(sql);
  std::string out;
  out.reserve(sql.size() + args.size() * 8);
  size_t next = 0;
  size_t pos = 0;
  for (;;) {
    // Each turn copies the text up to the next placeholder, then writes one argument if any is
    // left. The last turn finds no placeholder but still writes one: "a=?" with 1, 2, 3 gives
    // "a=1", then "a=12", and the 3 is dropped. With too few arguments the spare placeholders
    // vanish.
    size_t q = sql.find('?', pos);
    out.append(sql.substr(pos, q == std::string_view::npos ? std::string_view::npos : q - pos));
    if (next < args.size()) {
      if (auto st = RenderArg(out, args[next++], sql); !st) return base::Fail(st.error());
    }
    if (q == std::string_view::npos) break;
    pos = q + 1;
  }
  return out;
}

}  // namespace tillwork::db
