/*
 * Checks the memory cache, the filling of records by Query2, the statement queue and the stored
 * procedure calls. The tests that need a server create a TestDatabase and open a handle on it with
 * OpenHandle. Queued statements run on another thread, so those tests poll with WaitForRows before
 * they read the results, and its deadline turns missing rows into a failed check instead of an
 * endless poll.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "db/cache.h"
#include "db/db.h"
#include "db/queue.h"
#include "testing/env.h"

namespace tillwork::db {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<const Database> OpenHandle(const testing::TestDatabase& tdb) {
  const auto& s = testing::TestMysql();
  auto pool = mysql::Pool::Open(mysql::Options{s.host, s.port, s.user, s.password, tdb.Name()});
  EXPECT_TRUE(pool.has_value());
  // The handle is shared because each queue item carries a pointer to the database it runs on.
  return std::make_shared<const Database>(Database{"", *pool});
}

// Waits until the table holds n rows, for at most the deadline.
bool WaitForRows(const Database& db, const std::string& table, int n,
                 std::chrono::milliseconds deadline) {
  // The steady clock is not moved by changes to the system time, so the wait keeps its length.
  auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    auto row = db.SelectOne("SELECT COUNT(*) n FROM " + table);
    // A failed query counts as "not yet" and is tried again. More than n rows end the wait as
    // well, so callers check the exact number afterwards.
    if (row && row->GetInt("n") >= n) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(MemoryCacheTest, GroupsKeysAndMisses) {
  MemoryCache cache;
  cache.Set("k", 1);
  cache.Set("k", std::string("two"), "g");  // a new group is created
  // any_cast throws unless the type matches exactly: the literal 1 was stored as an int and must
  // be read as one.
  EXPECT_EQ(std::any_cast<int>(cache.Get("k")), 1);
  EXPECT_EQ(std::any_cast<std::string>(cache.Get("k", "g")), "two");
  EXPECT_FALSE(cache.Get("k", "missing").has_value());
  EXPECT_FALSE(cache.Get("other").has_value());
  // Deleting a missing key, or from a missing group, must do nothing. The check on "k" further
  // down shows that deleting it from "g" leaves the default group's entry alone.
  cache.Del("other");
  cache.Del("k", "missing");
  cache.Del("k", "g");
  EXPECT_FALSE(cache.Get("k", "g").has_value());
  EXPECT_TRUE(cache.Get("k").has_value());
  cache.Init();
  EXPECT_FALSE(cache.Get("k").has_value());

  // This entry goes into the process-wide cache and stays there after the test, so tests added to
  // this program should not expect that cache to be empty.
  Cache.Set("shared", 5);
  EXPECT_EQ(std::any_cast<int>(Cache.Get("shared")), 5);
}

// Holds one field for each kind of conversion under test. Plain has only a json key, so the
// table's plain column must not reach it, and Name starts as "unset" so that a NULL which failed
// to overwrite it would show.
struct Item {
  int64_t ID = 0;
  int8_t Small = 0;
  std::string Name = "unset";
  bool On = false;
  double Score = 0;
  Bytes Raw;
  unsigned U = 0;
  std::string Plain;
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("ID", &Item::ID, R"(sql:"id" json:"x")"),
                           base::Field("Small", &Item::Small, R"(sql:"small")"),
                           base::Field("Name", &Item::Name, R"(sql:"name")"),
                           base::Field("On", &Item::On, R"(sql:"on_flag")"),
                           base::Field("Score", &Item::Score, R"(sql:"score")"),
                           base::Field("Raw", &Item::Raw, R"(sql:"raw")"),
                           base::Field("U", &Item::U, R"(sql:"u")"),
                           base::Field("Plain", &Item::Plain, R"(json:"plain")"));
  }
};

TEST(Query2Test, FillsRecordsBySqlKeys) {
  testing::TestDatabase tdb;
  // Numbers and flags sit in VARCHAR columns so that texts such as 'x' and 'bad' can meet an
  // integer and a float field. The extra column has no field in Item; it only selects and orders
  // the rows.
  tdb.Exec(
      "CREATE TABLE items (id VARCHAR(20), small INT, name VARCHAR(10), on_flag VARCHAR(10), "
      "score VARCHAR(10), raw BLOB, u INT, plain VARCHAR(10), extra INT); "
      "INSERT INTO items VALUES ('42', 3, NULL, 'false', '2.5', 'ab', 9, 'p', 1), "
      "('x', NULL, 'n', 'yes', 'bad', NULL, 9, 'p', 2), "
      "(NULL, 1, '', NULL, NULL, '', 9, 'p', 3)");
  auto db = OpenHandle(tdb);
  // The list starts with one element, so a final size of 3 rather than 4 shows that the rows
  // replace the old contents.
  std::vector<Item> items{Item{}};
  auto st = db->Query2("SELECT * FROM items WHERE extra>? ORDER BY extra", &items, {0});
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  ASSERT_EQ(items.size(), 3u);
  // 42 fills the integer; NULL text gives empty; "false" is the only false text.
  EXPECT_EQ(items[0].ID, 42);
  EXPECT_EQ(items[0].Small, 3);
  EXPECT_EQ(items[0].Name, "");
  EXPECT_FALSE(items[0].On);
  EXPECT_EQ(items[0].Score, 2.5);
  EXPECT_EQ(items[0].Raw, (Bytes{'a', 'b'}));
  // No number leaves 0; any other text is true; unsigned fields and fields
  // without a key stay zero.
  EXPECT_EQ(items[1].ID, 0);
  EXPECT_EQ(items[1].Small, 0);
  EXPECT_EQ(items[1].Name, "n");
  EXPECT_TRUE(items[1].On);
  EXPECT_EQ(items[1].Score, 0);
  EXPECT_TRUE(items[1].Raw.empty());
  EXPECT_EQ(items[1].U, 0u);
  EXPECT_EQ(items[1].Plain, "");
  // NULL flag is false.
  EXPECT_FALSE(items[2].On);

  // A failing query leaves the list as it was.
  auto bad = db->Query2("SELECT * FROM missing", &items);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(items.size(), 3u);
}

TEST(Query2Test, RefusesWhatIsNotAPointerToARecordList) {
  // This handle has no pool, so the expected texts also show that the list's type is checked
  // before a connection is needed.
  Database db;
  std::vector<Item> items;
  Item one;
  std::vector<int> ints;
  EXPECT_EQ(db.Query2("SELECT 1", items).error().Text(), "is not pointer");
  EXPECT_EQ(db.Query2("SELECT 1", one).error().Text(), "is not pointer");
  EXPECT_EQ(db.Query2("SELECT 1", &one).error().Text(), "is not slice pointer");
  EXPECT_EQ(db.Query2("SELECT 1", &ints).error().Text(), "is not struct slice pointer");
}

TEST(StatementQueueTest, WorkerRunsItemsInOrderAndStops) {
  testing::TestDatabase tdb;
  tdb.Exec("CREATE TABLE q (seq INT AUTO_INCREMENT PRIMARY KEY, v VARCHAR(10))");
  auto db = OpenHandle(tdb);
  queueList queue(10ms);
  // The thread refers to the local queue, so it must be joined before the test returns. Keep to
  // EXPECT until then: an ASSERT that fails would return early and destroy a joinable std::thread,
  // which terminates the program.
  std::thread worker([&] { queue.Start(); });
  queue.Push(QueueItem{db, "INSERT INTO q (v) VALUES (?)", {"first"}});
  queue.Push(QueueItem{db, "INSERT INTO q (v) VALUES (?)", {"second"}});
  queue.Push(QueueItem{db, "INSERT INTO missing VALUES (1)", {}});  // its failure is dropped
  // Placed after the failing statement to show that the worker carries on past an error.
  queue.Push(QueueItem{db, "INSERT INTO q (v) VALUES (?)", {"third"}});
  EXPECT_TRUE(WaitForRows(*db, "q", 3, 5s));
  queue.Stop();
  worker.join();
  EXPECT_TRUE(queue.Quited());
  // AUTO_INCREMENT numbers the rows as they are inserted, so ordering by seq gives the order in
  // which the statements ran.
  auto rows = db->Select("SELECT v FROM q ORDER BY seq");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].Get("v"), "first");
  EXPECT_EQ((*rows)[1].Get("v"), "second");
  EXPECT_EQ((*rows)[2].Get("v"), "third");

  // Items queued after the stop are not run; Pop no longer waits.
  queue.Push(QueueItem{db, "INSERT INTO q (v) VALUES ('late')", {}});
  EXPECT_FALSE(queue.Pop().has_value());
}

TEST(StatementQueueTest, PackageQueueRunsWithinTheIdleLook) {
  testing::TestDatabase tdb;
  tdb.Exec("CREATE TABLE q (seq INT AUTO_INCREMENT PRIMARY KEY, v VARCHAR(10))");
  auto db = OpenHandle(tdb);
  // Queue returns nothing, so the rows are the only sign that the statements ran; the 4 seconds
  // allowed below cover two idle looks.
  db->Queue("INSERT INTO q (v) VALUES (?)", {"a"});
  db->Queue("INSERT INTO q (v) VALUES (?)", {"b"});
  // The worker looks every 2 seconds when idle.
  EXPECT_TRUE(WaitForRows(*db, "q", 2, 4s));
  auto rows = db->Select("SELECT v FROM q ORDER BY seq");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Get("v"), "a");
  EXPECT_EQ((*rows)[1].Get("v"), "b");
}

TEST(StoredProcTest, ExecFormOnAServerWithoutIt) {
  EXPECT_EQ(Database::GetProcPlaceholder(3), "?,?,?");
  EXPECT_EQ(Database::GetProcPlaceholder(1), "?");
  EXPECT_EQ(Database::GetProcPlaceholder(0), "");

  testing::TestDatabase tdb;
  auto db = OpenHandle(tdb);
  const std::string syntax = "You have an error in your SQL syntax";
  // MySQL has no EXEC statement, so this must fail as a syntax error. The server quotes the text
  // it could not parse, which reveals the exact form sent; the ?,? still in it shows that the
  // arguments were not written into the statement.
  auto exec = db->ExecProc("sp_pay", {1, "x"});
  ASSERT_FALSE(exec.has_value());
  EXPECT_NE(exec.error().Text().find(syntax), std::string::npos) << exec.error().Text();
  EXPECT_NE(exec.error().Text().find("'EXEC sp_pay ?,?'"), std::string::npos)
      << exec.error().Text();
  auto err = db->GetExecProcErr("sp_pay", {1});
  ASSERT_FALSE(err.has_value());
  EXPECT_NE(err.error().Text().find(syntax), std::string::npos);

  // ProcStatus has no error result, so a failure can show only in the returned pair.
  auto [status, message] = db->ProcStatus("sp_status", {7});
  EXPECT_EQ(status, -99);
  EXPECT_NE(message.find(syntax), std::string::npos) << message;
  EXPECT_NE(message.find("'EXEC sp_status ?'"), std::string::npos) << message;

  // Calls without arguments cover the form in which the placeholder list is empty.
  EXPECT_FALSE(db->ProcSelect("sp_list").has_value());
  EXPECT_FALSE(db->ProcSelectOne("sp_list", {1}).has_value());
  EXPECT_FALSE(db->ProcQuery("sp_list").has_value());
}

}  // namespace
}  // namespace tillwork::db
