/*
 * Checks the statement builder in two ways. The fixture tests run statements on a MySQL test
 * database and check the results and the stored rows; the build tests compare only text and
 * arguments, and need no server. The fixture publishes its handle through `Obj`, which the free
 * functions read when they make a builder. Some tests change the globals DBType and WrapSymbol and
 * must put them back, because later tests in the process share them.
 */
#include "db/sb.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/base/stdlog.h"
#include "testing/env.h"

namespace tillwork::db {
namespace {

// The empty default type makes Build treat the handle as MySQL, so LIMIT is kept.
std::shared_ptr<const Database> OpenHandle(const testing::TestDatabase& tdb,
                                           std::string type = "") {
  const auto& s = testing::TestMysql();
  auto pool = mysql::Pool::Open(mysql::Options{s.host, s.port, s.user, s.password, tdb.Name()});
  EXPECT_TRUE(pool.has_value());
  return std::make_shared<const Database>(Database{std::move(type), *pool});
}

// Every test works on its own database, bound as the package handle.
class SBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The unique orderid lets tests provoke duplicate-key errors and upserts; price and note
    // accept NULL for the null tests.
    tdb_.Exec(
        "CREATE TABLE order_2003 (id INT AUTO_INCREMENT PRIMARY KEY, orderid VARCHAR(32) UNIQUE, "
        "price INT, note VARCHAR(64) NULL)");
    handle_ = OpenHandle(tdb_);
    Obj.store(handle_);
  }
  // Clears the process-wide handle and log sink, so that neither outlives the test that set it; a
  // sink may hold references to that test's locals.
  void TearDown() override {
    Obj.store(nullptr);
    base::stdlog::SetSink(nullptr);
  }

  Results Rows(const std::string& sql) {
    auto r = handle_->Select(sql);
    // The streamed error text is evaluated only when the expectation fails, so error() is not
    // called on a good result.
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r.value_or(Results{});
  }

  testing::TestDatabase tdb_;
  std::shared_ptr<const Database> handle_;
};

TEST_F(SBTest, InsertBindsColumnsInOrderAndReportsTheNewId) {
  SB b = Insert().Table("order_2003").Value(SBValues{{"orderid", "A001"}, {"price", 100}});
  auto sql = b.ToSql();
  ASSERT_TRUE(sql.has_value());
  EXPECT_EQ(*sql, "INSERT INTO order_2003 (`orderid`,`price`) VALUES (?,?)");
  EXPECT_EQ(base::ToText(b.GetArgs()), "[A001 100]");

  SBResult r = b.Exec();
  EXPECT_TRUE(r.Success) << r.Msg;
  EXPECT_EQ(r.LastID, 1);
  // An insert reports its id alone; Affected is filled for the other writing kinds.
  EXPECT_EQ(r.Affected, 0);
  EXPECT_EQ(r.Sql, *sql);
  // The `%+v` text also fixes the names and order given by SBResult::Fields().
  EXPECT_EQ(base::Sprintf("%+v", r),
            "{Success:true Code:0 Msg: LastID:1 Affected:0 Sql:INSERT INTO order_2003 "
            "(`orderid`,`price`) VALUES (?,?)}");

  // The same row again: refused as a duplicate, quietly skipped with IGNORE.
  SBResult dup = b.Exec();
  EXPECT_FALSE(dup.Success);
  EXPECT_EQ(dup.Msg, "Duplicate entry 'A001' for key 'orderid'");
  SBResult ignored = Insert(true).Table("order_2003").AddValue("orderid", "A001").Exec();
  EXPECT_TRUE(ignored.Success) << ignored.Msg;
  EXPECT_EQ(ignored.Sql, "INSERT IGNORE INTO order_2003 (`orderid`) VALUES (?)");
  EXPECT_EQ(Rows("SELECT id FROM order_2003").size(), 1u);

  // Only the "mysql" kind reports the new id.
  DBType = "mssql";
  // The handle is still MySQL and the row is inserted; only the global differs, which is enough to
  // leave LastID at 0. It is restored before the checks.
  SBResult other = Insert().Table("order_2003").AddValue("orderid", "A002").Exec();
  DBType = "mysql";
  EXPECT_TRUE(other.Success) << other.Msg;
  EXPECT_EQ(other.LastID, 0);
}

TEST_F(SBTest, UpdateTakesSetValuesBeforeConditionArgumentsAndCountsChangedRows) {
  tdb_.Exec("INSERT INTO order_2003 (orderid, price) VALUES ('A','1'),('B','1')");
  // Makes a fresh builder on each call, so the two updates share no state.
  auto update = [] {
    return Update().Table("order_2003").Value(SBValues{{"price", 5}}).Where("orderid=?");
  };
  // The bound list becomes [5 B]: the SET value from the builder, then the call's argument for the
  // condition.
  SBResult r = update().Exec("B");
  EXPECT_TRUE(r.Success) << r.Msg;
  EXPECT_EQ(r.Sql, "UPDATE order_2003 SET `price`=? WHERE orderid=?");
  EXPECT_EQ(r.Affected, 1);
  // Writing the values the row already has changes nothing.
  EXPECT_EQ(update().Exec("B").Affected, 0);
  auto rows = Rows("SELECT orderid, price FROM order_2003 ORDER BY orderid");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].GetInt("price"), 1);
  EXPECT_EQ(rows[1].GetInt("price"), 5);

  // Unsafe() is needed because the update has no condition. An empty base field makes the column
  // its own base.
  SBResult inc = Update().Table("order_2003").AddValue("price", IncVal{-3, ""}).Unsafe().Exec();
  EXPECT_TRUE(inc.Success) << inc.Msg;
  EXPECT_EQ(inc.Sql, "UPDATE order_2003 SET `price`=price-3");
  EXPECT_EQ(inc.Affected, 2);
  // The prices were 1 and 5, so taking 3 from each leaves -2 and 2, which sum to 0.
  EXPECT_EQ(Rows("SELECT SUM(price) s FROM order_2003")[0].GetInt("s"), 0);
}

TEST_F(SBTest, DeleteAndInsertOrUpdateRunOnTheServer) {
  tdb_.Exec("INSERT INTO order_2003 (orderid, price) VALUES ('A',1),('B',2),('C',3)");
  // Only B (2) and C (3) are above 1, so two rows go and A stays for the upserts below.
  SBResult del = Delete().Table("order_2003").Where("price>?").Exec(1);
  EXPECT_TRUE(del.Success) << del.Msg;
  EXPECT_EQ(del.Sql, "DELETE order_2003 FROM order_2003 WHERE price>?");
  EXPECT_EQ(del.Affected, 2);

  // The first map feeds the INSERT part, the second the update part used when orderid already
  // exists.
  auto upsert = [](int price) {
    return InsertOrUpdate()
        .Table("order_2003")
        .Value(SBValues{{"orderid", "A"}, {"price", price}})
        .Value2(SBValues{{"price", IncVal{10, "price"}}, {"note", "again"}});
  };
  SB b = upsert(7);
  auto sql = b.ToSql();
  ASSERT_TRUE(sql.has_value());
  EXPECT_EQ(*sql,
            "INSERT INTO order_2003 (`orderid`,`price`) VALUES (?,?) ON DUPLICATE KEY UPDATE "
            "`note`=?,`price`=price+10");
  // Three values for three placeholders: the increment is written into the text and binds nothing.
  // `note` precedes `price` because columns come in name order.
  EXPECT_EQ(base::ToText(b.GetArgs()), "[A 7 again]");
  SBResult r = b.Exec();
  EXPECT_TRUE(r.Success) << r.Msg;
  EXPECT_EQ(r.Affected, 2);  // an existing row updated
  EXPECT_EQ(Rows("SELECT price, note FROM order_2003 WHERE orderid='A'")[0].Get("note"), "again");
  // A had price 1 and the update adds 10 to the stored value, giving 11; the 7 offered for
  // insertion is not used.
  EXPECT_EQ(Rows("SELECT price FROM order_2003 WHERE orderid='A'")[0].GetInt("price"), 11);

  // AddValue replaces the "A" already set for orderid, so no key collides and the INSERT part
  // takes effect.
  SBResult fresh = upsert(7).AddValue("orderid", "Z").Exec();
  EXPECT_TRUE(fresh.Success) << fresh.Msg;
  EXPECT_EQ(fresh.Affected, 1);  // a new row inserted
}

TEST_F(SBTest, NullValuesAndMissingRows) {
  // Both nullptr and std::nullopt are stored as NULL.
  SBResult r = Insert()
                   .Table("order_2003")
                   .Value(SBValues{{"orderid", "N"}, {"price", nullptr}, {"note", std::nullopt}})
                   .Exec();
  ASSERT_TRUE(r.Success) << r.Msg;
  auto row = Select("price, note").From("order_2003").Where("orderid=?").QueryOne("N");
  ASSERT_TRUE(row.has_value()) << row.error().Text();
  // A NULL column still exists in the row; the getters then give the empty string or 0.
  EXPECT_TRUE(row->Exist("price"));
  EXPECT_EQ(row->Get("note"), "");
  EXPECT_EQ(row->GetInt("price"), 0);
  EXPECT_EQ(row->GetInt64("price"), 0);

  // A missing row is not an error for QueryOne: the result holds a value, and that value is empty.
  auto none = Select().From("order_2003").Where("orderid=?").QueryOne("missing");
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  EXPECT_TRUE(none->Empty());
  auto oneMissing = handle_->SelectOne("SELECT * FROM order_2003 WHERE id=?", {99});
  ASSERT_TRUE(oneMissing.has_value());
  EXPECT_TRUE(oneMissing->Empty());

  int64_t price = 1;
  // QueryRow differs from QueryOne here: scanning a missing row fails with ErrNoRows. It also sets
  // no limit of its own, hence the explicit Limit(1).
  auto scan =
      Select("price").From("order_2003").Where("orderid=?").Limit(1).QueryRow("x").Scan(price);
  ASSERT_FALSE(scan.has_value());
  EXPECT_TRUE(scan.error().Is(mysql::ErrNoRows()));
}

TEST_F(SBTest, ReadsPassOnlyTheCallArguments) {
  tdb_.Exec("INSERT INTO order_2003 (orderid, price) VALUES ('A',1),('B',2),('C',2)");
  SB b = Select("orderid").From("order_2003").Where("price=?").Order("orderid DESC");
  b.AddValue("price", 1);  // never an argument of a read
  // Only the 2 is bound. If the builder's value 1 were sent as well, there would be two arguments
  // for one placeholder.
  auto rows = b.Query(2);
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Get("orderid"), "C");
  EXPECT_EQ((*rows)[1].Get("orderid"), "B");

  auto cursor = Select("COUNT(*) n").From("order_2003").QueryAllRow();
  ASSERT_TRUE(cursor.has_value()) << cursor.error().Text();
  int n = 0;
  // The cursor starts before the first row, so Next must succeed before Scan.
  ASSERT_TRUE(cursor->Next());
  ASSERT_TRUE(cursor->Scan(n).has_value());
  EXPECT_EQ(n, 3);

  // A builder that cannot build reports it when its single row is read.
  int64_t id = 0;
  // Delete without a condition fails in Build; QueryRow has no status to return, so the error
  // appears at Scan.
  auto st = Delete().Table("order_2003").QueryRow().Scan(id);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "deleting all data is not safe");
}

TEST_F(SBTest, RefusalsReachTheResultWithoutRunning) {
  struct Case {
    const char* name;
    std::function<SB()> make;
    const char* msg;
  } cases[] = {
      {"insert without table", [] { return Insert().AddValue("a", 1); }, "table cannot be empty"},
      {"insert without values", [] { return Insert().Table("order_2003"); },
       "values cannot be empty"},
      {"update without condition", [] { return Update().Table("order_2003").AddValue("price", 1); },
       "updating all data is not safe"},
      {"delete without condition", [] { return Delete().Table("order_2003"); },
       "deleting all data is not safe"},
      {"unsafe switched off again",
       [] { return Delete().Table("order_2003").Unsafe().Unsafe(false); },
       "deleting all data is not safe"},
  };
  tdb_.Exec("INSERT INTO order_2003 (orderid, price) VALUES ('A',1)");
  for (const auto& c : cases) {
    SB b = c.make();
    auto sql = b.ToSql();
    ASSERT_FALSE(sql.has_value()) << c.name;
    EXPECT_EQ(sql.error().Text(), c.msg) << c.name;
    SBResult r = b.Exec();
    EXPECT_FALSE(r.Success) << c.name;
    EXPECT_EQ(r.Msg, c.msg) << c.name;
    // ExecWith fills Sql only after a successful build, so a refused statement leaves it empty.
    EXPECT_EQ(r.Sql, "") << c.name;
  }
  // The row inserted before the loop is unchanged, which shows that no refused update or delete
  // ran.
  EXPECT_EQ(Rows("SELECT price FROM order_2003")[0].GetInt("price"), 1);
}

TEST_F(SBTest, FullSqlWritesTheArgumentsIn) {
  SB b = Insert().Table("order_2003").Value(SBValues{{"orderid", "O'Brien\\"}, {"price", 7}});
  auto full = b.ToSql(true);
  ASSERT_TRUE(full.has_value());
  // In the written-in form the apostrophe is dropped and the single backslash is doubled; the
  // server reads the pair back as one, as the stored value below shows.
  EXPECT_EQ(*full, "INSERT INTO order_2003 (`orderid`,`price`) VALUES ('OBrien\\\\',7)");
  SBResult r = b.FullSql().Exec();
  ASSERT_TRUE(r.Success) << r.Msg;
  // Sql reports the placeholder form even when the text that ran had its arguments written in.
  EXPECT_EQ(r.Sql, "INSERT INTO order_2003 (`orderid`,`price`) VALUES (?,?)");
  EXPECT_EQ(Rows("SELECT orderid FROM order_2003")[0].Get("orderid"), "OBrien\\");

  // A record can be wrapped as an argument value but has no SQL form, so it drives the error path
  // of both ways of passing arguments.
  struct Point {
    int X = 1;
    static constexpr auto Fields() { return std::make_tuple(base::Field("X", &Point::X)); }
  };
  SBResult bad =
      Update().Table("order_2003").AddValue("price", 1).Where("id=?").FullSql(true).Exec(Point{});
  EXPECT_FALSE(bad.Success);
  // Finding the prefix at position 0 checks that the message starts with it; the type name that
  // follows is left open.
  EXPECT_EQ(bad.Msg.rfind("invalid sql argument type: ", 0), 0u) << bad.Msg;
  EXPECT_NE(bad.Msg.find("Point => {1} (sql: UPDATE order_2003 SET `price`=? WHERE id=?)"),
            std::string::npos)
      << bad.Msg;
  // Without the flag the same record is refused when it is bound.
  SBResult bound = Update().Table("order_2003").AddValue("price", 1).Where("id=?").Exec(Point{});
  EXPECT_FALSE(bound.Success);
  EXPECT_NE(bound.Msg.find("unsupported sql argument type: "), std::string::npos) << bound.Msg;
}

TEST_F(SBTest, DebugWritesOneEntryBeforeRunning) {
  std::vector<std::string> entries;
  // The sink stores into a local vector by reference, so it must not be called after this test
  // body ends; TearDown removes it.
  base::stdlog::SetSink([&](std::string_view e) { entries.emplace_back(e); });
  // The entry comes before execution, also when execution then fails.
  SBResult r = Update().Table("no_such_table").AddValue("a", "x").Where("id=?").Debug().Exec(3);
  EXPECT_FALSE(r.Success);
  EXPECT_NE(r.Msg.find("no_such_table' doesn't exist"), std::string::npos) << r.Msg;
  auto row = Select().From("order_2003").Where("id=?").Debug(true).QueryOne(4);
  ASSERT_TRUE(row.has_value());
  (void)Select().From("order_2003").Debug(false).Query();
  // Two entries from three statements: the one with Debug(false) writes nothing.
  ASSERT_EQ(entries.size(), 2u);
  // Entries start with "YYYY/MM/DD HH:MM:SS ".
  EXPECT_EQ(entries[0].substr(20),
            "\n\tSQL prepare statement:\n\t UPDATE no_such_table SET `a`=? WHERE id=? "
            "\n\tMap args:\n\t [x] \n\tParams:\n\t [3]\n");
  // A read's entry has no "Map args" part, since those values are not sent. The LIMIT 0,1 comes
  // from QueryOne.
  EXPECT_EQ(entries[1].substr(20),
            "\n\tSQL prepare statement:\n\t SELECT * FROM order_2003 WHERE id=? LIMIT 0,1 "
            "\n\tParams:\n\t [4]\n");
}

TEST_F(SBTest, BuildersKeepTheHandleTheyWereMadeWith) {
  // This builder takes the fixture's handle now, before `Obj` is changed; its table is empty, so
  // its count is 0 while the new database gives 2.
  SB before = Select("COUNT(*) n").From("order_2003");
  testing::TestDatabase other;
  other.Exec("CREATE TABLE order_2003 (id INT); INSERT INTO order_2003 VALUES (1),(2)");
  Obj.store(OpenHandle(other));
  auto old = before.QueryOne();
  auto now = Select("COUNT(*) n").From("order_2003").QueryOne();
  ASSERT_TRUE(old.has_value() && now.has_value());
  EXPECT_EQ(old->GetInt("n"), 0);
  EXPECT_EQ(now->GetInt("n"), 2);
  // Another database kind drops LIMIT.
  SB other_kind = Select().From("order_2003").Limit(1).DB(OpenHandle(other, "mssql"));
  EXPECT_EQ(other_kind.ToSql().value_or("?"), "SELECT * FROM order_2003");
}

// Statement texts and argument order of every build kind, without a server.
TEST(SBBuildTest, StatementTexts) {
  // `args` is the expected text of GetArgs(), so each case checks the placeholders together with
  // the values bound to them.
  struct Case {
    const char* name;
    std::function<SB()> make;
    const char* sql;
    const char* args;
  } cases[] = {
      {"select with limit", [] { return Select().From("apps").Where("appid=?").Limit(1); },
       "SELECT * FROM apps WHERE appid=? LIMIT 0,1", "[]"},
      {"limit with offset", [] { return Select("a,b").From("t").Limit(10, 20); },
       "SELECT a,b FROM t LIMIT 20,10", "[]"},
      {"select group and order",
       [] { return Select("a, COUNT(*)").From("t x, u y").Group("a").Order("a DESC").Limit(10); },
       "SELECT a, COUNT(*) FROM t x, u y GROUP BY a ORDER BY a DESC LIMIT 0,10", "[]"},
      {"select without table", [] { return Select("1"); }, "SELECT 1", "[]"},
      {"update unsafe", [] { return Update().Table("t").AddValue("a", 1).Unsafe(); },
       "UPDATE t SET `a`=?", "[1]"},
      {"update with condition",
       [] {
         // The columns are given as b, a but come out as a, b, and the arguments follow: [2 x].
         return Update().Table("t").Value(SBValues{{"b", "x"}, {"a", 2}}).Where("id=?");
       },
       "UPDATE t SET `a`=?,`b`=? WHERE id=?", "[2 x]"},
      {"increment negative",
       [] {
         return Update().Table("t").AddValue("a", IncVal{-3, ""}).Unsafe();
       },
       "UPDATE t SET `a`=a-3", "[]"},
      {"increment zero",
       [] {
         // Zero takes the '+' branch; without a sign the text would read a0, another column name.
         return Update().Table("t").AddValue("a", IncVal{0, ""}).Unsafe();
       },
       "UPDATE t SET `a`=a+0", "[]"},
      {"increment on base field",
       [] {
         return Update().Table("t").AddValue("a", IncVal{4, "b"}).Unsafe();
       },
       "UPDATE t SET `a`=b+4", "[]"},
      {"insert takes an increment's amount",
       [] {
         // In an insert neither the sign nor the base field reaches the text; -3 is bound as an
         // ordinary value.
         return Insert().Table("t").AddValue("a", IncVal{-3, "b"});
       },
       "INSERT INTO t (`a`) VALUES (?)", "[-3]"},
      {"delete unsafe", [] { return Delete().Table("t").Unsafe(true); }, "DELETE t FROM t", "[]"},
      {"delete with condition", [] { return Delete().Table("t").Where("id=?"); },
       "DELETE t FROM t WHERE id=?", "[]"},
      {"delete without table", [] { return Delete(); }, "", "[]"},
      {"update without table", [] { return Update().AddValue("a", 1); }, "", "[]"},
      {"insert-or-update without table", [] { return InsertOrUpdate(); }, "", "[]"},
      {"insert-or-update with no values", [] { return InsertOrUpdate().Table("t"); },
       "INSERT INTO t () VALUES () ON DUPLICATE KEY UPDATE ", "[]"},
      {"unknown kind", [] { return SB(nullptr, 9).Table("t"); }, "", "[]"},
  };
  // Each builder is built twice, because values left over from the first build would show up as a
  // doubled argument list.
  for (const auto& c : cases) {
    SB b = c.make();
    auto sql = b.ToSql();
    ASSERT_TRUE(sql.has_value()) << c.name << ": " << sql.error().Text();
    EXPECT_EQ(*sql, c.sql) << c.name;
    EXPECT_EQ(base::ToText(b.GetArgs()), c.args) << c.name;
    // Every build refills the arguments.
    ASSERT_TRUE(b.ToSql().has_value());
    EXPECT_EQ(base::ToText(b.GetArgs()), c.args) << c.name;
  }
}

TEST(SBBuildTest, WrapSymbolIsASetting) {
  WrapSymbol = "\"";
  auto sql = Insert().Table("t").AddValue("a", 1).ToSql();
  // The symbol is a global shared by the other tests, so it is restored before the check.
  WrapSymbol = "`";
  EXPECT_EQ(sql.value_or(""), "INSERT INTO t (\"a\") VALUES (?)");
}

TEST(SBValuesTest, TypedGettersDoNotConvert) {
  // Each column holds a different C++ type; a getter answers only for its exact type, so GetInt64
  // on the int 3 gives 0.
  SBValues v{{"s", "x"}, {"i", 3}, {"u", 4u}, {"l", int64_t{5}}, {"n", nullptr}};
  struct Case {
    const char* column;
    std::string s;
    int i;
    unsigned u;
    int64_t l;
  } cases[] = {
      {"s", "x", 0, 0, 0}, {"i", "", 3, 0, 0}, {"u", "", 0, 4, 0},
      {"l", "", 0, 0, 5},  {"n", "", 0, 0, 0}, {"missing", "", 0, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(v.GetString(c.column), c.s) << c.column;
    EXPECT_EQ(v.GetInt(c.column), c.i) << c.column;
    EXPECT_EQ(v.GetUint(c.column), c.u) << c.column;
    EXPECT_EQ(v.GetInt64(c.column), c.l) << c.column;
  }
  EXPECT_TRUE(v.IsExist("n"));
  // An assertion, because the next check dereferences the pointer. A null value is present in the
  // map, unlike a missing column, which gives nullptr.
  ASSERT_NE(v.Get("n"), nullptr);
  EXPECT_TRUE(v.Get("n")->IsNull());
  EXPECT_EQ(v.Get("missing"), nullptr);
  v.Del("s");
  // Deleting an absent column does nothing, so five entries less "s" leave four.
  v.Del("missing");
  EXPECT_FALSE(v.IsExist("s"));
  EXPECT_EQ(v.Size(), 4u);
}

}  // namespace
}  // namespace tillwork::db
