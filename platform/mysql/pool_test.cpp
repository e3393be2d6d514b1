/*
 * Runs the pool against a live MariaDB server, with a separate TestDatabase for each test. Most
 * checks tell connections apart by the server's CONNECTION_ID(): the same id twice means a
 * connection was reused, a new id means it was replaced. Tests that cap a pool at one open
 * connection know which connection a call will use, and a second pool on the same database serves
 * as an independent observer. Where threads or killed connections are involved, the tests poll the
 * server's process list or the pool's stats before going on, so the order of events doesn't depend
 * on timing.
 */
#include "platform/mysql/pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "testing/env.h"

namespace tillwork::mysql {
namespace {

// Every call makes a separate pool, so two pools on one database never share a connection. Options
// is filled by position, so the order of its fields matters here.
std::shared_ptr<Pool> OpenPool(const testing::TestDatabase& db) {
  const auto& s = testing::TestMysql();
  auto pool = Pool::Open(Options{s.host, s.port, s.user, s.password, db.Name(), "utf8mb4"});
  EXPECT_TRUE(pool.has_value());
  return *pool;
}

// Gives the server's id for the connection that ran the query, or "" when the query fails or has
// no row. A non-empty args must hold exactly one value equal to 1, or WHERE ?=1 filters the row
// out.
std::string ConnectionId(Pool& pool, std::span<const Value> args) {
  // With an argument the statement is prepared; without, it is a plain query.
  auto rows = args.empty() ? pool.Query("SELECT CONNECTION_ID()")
                           : pool.Query("SELECT CONNECTION_ID() FROM DUAL WHERE ?=1", args);
  if (!rows || !rows->Next()) return "";
  return rows->Values()[0].value_or("");
}

TEST(MysqlPoolTest, BindsEveryValueKindAndReadsTextWithNullApart) {
  testing::TestDatabase tdb;
  tdb.Exec(
      "CREATE TABLE v (id INT AUTO_INCREMENT PRIMARY KEY, i8 TINYINT, i16 SMALLINT, i32 INT, "
      "i64 BIGINT, u8 TINYINT UNSIGNED, u16 SMALLINT UNSIGNED, u32 INT UNSIGNED, "
      "u64 BIGINT UNSIGNED, f FLOAT, d DOUBLE, s VARCHAR(200), b BLOB, n VARCHAR(10), "
      "dt DATETIME DEFAULT '2026-01-02 03:04:05', dd DATE DEFAULT '2026-01-02', "
      "dc DECIMAL(10,2) DEFAULT 12.5)");
  auto pool = OpenPool(tdb);
  // With the 10 characters put before it, the bound string is 160 long and fits VARCHAR(200). The
  // quote and the backslash in that prefix would need escaping in SQL text, but must come back
  // unchanged as a bound value.
  const std::string longText(150, 'x');
  // The braced types pick the alternative of Value, and so the type that is bound. The integers
  // sit at or near the ends of their ranges: the largest uint64_t, for one, would turn negative if
  // it were sent as signed.
  std::vector<Value> args{int8_t{-8},
                          int16_t{-16000},
                          int32_t{-2000000000},
                          std::numeric_limits<int64_t>::min(),
                          uint8_t{255},
                          uint16_t{65535},
                          uint32_t{4000000000u},
                          std::numeric_limits<uint64_t>::max(),
                          1.5f,
                          0.1,
                          "O'Brien \\ " + longText,
                          Bytes{0, 1, 0xff},
                          std::monostate{}};
  // dt, dd and dc are left out so that their column defaults are what is read back.
  auto res = pool->Exec(
      "INSERT INTO v (i8,i16,i32,i64,u8,u16,u32,u64,f,d,s,b,n) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)",
      args);
  // The streamed text is evaluated only when the assertion fails, so error() isn't called on a
  // result that holds a value.
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_EQ(res->last_insert_id, 1);
  EXPECT_EQ(res->rows_affected, 1);

  // The argument vector is a temporary that lives until the end of this statement, which is enough
  // because Query reads the whole result before it returns.
  auto rows =
      pool->Query("SELECT i8,i16,i32,i64,u8,u16,u32,u64,f,d,s,b,n,dt,dd,dc,'' e FROM v WHERE id=?",
                  std::vector<Value>{int64_t{1}});
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  EXPECT_EQ(rows->Columns().front(), "i8");
  EXPECT_EQ(rows->Columns().back(), "e");
  ASSERT_TRUE(rows->Next());
  // Cells are text as the server formats it: the default 12.5 in a DECIMAL(10,2) column reads
  // "12.50". The blob needs an explicit length of 3, since its first byte is NUL and a plain
  // literal would end there. The std::nullopt for n against the "" for e shows that NULL and an
  // empty string stay distinct.
  std::vector<Cell> want{"-8",
                         "-16000",
                         "-2000000000",
                         "-9223372036854775808",
                         "255",
                         "65535",
                         "4000000000",
                         "18446744073709551615",
                         "1.5",
                         "0.1",
                         "O'Brien \\ " + longText,
                         std::string("\0\1\xff", 3),
                         std::nullopt,
                         "2026-01-02 03:04:05",
                         "2026-01-02",
                         "12.50",
                         ""};
  EXPECT_EQ(rows->Values(), want);
  EXPECT_FALSE(rows->Next());
}

TEST(MysqlPoolTest, AffectedRowsCountChangedRowsOnly) {
  testing::TestDatabase tdb;
  tdb.Exec("CREATE TABLE t (id INT PRIMARY KEY, a INT); INSERT INTO t VALUES (1,5),(2,5)");
  auto pool = OpenPool(tdb);
  struct Case {
    const char* sql;
    // The value bound to the placeholder; the expected row count is in the vector below.
    int64_t want;
  } cases[] = {
      {"UPDATE t SET a=? WHERE id=1", 5},  // the value the row already has: 0 changed
      {"UPDATE t SET a=? WHERE id>0", 6},  // both rows change
      {"UPDATE t SET a=? WHERE id=3", 6},  // no row matches
  };
  // The cases share one table and run in order. Both rows start at 5, so writing 5 changes none,
  // writing 6 then changes two, and id 3 matches nothing.
  std::vector<int64_t> want{0, 2, 0};
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto r = pool->Exec(cases[i].sql, std::vector<Value>{cases[i].want});
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->rows_affected, want[i]) << cases[i].sql;
  }
}

TEST(MysqlPoolTest, ErrorsCarryTheServerTextAndLeaveThePoolUsable) {
  testing::TestDatabase tdb;
  tdb.Exec("CREATE TABLE t (id INT PRIMARY KEY)");
  auto pool = OpenPool(tdb);
  // The braces list elements and don't give a size: {1} is one int32_t argument, and {1, 2}
  // further down is two.
  ASSERT_TRUE(pool->Exec("INSERT INTO t VALUES (?)", std::vector<Value>{1}).has_value());
  auto dup = pool->Exec("INSERT INTO t VALUES (?)", std::vector<Value>{1});
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().Text(), "Duplicate entry '1' for key 'PRIMARY'");
  auto count = pool->Exec("INSERT INTO t VALUES (?)", std::vector<Value>{1, 2});
  ASSERT_FALSE(count.has_value());
  EXPECT_EQ(count.error().Text(), "statement takes 1 arguments, 2 given");
  auto syntax = pool->Query("SELEC 1");
  ASSERT_FALSE(syntax.has_value());
  // Only the start of the message is compared, because the server adds details after it.
  EXPECT_NE(syntax.error().Text().find("You have an error in your SQL syntax"), std::string::npos);
  EXPECT_TRUE(pool->Ping().has_value());
}

TEST(MysqlPoolTest, TransactionKeepsAllOrNothingAndGivesBackAConnectionOutsideIt) {
  testing::TestDatabase tdb;
  // Rollback needs a transactional engine, so the table doesn't rely on the server's default.
  tdb.Exec("CREATE TABLE t (id INT PRIMARY KEY) ENGINE=InnoDB");
  auto pool = OpenPool(tdb);
  // With a single connection, a transaction that failed to give its connection back would leave
  // the next call waiting.
  pool->SetMaxOpenConns(1);
  // Yields "?" when the query fails, which can't be mistaken for a count.
  auto count = [&] {
    auto rows = pool->Query("SELECT COUNT(*) FROM t");
    return rows && rows->Next() ? rows->Values()[0].value_or("") : "?";
  };
  // Committed: both rows.
  ASSERT_TRUE(pool->Transact([](Tx& tx) -> base::Status {
                    if (auto r = tx.Exec("INSERT INTO t VALUES (?)", std::vector<Value>{1}); !r)
                      return base::Fail(r.error());
                    if (auto r = tx.Exec("INSERT INTO t VALUES (?)", std::vector<Value>{2}); !r)
                      return base::Fail(r.error());
                    return {};
                  })
                  .has_value());
  EXPECT_EQ(count(), "2");
  // A failing statement, and a failure of fn's own, undo what ran before them.
  auto dup = pool->Transact([](Tx& tx) -> base::Status {
    // Row 3 goes in, then the duplicate 1 fails, so the rollback has a successful insert to undo.
    if (auto r = tx.Exec("INSERT INTO t VALUES (?)", std::vector<Value>{3}); !r)
      return base::Fail(r.error());
    if (auto r = tx.Exec("INSERT INTO t VALUES (?)", std::vector<Value>{1}); !r)
      return base::Fail(r.error());
    return {};
  });
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().Text(), "Duplicate entry '1' for key 'PRIMARY'");
  auto refused = pool->Transact([](Tx& tx) -> base::Status {
    if (auto r = tx.Exec("INSERT INTO t VALUES (?)", std::vector<Value>{4}); !r)
      return base::Fail(r.error());
    // No statement has failed at this point; the returned error alone must undo row 4.
    return base::Fail("refused");
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "refused");
  // This runs on the same connection as the transactions, so a row 3 or 4 that had not been rolled
  // back would be counted even if uncommitted.
  EXPECT_EQ(count(), "2");
  // The one connection is back in autocommit: a plain insert is seen by another.
  ASSERT_TRUE(pool->Exec("INSERT INTO t VALUES (?)", std::vector<Value>{5}).has_value());
  // A second pool means a second connection, which sees only committed rows: 1, 2 and 5.
  auto other = OpenPool(tdb);
  auto rows = other->Query("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(rows && rows->Next());
  EXPECT_EQ(rows->Values()[0].value_or(""), "3");
}

TEST(MysqlPoolTest, ExecOfAStatementWithRowsKeepsTheConnectionInStep) {
  testing::TestDatabase tdb;
  auto pool = OpenPool(tdb);
  pool->SetMaxOpenConns(1);
  std::vector<Value> one{1};
  // The id is the reference for the checks below: if Exec gave up the connection rather than
  // reading off the rows it doesn't return, a later call would report another id.
  std::string id = ConnectionId(*pool, {});
  ASSERT_TRUE(pool->Exec("SELECT 1 UNION SELECT 2").has_value());       // plain query
  ASSERT_TRUE(pool->Exec("SELECT ? UNION SELECT 2", one).has_value());  // prepared
  EXPECT_EQ(ConnectionId(*pool, {}), id);
  EXPECT_EQ(ConnectionId(*pool, one), id);
}

TEST(MysqlPoolTest, SingleRowResultReportsNoRowsAndScans) {
  testing::TestDatabase tdb;
  tdb.Exec(
      "CREATE TABLE t (id INT, name VARCHAR(10), note VARCHAR(10)); "
      "INSERT INTO t VALUES (7,'seven',NULL)");
  auto pool = OpenPool(tdb);
  int64_t id = 0;
  std::string name;
  // Starts with a value so that the std::nullopt below proves Scan cleared it.
  std::optional<std::string> note = "x";
  auto st = pool->QueryRow("SELECT id,name,note FROM t WHERE id=?", std::vector<Value>{7})
                .Scan(id, name, note);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(id, 7);
  EXPECT_EQ(name, "seven");
  EXPECT_EQ(note, std::nullopt);

  // QueryRow itself reports nothing; an empty result, like a failed query, shows up as the error
  // of Scan.
  auto none = pool->QueryRow("SELECT id FROM t WHERE id=?", std::vector<Value>{8}).Scan(id);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(ErrNoRows()));
  EXPECT_EQ(none.error().Text(), "no rows in result set");

  // The same NULL note that scanned into an optional above now meets a plain std::string, which
  // has no way to hold it.
  auto null = pool->QueryRow("SELECT note FROM t").Scan(name);
  ASSERT_FALSE(null.has_value());
  EXPECT_EQ(null.error().Text(), "cannot read NULL into a non-optional destination");
}

TEST(MysqlPoolTest, OpenLimitHoldsUnderConcurrency) {
  testing::TestDatabase tdb;
  auto pool = OpenPool(tdb);
  pool->SetMaxOpenConns(2);
  // Must match the open limit. With a lower one, connections could be closed and reopened between
  // calls, and the set would collect more than two ids even though no more than two were ever open
  // at once.
  pool->SetMaxIdleConns(2);
  std::mutex mu;
  std::set<std::string> ids;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        std::vector<Value> one{1};
        std::string id = ConnectionId(*pool, one);
        // Locked only after the query has returned, so that the threads really compete for
        // connections.
        std::lock_guard lock(mu);
        ids.insert(id);
      }
    });
  }
  for (auto& t : threads) t.join();
  // An empty id would mean that one of the 160 queries failed.
  EXPECT_FALSE(ids.contains(""));
  EXPECT_LE(ids.size(), 2u);
  EXPECT_LE(pool->GetStats().open, 2);
}

// Above the idle limit a connection given back goes to a caller waiting for
// one, warm, instead of being closed; with nobody waiting the limit applies.
TEST(MysqlPoolTest, ConnectionGivenBackGoesToTheWaitingCaller) {
  testing::TestDatabase tdb;
  auto pool = OpenPool(tdb);
  pool->SetMaxOpenConns(1);
  // Nothing may be kept idle, so the second caller can see the first one's id only if the
  // connection is handed over directly.
  pool->SetMaxIdleConns(0);
  // A named lock belongs to the connection that took it. One open and one idle connection keep the
  // holder's connection alive between its calls, so the release further down comes from the owner.
  auto holder = OpenPool(tdb);
  holder->SetMaxOpenConns(1);
  holder->SetMaxIdleConns(1);
  // Named locks are shared by the whole server, so the database name keeps this one apart from
  // those of other tests.
  const std::string lock = tdb.Name();
  auto taken = holder->Query("SELECT GET_LOCK(?, 30)", std::vector<Value>{lock});
  ASSERT_TRUE(taken.has_value());

  // The first caller holds the pool's only connection until the lock is free.
  std::string first, second;
  std::thread a([&] {
    // Blocks on the server while the holder has the lock, and returns the connection's id in the
    // same row.
    auto rows = pool->Query("SELECT CONNECTION_ID(), GET_LOCK(?, 30)", std::vector<Value>{lock});
    if (rows && rows->Next()) first = rows->Values()[0].value_or("");
    (void)pool->Exec("DO RELEASE_LOCK(?)", std::vector<Value>{lock});
  });
  // Waits until the first caller is blocked inside GET_LOCK. If the second thread started earlier,
  // it could take the only connection first. The polling query contains the searched text too, but
  // its own state isn't 'User lock'.
  while (holder
             ->Query("SELECT 1 FROM information_schema.PROCESSLIST WHERE STATE = 'User lock' "
                     "AND INFO LIKE '%CONNECTION_ID()%'")
             ->Size() == 0) {
    std::this_thread::yield();
  }
  std::thread b([&] { second = ConnectionId(*pool, std::vector<Value>{1}); });
  while (pool->GetStats().waiting == 0) std::this_thread::yield();
  // Released only once the second caller counts as waiting. Any earlier, the connection could come
  // back with nobody waiting, be closed under the idle limit of 0, and leave the second caller
  // with a new id.
  ASSERT_TRUE(holder->Exec("DO RELEASE_LOCK(?)", std::vector<Value>{lock}).has_value());
  a.join();
  b.join();
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(second, first);
  // With both threads done nobody is waiting, so the idle limit applies again and the connection
  // is closed.
  EXPECT_EQ(pool->GetStats().open, 0);
  EXPECT_EQ(pool->GetStats().idle, 0);
}

TEST(MysqlPoolTest, KilledConnectionIsReplacedNotReused) {
  testing::TestDatabase tdb;
  auto pool = OpenPool(tdb);
  pool->SetMaxOpenConns(1);
  // The process list is read through another pool, because a query on the tested one would itself
  // run into the dead connection.
  auto observer = OpenPool(tdb);
  std::vector<Value> one{1};
  // The second round kills the replacement that the first round left in the pool.
  for (bool prepared : {true, false}) {
    std::span<const Value> args = prepared ? std::span<const Value>(one) : std::span<const Value>();
    std::string before = ConnectionId(*pool, args);
    ASSERT_FALSE(before.empty());
    tdb.Exec("KILL " + before);
    // Wait until the server has let go of the killed connection.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      auto left = observer->Query("SELECT ID FROM information_schema.PROCESSLIST WHERE ID=?",
                                  std::vector<Value>{before});
      ASSERT_TRUE(left.has_value());
      if (left->Size() == 0) break;
      // The deadline turns a connection that never goes away into a failure instead of an endless
      // loop.
      ASSERT_LT(std::chrono::steady_clock::now(), until);
      std::this_thread::yield();
    }
    // The dead idle connection is dropped, not handed out; the call succeeds at once.
    std::string after = ConnectionId(*pool, args);
    EXPECT_FALSE(after.empty()) << (prepared ? "prepared" : "plain");
    EXPECT_NE(after, before);
    // The replacement is pooled like any other connection and serves the next call.
    EXPECT_EQ(ConnectionId(*pool, args), after);
    // The dead connection must be taken off the count as well, or it would use up the limit of 1.
    EXPECT_EQ(pool->GetStats().open, 1);
  }
}

// Kills the connection on the server and waits until the server has let go of it.
void KillConnection(const testing::TestDatabase& tdb, Pool& observer, const std::string& id) {
  tdb.Exec("KILL CONNECTION " + id);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto left = observer.Query("SELECT ID FROM information_schema.PROCESSLIST WHERE ID=?",
                               std::vector<Value>{id});
    // A failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_TRUE(left.has_value());
    if (left->Size() == 0) return;
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::yield();
  }
}

// A write whose connection died while idle in the pool runs once, on another
// connection, and succeeds: whether its statement was prepared there before,
// plain, or in a transaction.
TEST(MysqlPoolTest, WriteAfterTheIdleConnectionWasKilledRunsOnceAndSucceeds) {
  testing::TestDatabase tdb;
  tdb.Exec("CREATE TABLE t (id INT AUTO_INCREMENT PRIMARY KEY, v INT) ENGINE=InnoDB");
  auto pool = OpenPool(tdb);
  pool->SetMaxOpenConns(1);
  auto observer = OpenPool(tdb);
  using Write = std::function<base::Status(Pool&, int)>;
  // Each writer inserts the value it is given, so a row can be traced to the one call that wrote
  // it.
  const std::vector<std::pair<const char*, Write>> writes = {
      {"prepared",
       [](Pool& p, int v) -> base::Status {
         if (auto r = p.Exec("INSERT INTO t (v) VALUES (?)", std::vector<Value>{v}); !r)
           return base::Fail(r.error());
         return {};
       }},
      {"plain",
       [](Pool& p, int v) -> base::Status {
         if (auto r = p.Exec("INSERT INTO t (v) VALUES (" + std::to_string(v) + ")"); !r)
           return base::Fail(r.error());
         return {};
       }},
      {"transaction",
       [](Pool& p, int v) {
         return p.Transact([v](Tx& tx) -> base::Status {
           if (auto r = tx.Exec("INSERT INTO t (v) VALUES (?)", std::vector<Value>{v}); !r)
             return base::Fail(r.error());
           return {};
         });
       }},
  };
  // Goes up before every write: 1 and 2 for prepared, 3 and 4 for plain, 5 and 6 for transaction.
  // The even ones are written after the kill.
  int v = 0;
  for (const auto& [kind, write] : writes) {
    SCOPED_TRACE(kind);
    // Once on the connection to be killed, so its statements are prepared there.
    ASSERT_TRUE(write(*pool, ++v).has_value());
    std::string before = ConnectionId(*pool, {});
    ASSERT_FALSE(before.empty());
    KillConnection(tdb, *observer, before);
    auto done = write(*pool, ++v);
    EXPECT_TRUE(done.has_value()) << done.error().Text();
    // Exactly one row is right: 0 would mean the write was lost, 2 that it ran again after already
    // taking effect. The observer's connection sees the row only if it was committed.
    auto rows = observer->Query("SELECT COUNT(*) FROM t WHERE v=?", std::vector<Value>{v});
    ASSERT_TRUE(rows && rows->Next());
    EXPECT_EQ(rows->Values()[0].value_or(""), "1");
    EXPECT_NE(ConnectionId(*pool, {}), before);
    EXPECT_EQ(pool->GetStats().open, 1);
  }
}

TEST(MysqlPoolTest, ClosedPoolRefuses) {
  testing::TestDatabase tdb;
  auto pool = OpenPool(tdb);
  // Open makes no connection, so the Ping is what gives Close an idle one to close; otherwise the
  // count of 0 at the end would prove nothing.
  ASSERT_TRUE(pool->Ping().has_value());
  pool->Close();
  auto r = pool->Exec("SELECT 1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "database is closed");
  EXPECT_EQ(pool->GetStats().open, 0);
}

}  // namespace
}  // namespace tillwork::mysql
