/*
 * Lends MySQL connections to callers and runs text or prepared statements on them. A call goes
 * from Pool through WithConn, which takes a connection from Acquire, hands it to the matching Conn
 * method and gives it back with Release. A Conn belongs to one caller at a time and has no lock;
 * the pool's lists and counters are guarded by mu_, which is let go before connecting, polling or
 * closing. Conn reports through a retry flag whether a failed request may run again elsewhere, and
 * through Broken whether it may be kept.
 */
#include "platform/mysql/pool.h"

#include <errmsg.h>
#include <mysql.h>
#include <poll.h>

#include <cstring>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "platform/base/format.h"

namespace tillwork::mysql {
namespace {

// Prepared statements kept per connection; the oldest unused one is closed beyond this.
constexpr size_t kMaxCachedStatements = 128;
// Room for a column's text before it is read again with a buffer of its length.
constexpr unsigned long kCellBuffer = 64;
// A reused connection found dead before anything ran is swapped this many times at most.
constexpr int kMaxAttempts = 3;

// Errors after which the connection cannot be trusted any more.
bool ConnectionLost(unsigned int err) {
  // The whole range of client-side errors counts, also those that leave the socket open, such as
  // commands out of sync: the state of the exchange is then unknown.
  return (err >= CR_MIN_ERROR && err <= CR_MAX_ERROR) || err == 1053 /* server shutdown */ ||
         err == 1927 /* connection killed */;
}

// The server chose the transaction as a deadlock's victim and rolled it back.
constexpr unsigned kDeadlock = 1213;
// A transaction ended by a deadlock runs this many times at most.
constexpr int kMaxDeadlockRuns = 3;

// Errors of a request that never reached the server's execution.
bool NotSent(unsigned int err) { return err == CR_SERVER_GONE_ERROR; }

}  // namespace

// One server session with its cache of prepared statements. Once broken_ is set it stays set, and
// Release then closes the connection instead of keeping it.
class Conn {
 public:
  static base::Result<std::unique_ptr<Conn>> Connect(const Options& o) {
    MYSQL* m = mysql_init(nullptr);
    if (m == nullptr) return base::Fail("mysql: out of memory");
    // Fetching then returns a code of its own when a value did not fit its buffer. ReadStmt lets
    // that code pass and goes by the reported lengths.
    my_bool report_truncation = 1;
    mysql_optionsv(m, MYSQL_REPORT_DATA_TRUNCATION, &report_truncation);
    if (!o.charset.empty()) mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, o.charset.c_str());
    // CLIENT_MULTI_RESULTS lets a stored procedure answer with several result sets, which is why
    // each request is drained afterwards. Without a database name the session starts with no
    // default database.
    if (mysql_real_connect(m, o.host.c_str(), o.user.c_str(), o.password.c_str(),
                           o.database.empty() ? nullptr : o.database.c_str(),
                           static_cast<unsigned>(o.port), nullptr,
                           CLIENT_MULTI_RESULTS) == nullptr) {
      // The text lives in the handle, so it is copied before mysql_close frees it.
      base::Error err(mysql_error(m));
      mysql_close(m);
      return base::Fail(std::move(err));
    }
    return std::unique_ptr<Conn>(new Conn(m));
  }

  ~Conn() {
    // Statements are closed while their connection still exists.
    for (auto& [sql, stmt] : lru_) mysql_stmt_close(stmt);
    mysql_close(m_);
  }

  bool Broken() const { return broken_; }
  // The error number of the last failed request (0 after ClearErrno).
  unsigned LastErrno() const { return last_errno_; }
  void ClearErrno() { last_errno_ = 0; }

  // Ends an open transaction without its changes; a connection that cannot is
  // not used again.
  void Rollback() {
    bool retry = false;
    // A connection already broken is not asked again; the server ends the transaction of a lost
    // session itself.
    if (broken_ || !Exec("ROLLBACK", {}, retry)) broken_ = true;
  }

  // An idle connection has nothing to read: readable data, end of stream or an
  // error means the server has closed it.
  bool LooksAlive() const {
    // The wait of 0 ms makes poll return at once, and a result of 0 means nothing to report. This
    // tells something only between requests, when all results have been read.
    pollfd p{mysql_get_socket(m_), POLLIN, 0};
    return p.fd >= 0 && poll(&p, 1, 0) == 0;
  }

  base::Status Ping(bool& retry) {
    if (mysql_ping(m_) != 0) {
      // A ping changes nothing, so it may be repeated on another connection whatever the error
      // was.
      retry = true;
      return base::Fail(LastError());
    }
    return {};
  }

  base::Result<ExecResult> Exec(std::string_view sql, std::span<const Value> args, bool& retry) {
    // Without arguments the text goes out as it is, and no statement is prepared or cached for it.
    if (args.empty()) {
      if (mysql_real_query(m_, sql.data(), sql.size()) != 0) {
        retry = NotSent(mysql_errno(m_));
        return base::Fail(LastError());
      }
      // Taken before draining, because moving on to a further result replaces both numbers.
      ExecResult r{static_cast<int64_t>(mysql_insert_id(m_)),
                   static_cast<int64_t>(mysql_affected_rows(m_))};
      if (MYSQL_RES* res = mysql_store_result(m_)) mysql_free_result(res);
      if (auto st = DrainText(); !st) return base::Fail(st.error());
      return r;
    }
    auto stmt = Run(sql, args, retry);
    if (!stmt) return base::Fail(stmt.error());
    ExecResult r{static_cast<int64_t>(mysql_stmt_insert_id(*stmt)),
                 static_cast<int64_t>(mysql_stmt_affected_rows(*stmt))};
    if (auto st = DrainStmt(*stmt); !st) return base::Fail(st.error());
    return r;
  }

  base::Result<Rows> Query(std::string_view sql, std::span<const Value> args, bool& retry) {
    if (args.empty()) return QueryText(sql, retry);
    auto stmt = Run(sql, args, retry);
    if (!stmt) return base::Fail(stmt.error());
    auto rows = ReadStmt(*stmt);
    // Draining happens even when reading failed, so that the next request does not meet leftover
    // results. If both fail, the reading error is the one returned.
    if (auto st = DrainStmt(*stmt); !st && rows) return base::Fail(st.error());
    return rows;
  }

 private:
  explicit Conn(MYSQL* m) : m_(m) {}

  // The connection's last error; marks the connection broken when it was lost.
  base::Error LastError() {
    // Kept for Transact, which looks here to recognise a deadlock after the request has failed.
    last_errno_ = mysql_errno(m_);
    if (ConnectionLost(mysql_errno(m_))) broken_ = true;
    return base::Error(mysql_error(m_));
  }
  base::Error StmtError(MYSQL_STMT* stmt) {
    last_errno_ = mysql_stmt_errno(stmt);
    if (ConnectionLost(mysql_stmt_errno(stmt))) broken_ = true;
    return base::Error(mysql_stmt_error(stmt));
  }

  // Looks the statement up by its exact text and prepares it on a miss. The returned handle stays
  // owned by the cache and must not be closed by the caller.
  base::Result<MYSQL_STMT*> Prepare(std::string_view sql, bool& retry) {
    if (auto it = index_.find(sql); it != index_.end()) {
      // Moves the entry to the front. splice keeps list iterators valid, so index_ needs no
      // change.
      lru_.splice(lru_.begin(), lru_, it->second);
      return it->second->second;
    }
    MYSQL_STMT* stmt = mysql_stmt_init(m_);
    if (stmt == nullptr) return base::Fail(LastError());
    if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) {
      unsigned err = mysql_stmt_errno(stmt);
      // Preparing runs nothing, so a lost connection may be swapped for another.
      retry = ConnectionLost(err);
      base::Error e = StmtError(stmt);
      mysql_stmt_close(stmt);
      return base::Fail(std::move(e));
    }
    lru_.emplace_front(std::string(sql), stmt);
    index_.emplace(lru_.front().first, lru_.begin());
    // The new entry is at the front, so the 129th statement closes the one at the back, used
    // longest ago, and not itself.
    if (lru_.size() > kMaxCachedStatements) {
      mysql_stmt_close(lru_.back().second);
      // Erased before pop_back, which destroys the text used here as the key.
      index_.erase(lru_.back().first);
      lru_.pop_back();
    }
    return stmt;
  }

  // Prepares (or reuses) the statement, binds the arguments and executes it.
  base::Result<MYSQL_STMT*> Run(std::string_view sql, std::span<const Value> args, bool& retry) {
    auto prepared = Prepare(sql, retry);
    if (!prepared) return prepared;
    MYSQL_STMT* stmt = *prepared;
    // Checked before binding, because the library reads as many binds as the statement has
    // parameters and would run past a shorter vector.
    if (mysql_stmt_param_count(stmt) != args.size()) {
      return base::Fail(base::Sprintf("statement takes %d arguments, %d given",
                                      mysql_stmt_param_count(stmt), args.size()));
    }
    std::vector<MYSQL_BIND> binds(args.size());
    // The binds point into args instead of copying, which holds because the statement is executed
    // before this method returns.
    for (size_t i = 0; i < args.size(); ++i) Bind(args[i], binds[i]);
    // retry stays false on a failure here: the server may already have carried out the statement,
    // and a second run could apply it twice.
    if (mysql_stmt_bind_param(stmt, binds.data()) != 0 || mysql_stmt_execute(stmt) != 0) {
      return base::Fail(StmtError(stmt));
    }
    return stmt;
  }

  static void Bind(const Value& v, MYSQL_BIND& b) {
    // Leaves the optional pointers for length and null flag empty; the cases below fill in only
    // what their type needs.
    std::memset(&b, 0, sizeof b);
    std::visit(
        [&b]<class T>(const T& x) {
          auto* p = const_cast<void*>(static_cast<const void*>(&x));
          if constexpr (std::is_same_v<T, std::monostate>) {
            b.buffer_type = MYSQL_TYPE_NULL;
          } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes>) {
            b.buffer_type = std::is_same_v<T, Bytes> ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
            b.buffer = const_cast<void*>(static_cast<const void*>(x.data()));
            // The size is given explicitly, so zero bytes inside a text or blob are kept.
            b.buffer_length = x.size();
          } else if constexpr (std::is_same_v<T, float>) {
            b.buffer_type = MYSQL_TYPE_FLOAT;
            b.buffer = p;
          } else if constexpr (std::is_same_v<T, double>) {
            b.buffer_type = MYSQL_TYPE_DOUBLE;
            b.buffer = p;
          } else {
            static_assert(std::is_integral_v<T>);
            // The width picks the column type and is_unsigned the sign, so a 4-byte unsigned value
            // goes out as an unsigned MYSQL_TYPE_LONG.
            b.buffer_type = sizeof(T) == 1   ? MYSQL_TYPE_TINY
                            : sizeof(T) == 2 ? MYSQL_TYPE_SHORT
                            : sizeof(T) == 4 ? MYSQL_TYPE_LONG
                                             : MYSQL_TYPE_LONGLONG;
            b.is_unsigned = std::is_unsigned_v<T>;
            b.buffer = p;
          }
        },
        v);
  }

  // Reads the first result set into memory with each column asked for as text. Values of up to 64
  // bytes come straight from the shared row buffers; longer ones are fetched a second time at full
  // length.
  base::Result<Rows> ReadStmt(MYSQL_STMT* stmt) {
    MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
    // No metadata means the statement yields no result set, such as an UPDATE; the answer is then
    // an empty Rows.
    if (meta == nullptr) return Rows();
    unsigned n = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    std::vector<std::string> columns;
    columns.reserve(n);
    for (unsigned i = 0; i < n; ++i) columns.emplace_back(fields[i].name, fields[i].name_length);
    mysql_free_result(meta);

    std::vector<MYSQL_BIND> binds(n);
    // These vectors must not be resized after the loop below, since the binds hold pointers into
    // them for every fetch.
    std::vector<std::string> bufs(n, std::string(kCellBuffer, '\0'));
    std::vector<unsigned long> lengths(n);
    std::vector<my_bool> nulls(n), errors(n);
    for (unsigned i = 0; i < n; ++i) {
      std::memset(&binds[i], 0, sizeof binds[i]);
      binds[i].buffer_type = MYSQL_TYPE_STRING;
      binds[i].buffer = bufs[i].data();
      binds[i].buffer_length = kCellBuffer;
      binds[i].length = &lengths[i];
      binds[i].is_null = &nulls[i];
      binds[i].error = &errors[i];
    }
    if (mysql_stmt_bind_result(stmt, binds.data()) != 0) return base::Fail(StmtError(stmt));
    std::vector<std::vector<Cell>> rows;
    for (;;) {
      int rc = mysql_stmt_fetch(stmt);
      if (rc == MYSQL_NO_DATA) break;
      if (rc == 1) return base::Fail(StmtError(stmt));
      std::vector<Cell>& row = rows.emplace_back(n);
      for (unsigned i = 0; i < n; ++i) {
        // An SQL NULL leaves the cell unset, which keeps it apart from an empty text.
        if (nulls[i]) continue;
        // lengths holds the full length even when the value was cut: 64 bytes are taken from the
        // buffer, while 200 bytes lead to a second read into a text of 200.
        if (lengths[i] <= kCellBuffer) {
          row[i].emplace(bufs[i].data(), lengths[i]);
          continue;
        }
        std::string whole(lengths[i], '\0');
        MYSQL_BIND b;
        std::memset(&b, 0, sizeof b);
        unsigned long len = 0;
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = whole.data();
        b.buffer_length = whole.size();
        b.length = &len;
        if (mysql_stmt_fetch_column(stmt, &b, i, 0) != 0) return base::Fail(StmtError(stmt));
        whole.resize(std::min<unsigned long>(len, whole.size()));
        row[i] = std::move(whole);
      }
    }
    return Rows(std::move(columns), std::move(rows));
  }

  // Reads and drops whatever results the statement still has.
  base::Status DrainStmt(MYSQL_STMT* stmt) {
    for (;;) {
      if (mysql_stmt_field_count(stmt) > 0) {
        mysql_stmt_store_result(stmt);
        mysql_stmt_free_result(stmt);
      }
      if (!mysql_stmt_more_results(stmt)) return {};
      // A value above 0 is an error; 0 means another result is ready and -1 that there are no
      // more.
      if (mysql_stmt_next_result(stmt) > 0) return base::Fail(StmtError(stmt));
    }
  }

  base::Result<Rows> QueryText(std::string_view sql, bool& retry) {
    if (mysql_real_query(m_, sql.data(), sql.size()) != 0) {
      retry = NotSent(mysql_errno(m_));
      return base::Fail(LastError());
    }
    MYSQL_RES* res = mysql_store_result(m_);
    if (res == nullptr) {
      // A missing result is normal for a statement without columns. If columns were announced,
      // reading them failed.
      if (mysql_field_count(m_) != 0) return base::Fail(LastError());
      if (auto st = DrainText(); !st) return base::Fail(st.error());
      return Rows();
    }
    unsigned n = mysql_num_fields(res);
    MYSQL_FIELD* fields = mysql_fetch_fields(res);
    std::vector<std::string> columns;
    for (unsigned i = 0; i < n; ++i) columns.emplace_back(fields[i].name, fields[i].name_length);
    std::vector<std::vector<Cell>> rows;
    rows.reserve(mysql_num_rows(res));
    while (MYSQL_ROW r = mysql_fetch_row(res)) {
      // The lengths belong to the row just fetched and are asked for again with each one; they
      // also keep values with zero bytes whole.
      unsigned long* lengths = mysql_fetch_lengths(res);
      std::vector<Cell>& row = rows.emplace_back(n);
      for (unsigned i = 0; i < n; ++i) {
        if (r[i] != nullptr) row[i].emplace(r[i], lengths[i]);
      }
    }
    mysql_free_result(res);
    if (auto st = DrainText(); !st) return base::Fail(st.error());
    return Rows(std::move(columns), std::move(rows));
  }

  // The counterpart of DrainStmt for text requests. The caller has already freed the first result,
  // so this starts with the next one.
  base::Status DrainText() {
    while (mysql_more_results(m_)) {
      if (mysql_next_result(m_) > 0) return base::Fail(LastError());
      if (MYSQL_RES* res = mysql_store_result(m_)) mysql_free_result(res);
    }
    return {};
  }

  MYSQL* m_;
  bool broken_ = false;
  unsigned last_errno_ = 0;
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Lru = std::list<std::pair<std::string, MYSQL_STMT*>>;
  // Most recently used first.
  Lru lru_;
  // Finds a statement in lru_ by its text. The transparent hash allows a lookup by string_view
  // without building a string.
  std::unordered_map<std::string, Lru::iterator, TextHash, std::equal_to<>> index_;
};

// Makes no connection yet: the first request does, so a wrong host or password shows up there. The
// library is initialised once per process, and a failure is remembered for each later call.
base::Result<std::shared_ptr<Pool>> Pool::Open(Options options) {
  static std::once_flag once;
  static int init = 0;
  std::call_once(once, [] { init = mysql_library_init(0, nullptr, nullptr); });
  if (init != 0) return base::Fail("mysql: client library could not be initialised");
  return std::shared_ptr<Pool>(new Pool(std::move(options)));
}

Pool::Pool(Options options) : options_(std::move(options)) {}

Pool::~Pool() { Close(); }

void Pool::SetMaxIdleConns(int n) {
  // Declared outside the locked block, so the connections moved into it are closed after the lock
  // is released.
  std::vector<std::unique_ptr<Conn>> drop;
  {
    std::lock_guard lock(mu_);
    max_idle_ = n < 0 ? 0 : n;
    TrimIdleLocked(drop);
  }
  freed_.notify_all();
}

void Pool::SetMaxOpenConns(int n) {
  std::vector<std::unique_ptr<Conn>> drop;
  {
    std::lock_guard lock(mu_);
    max_open_ = n < 0 ? 0 : n;
    TrimIdleLocked(drop);
  }
  freed_.notify_all();
}

void Pool::TrimIdleLocked(std::vector<std::unique_ptr<Conn>>& drop) {
  // The idle limit is lowered for good: with 10 idle and 4 open allowed it becomes 4, and raising
  // the open limit later does not bring the 10 back.
  if (max_open_ > 0 && max_idle_ > max_open_) max_idle_ = max_open_;
  while (static_cast<int>(idle_.size()) > max_idle_) {
    drop.push_back(std::move(idle_.back()));
    idle_.pop_back();
    --open_;
  }
}

// Gives out a handed-over connection first, then an idle one, then a new one if there is room, and
// otherwise waits. reused tells WithConn whether the connection had served before. open_ counts
// connections in use, being opened, handed over and idle.
base::Result<std::unique_ptr<Conn>> Pool::Acquire(bool& reused) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return base::Fail("database is closed");
    if (!handed_.empty() || !idle_.empty()) {
      auto& from = handed_.empty() ? idle_ : handed_;
      auto c = std::move(from.back());
      from.pop_back();
      // The look at its socket is made outside the lock: it is this caller's now.
      lock.unlock();
      if (c->LooksAlive()) {
        reused = true;
        return c;
      }
      // The dead connection is closed before the lock is taken again, and only then does its place
      // become free.
      c.reset();
      lock.lock();
      --open_;
      continue;
    }
    if (max_open_ <= 0 || open_ < max_open_) {
      // The place is taken before connecting without the lock, so that several callers opening at
      // once stay within max_open_.
      ++open_;
      lock.unlock();
      auto c = Conn::Connect(options_);
      if (!c) {
        lock.lock();
        --open_;
        lock.unlock();
        // The place given back may be what another caller is waiting for.
        freed_.notify_one();
      }
      reused = false;
      return c;
    }
    ++waiting_;
    // Waking up promises nothing, as a newcomer may have taken the connection first; the loop
    // checks everything again.
    freed_.wait(lock);
    --waiting_;
  }
}

void Pool::Release(std::unique_ptr<Conn> conn) {
  bool wake;
  {
    std::lock_guard lock(mu_);
    // After Close, connections still in use are closed here as they come back.
    if (conn->Broken() || closed_) {
      --open_;
    } else if (static_cast<int>(handed_.size()) < waiting_) {
      // Warm, with its prepared statements, for a caller that waits anyway.
      handed_.push_back(std::move(conn));
    } else if (static_cast<int>(idle_.size()) < max_idle_) {
      idle_.push_back(std::move(conn));
    } else {
      --open_;
    }
    // A waiter takes what was handed over, or the room a closed one left.
    wake = waiting_ > 0;
  }
  if (wake) freed_.notify_one();
  // A connection not kept closes here, outside the lock.
}

// Runs fn on a borrowed connection and returns it before deciding on another try. A further
// attempt needs both the retry flag and a reused connection, since a failure on a fresh one points
// at the server. With kMaxAttempts at 3, the third failure is returned.
template <class T, class F>
base::Result<T> Pool::WithConn(F&& fn) {
  for (int attempt = 1;; ++attempt) {
    bool reused = false;
    auto conn = Acquire(reused);
    if (!conn) return base::Fail(conn.error());
    bool retry = false;
    base::Result<T> r = fn(**conn, retry);
    Release(std::move(*conn));
    if (!r && retry && reused && attempt < kMaxAttempts) continue;
    return r;
  }
}

base::Status Pool::Ping() {
  auto r = WithConn<bool>([](Conn& c, bool& retry) -> base::Result<bool> {
    if (auto st = c.Ping(retry); !st) return base::Fail(st.error());
    return true;
  });
  if (!r) return base::Fail(r.error());
  return {};
}

base::Result<ExecResult> Pool::Exec(std::string_view sql, std::span<const Value> args) {
  return WithConn<ExecResult>([&](Conn& c, bool& retry) { return c.Exec(sql, args, retry); });
}

base::Result<Rows> Pool::Query(std::string_view sql, std::span<const Value> args) {
  return WithConn<Rows>([&](Conn& c, bool& retry) { return c.Query(sql, args, retry); });
}

base::Result<ExecResult> Tx::Exec(std::string_view sql, std::span<const Value> args) {
  // The flag is dropped: another connection would not have the transaction's earlier statements.
  bool retry = false;
  return c_.Exec(sql, args, retry);
}

base::Result<Rows> Tx::Query(std::string_view sql, std::span<const Value> args) {
  bool retry = false;
  return c_.Query(sql, args, retry);
}

// Commits when fn succeeds and rolls back when it or the commit fails. After a deadlock fn is run
// again from the start, up to 3 times in all, so whatever it does outside the transaction must
// bear repeating.
base::Status Pool::Transact(const std::function<base::Status(Tx&)>& fn) {
  for (int run = 1;; ++run) {
    bool deadlock = false;
    auto r = WithConn<bool>([&](Conn& c, bool& retry) -> base::Result<bool> {
      // Only a failed start may move to another connection: nothing else was
      // sent, and a transaction started on a lost connection ends with it.
      if (auto st = c.Exec("START TRANSACTION", {}, retry); !st) {
        // Exec allows a retry only if the request was not sent. A start that was sent and then
        // lost its connection can be repeated as well.
        retry = retry || c.Broken();
        return base::Fail(st.error());
      }
      // The connection may still hold the number of an old failure; a leftover 1213 would pass for
      // a deadlock of this run.
      c.ClearErrno();
      Tx tx(c);
      base::Status done = fn(tx);
      bool ignored = false;
      if (done) {
        auto committed = c.Exec("COMMIT", {}, ignored);
        if (committed) return true;
        done = base::Fail(committed.error());
      }
      // Read before Rollback, which overwrites the number if it fails.
      deadlock = c.LastErrno() == kDeadlock;
      c.Rollback();
      return base::Fail(done.error());
    });
    if (r) return {};
    if (deadlock && run < kMaxDeadlockRuns) continue;
    return base::Fail(r.error());
  }
}

void Pool::Close() {
  std::vector<std::unique_ptr<Conn>> drop;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Connections in use stay counted until Release gets them back.
    open_ -= static_cast<int>(idle_.size() + handed_.size());
    drop.swap(idle_);
    for (auto& c : handed_) drop.push_back(std::move(c));
    handed_.clear();
  }
  // Callers waiting in Acquire wake up and return the error for a closed database.
  freed_.notify_all();
}

Pool::Stats Pool::GetStats() const {
  std::lock_guard lock(mu_);
  // Handed-over connections count as open but not as idle.
  return Stats{open_, static_cast<int>(idle_.size()), waiting_};
}

}  // namespace tillwork::mysql
