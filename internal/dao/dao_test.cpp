/*
 * Drives the data layer's calls against a MySQL test database and a Mongo test server and checks
 * returned rows, claims, change counts and error texts. The fixture loads the schema, adds two
 * month tables and one row per settings table, then publishes a connection pool through `db::Obj`
 * and a fixed clock through `SetClockForTest`; the functions under test take neither as an
 * argument, so both must be in place first. Order tests pick a table by the first four characters
 * of the number, and expiry of a delivery claim is reached by moving the clock instead of waiting.
 * The Mongo test stands apart from the fixture and publishes its own handle in
 * `configs::MongoUser`.
 */
#include "internal/dao/dao.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "configs/configs.h"
#include "db/db.h"
#include "platform/mongo/database.h"
#include "platform/mysql/pool.h"
#include "testing/clock.h"
#include "testing/env.h"
#include "testing/mongo/mongo_server.h"

namespace tillwork::dao {
namespace {

using ::testing::HasSubstr;

// The dao's clock, set to local times.
class FixedClock : public testing::ManualClock {
 public:
  // Hides the base class's `Set`, so a caller holding a time point has to write
  // `clock_.ManualClock::Set(t)`.
  void Set(int year, int month, int day, int hour, int minute, int second) {
    ManualClock::Set(testing::LocalTime(year, month, day, hour, minute, second));
  }
};

// Reads the whole file at once; a path that cannot be opened yields an empty text, not an error.
std::string ReadFile(const char* path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The first four characters of `id` decide which month table the order goes to, and the other
// values are the same for each order. Status stays at its default, 0 (created), and PlatformID
// stays empty, so a test can see whether a later write filled them.
Orders NewOrder(std::string id) {
  Orders o;
  o.OrderID = id;
  o.OutTradeNo = id;
  o.Attach = "att";
  o.AppID = "app1";
  o.PayType = "wechat";
  o.MchID = "m1";
  o.GoodsTag = "g1";
  o.Price = 600;
  o.GoodsName = "60 gems";
  o.OpenID = "player";
  o.IsDebug = 1;
  o.StartTime = "2021-03-15 12:00:00";
  // A value the fixed clock does not produce: an endtime that still reads like this shows that no
  // update touched the row.
  o.EndTime = "0000-01-01 00:00:00";
  o.Date = "2021-03-15";
  o.RealMoney = 600;
  return o;
}

// Each test gets a new fixture object, but `db::Obj` and the dao's clock are process-wide, so what
// SetUp stores there TearDown has to take out again.
class DaoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The schema goes first: the statements below copy `order_2612` and fill tables that must
    // already exist.
    db_.Exec(ReadFile(TW_DAO_SCHEMA));
    // March and February 2021 are the months the tests save orders in. Tests that need an absent
    // month table use numbers such as 2104, 2001 or 0000, so adding one of those here would break
    // them.
    db_.Exec(
        "CREATE TABLE order_2103 LIKE order_2612;\n"
        "CREATE TABLE order_2102 LIKE order_2612;\n"
        "INSERT INTO apps VALUES ('app1','Game','svc.Notify',1,'k3y','2021-01-01 00:00:00','1',"
        "'m1');\n"
        "INSERT INTO mch_goods VALUES ('g1','m1','60 gems',600,1,'2021-01-01 00:00:00',"
        "'2021-01-02 00:00:00');\n"
        "INSERT INTO appstore_goods (appstore_tag,price,mchid,create_time,update_time) VALUES "
        "('com.game.gems60',600,'m1','2021-01-01 00:00:00','2021-01-02 00:00:00');\n"
        "INSERT INTO payment (id,payment,pay_type,remark,status) VALUES "
        "(7,'{\"appid\":\"wx1\",\"key\":\"s3cret\"}','wechat','main',1);\n"
        "INSERT INTO apps_payment_relation VALUES ('app1',7);\n");
    // The pool is opened on this fixture's own database name, so the dao's statements see the rows
    // inserted above.
    const auto& server = testing::TestMysql();
    auto pool = mysql::Pool::Open({.host = server.host,
                                   .port = server.port,
                                   .user = server.user,
                                   .password = server.password,
                                   .database = db_.Name()});
    // A failure here skips the test body, yet TearDown still runs; it only resets globals and so
    // works after a half-finished SetUp.
    ASSERT_TRUE(pool.has_value()) << pool.error().Text();
    db::Obj.store(std::make_shared<const db::Database>(db::Database{"", *pool}));
    // Makes `order_2103` the current month's table and "2021-03-15 12:00:00" the endtime that the
    // tests expect from a write.
    clock_.Set(2021, 3, 15, 12, 0, 0);
    SetClockForTest(&clock_);
  }
  void TearDown() override {
    // The dao was given a pointer to `clock_`, which is destroyed after TearDown, so the system
    // clock has to be restored before that.
    SetClockForTest(nullptr);
    db::Obj.store(nullptr);
  }

  // A failed read is reported as a test failure and gives -1, which is no order status, so a
  // comparison by the caller fails as well.
  int64_t StatusOf(const std::string& id) {
    auto o = GetOrder(id);
    EXPECT_TRUE(o.has_value()) << o.error().Text();
    return o ? o->Status : -1;
  }
  // Writes by plain SQL to go round the dao's rules on which status may replace which; this is how
  // a test puts an order at 5 directly. `table` must be the one that `id` names, otherwise no row
  // matches.
  void SetStatus(const std::string& table, const std::string& id, int status) {
    db_.Exec("UPDATE " + table + " SET status=" + std::to_string(status) + " WHERE orderid='" + id +
             "'");
  }

  testing::TestDatabase db_;
  FixedClock clock_;
};

TEST_F(DaoTest, ReadsSettingsTables) {
  auto app = GetApps("app1");
  ASSERT_TRUE(app.has_value()) << app.error().Text();
  // `%v` prints the members in the order of `Fields()`, so one comparison covers all the columns
  // and would show two of them swapped.
  EXPECT_EQ(base::Sprintf("%v", *app), "{app1 Game svc.Notify 1 k3y 2021-01-01 00:00:00 1 m1}");

  auto goods = GetMchGoods("m1", "g1");
  ASSERT_TRUE(goods.has_value()) << goods.error().Text();
  EXPECT_EQ(goods->Price, 600);
  EXPECT_EQ(goods->UpdateTime, "2021-01-02 00:00:00");

  auto product = GetAppstoreGoods("m1", "com.game.gems60");
  ASSERT_TRUE(product.has_value()) << product.error().Text();
  EXPECT_EQ(product->ID, 0);
  EXPECT_EQ(product->Price, 600);

  auto pay = GetAppPayment("app1", "wechat");
  ASSERT_TRUE(pay.has_value()) << pay.error().Text();
  // The row is reached through `apps_payment_relation`, where the fixture ties app1 to payment row
  // 7.
  EXPECT_EQ(pay->ID, 7);
  EXPECT_EQ(pay->Payment, R"({"appid":"wx1","key":"s3cret"})");
  EXPECT_EQ(pay->Remark, "main");
  EXPECT_EQ(pay->Status, 1);

  // The rows apps use, read without their keys.
  auto linked = GetLinkedPayments();
  ASSERT_TRUE(linked.has_value()) << linked.error().Text();
  ASSERT_EQ(linked->size(), 1u);
  EXPECT_EQ((*linked)[0].PayType, "wechat");
  EXPECT_EQ((*linked)[0].ID, 7);
  // The same row 7 returned its JSON settings through GetAppPayment above, so the empty text here
  // shows that this query leaves them out.
  EXPECT_TRUE((*linked)[0].Payment.empty());
}

TEST_F(DaoTest, ReadFailuresNameWhatWasAskedFor) {
  // A relation row for another pay type only.
  db_.Exec("INSERT INTO apps VALUES ('app2','G2','',1,'','','','m1')");
  // `got` is computed while the array is built, and calling `error()` directly relies on each of
  // these reads failing. The product case asks for a tag that exists under m1 but not m2, which
  // proves that the merchant is part of the lookup. The app2 case has an app row but no relation
  // row, while the alipay case has a relation for another pay type.
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  } cases[] = {
      {"no app", GetApps("nope").error().Text(),
       "apps not found:no rows in result set, appid:nope"},
      {"no billing point", GetMchGoods("m1", "g9").error().Text(),
       "mch goods not found:no rows in result set, mchid:m1, g9"},
      {"no product", GetAppstoreGoods("m2", "com.game.gems60").error().Text(),
       "mch goods not found:no rows in result set, mchid:m2, com.game.gems60"},
      {"app without relation", GetAppPayment("app2", "wechat").error().Text(),
       "app payment found error:no rows in result set, appid:app2, wechat"},
      {"pay type not set up", GetAppPayment("app1", "alipay").error().Text(),
       "app payment found error:no rows in result set, appid:app1, alipay"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST_F(DaoTest, OrderLivesInTheTableItsNumberNames) {
  // Created in March 2021, but the number names February: it must be found again.
  Orders feb = NewOrder("2102150000012345");
  // Both orders share the same last twelve digits and differ only in 2102 against 2103, so the
  // prefix alone separates them.
  ASSERT_TRUE(SaveOrder(feb).has_value());
  ASSERT_TRUE(SaveOrder(NewOrder("2103150000012345")).has_value());

  auto got = GetOrder("2102150000012345");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // Comparing the printed forms checks that every field survives the trip through insert and
  // select.
  EXPECT_EQ(base::Sprintf("%v", *got), base::Sprintf("%v", feb));

  // Read from its own month's table whatever the current month is.
  clock_.Set(2021, 7, 1, 0, 0, 0);
  // With the clock in July, a lookup by current month would go to `order_2107`; the number still
  // leads to `order_2103`.
  EXPECT_TRUE(GetOrder("2103150000012345").has_value());
  // The number is well formed, so the statement is sent and the error carries MySQL's own text
  // about the absent table.
  EXPECT_EQ(GetOrder("2104000000000000").error().Text(), "order not found:Table '" + db_.Name() +
                                                             ".order_2104' doesn't exist, "
                                                             "orderid:2104000000000000");
}

// The order number is unique within its table, so a second insert fails and does not overwrite the
// first row. Only the start of MySQL's message is matched, without the key name that follows it.
TEST_F(DaoTest, SaveOrderRefusesADuplicateNumber) {
  ASSERT_TRUE(SaveOrder(NewOrder("2103000000000001")).has_value());
  auto again = SaveOrder(NewOrder("2103000000000001"));
  ASSERT_FALSE(again.has_value());
  EXPECT_THAT(again.error().Text(), HasSubstr("Duplicate entry '2103000000000001'"));
}

TEST_F(DaoTest, NumbersNotNamingAMonthAreRefusedBeforeAnyStatement) {
  const std::string numbers[] = {
      "21",          // too short
      "",            // empty
      "abcd0001",    // letters
      "21x3000001",  // a letter among the four
      "21 3000001",  // a blank
      // Four digits, then text: the rest is only ever a bound value.
      "0000` WHERE 1=1; DROP TABLE apps; -- ",
      "x`; DROP TABLE apps; --",
  };
  for (const std::string& n : numbers) {
    // Repeats the dao's own rule for a number: at least four characters, the first four of them
    // digits. The size test must come first, because `begin() + 4` would run past the end of "21"
    // or the empty number.
    bool digits = n.size() >= 4 && std::all_of(n.begin(), n.begin() + 4, ::isdigit);
    auto order = GetOrder(n);
    auto update = UpdateOrderByStatus(n, "T", StatusPaid);
    auto success = UpdateOrderSuccess(n);
    Orders o = NewOrder(n);
    // All four calls that take an order number are made before the cases split, so the read and
    // the three writes meet the same input.
    auto save = SaveOrder(o);
    if (digits) {
      // Four digits name a month table (absent here): the statement ran, safely,
      // and failed as the database's own failure.
      EXPECT_THAT(order.error().Text(), HasSubstr("doesn't exist")) << n;
      EXPECT_TRUE(IsDatabaseFailure(order.error())) << n;
      // "0000` WHERE ..." passes the digit rule and names `order_0000`, so its error is MySQL's
      // and not the refusal text expected below.
      continue;
    }
    std::string want = "orderID err:" + n;
    EXPECT_EQ(order.error().Text(), want);
    EXPECT_FALSE(IsDatabaseFailure(order.error())) << n;
    EXPECT_EQ(update.error().Text(), want);
    EXPECT_EQ(success.error().Text(), want);
    EXPECT_EQ(save.error().Text(), want);
  }
  // The `apps` table still answers, so the DROP TABLE text inside two of the numbers was not
  // executed.
  EXPECT_TRUE(GetApps("app1").has_value());
}

// Here the table exists and only the row is absent. An absent table, as in the test above, counts
// as a database failure instead; callers rely on that difference to tell an unknown order from an
// outage.
TEST_F(DaoTest, AbsentOrderIsNoDatabaseFailure) {
  auto order = GetOrder("2103000000000099");
  ASSERT_FALSE(order.has_value());
  EXPECT_EQ(order.error().Text(),
            "order not found:no rows in result set, orderid:2103000000000099");
  EXPECT_FALSE(IsDatabaseFailure(order.error()));
}

TEST_F(DaoTest, FindsByTransactionOnlyInTheCurrentMonth) {
  ASSERT_TRUE(SaveOrder(NewOrder("2103000000000001")).has_value());
  ASSERT_TRUE(SaveOrder(NewOrder("2102000000000001")).has_value());
  // Updates go by the number's own table, so the February order is paid as well although the clock
  // stands in March.
  ASSERT_EQ(UpdateOrderByStatus("2103000000000001", "T-MAR", StatusPaid).value(), 1);
  ASSERT_EQ(UpdateOrderByStatus("2102000000000001", "T-FEB", StatusPaid).value(), 1);

  auto got = GetOrderByTranscation("T-MAR");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->OrderID, "2103000000000001");
  EXPECT_EQ(got->Status, StatusPaid);
  // The transaction is stored in `order_2102`, but the search covers `order_2103` alone and so
  // ends without a row.
  EXPECT_EQ(GetOrderByTranscation("T-FEB").error().Text(),
            "order not found:no rows in result set, transcation:T-FEB");

  // Just after midnight at the month's end the March table is no longer searched.
  clock_.Set(2021, 4, 1, 0, 0, 1);
  // One second into April the search moves to `order_2104`, which the fixture does not create; the
  // table name in the error shows where it looked.
  EXPECT_THAT(GetOrderByTranscation("T-MAR").error().Text(), HasSubstr("order_2104"));
}

// Each case saves a new order at `from`, asks for `to`, and expects one changed row or none. When
// the move is refused the call still succeeds with a count of 0, so callers must look at the count
// and not just at the result.
TEST_F(DaoTest, StatusWritesReplaceOnlyTheStatusesTheyMay) {
  struct Case {
    int from;
    int to;
    int64_t changed;
  } cases[] = {
      // A failed verification never undoes a payment or anything after it.
      {0, 1, 1},
      {1, 1, 1},  // new endtime
      {2, 1, 0},
      {3, 1, 0},
      {4, 1, 0},
      {5, 1, 0},
      // Paid: anything but delivered; 2 over 2 is a paid order whose delivery
      // never started (only the delivery claim's holder writes it).
      {0, 2, 1},
      {1, 2, 1},
      {2, 2, 1},
      {3, 2, 1},
      {4, 2, 1},
      {5, 2, 0},
      // Notification outcomes: anything but delivered.
      {2, 3, 1},
      {2, 4, 1},
      {0, 3, 1},
      {5, 3, 0},
      {5, 4, 0},
      // A differing amount: only over an order not yet paid.
      {0, 6, 1},
      {1, 6, 1},
      {6, 6, 1},
      {2, 6, 0},
      {3, 6, 0},
      {5, 6, 0},
      // A verification failure does not hide it; the right amount pays it.
      {6, 1, 0},
      {6, 2, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Pads the counter to twelve digits, so case 1 becomes 2103000000000001. Each case has its own
    // row and cannot inherit a status from the one before.
    std::string id = base::Sprintf("2103%012d", ++n);
    Orders o = NewOrder(id);
    o.Status = c.from;
    ASSERT_TRUE(SaveOrder(o).has_value());
    // The count is of rows whose values changed. Cases such as 2 to 2 still count 1 because the
    // transaction id and endtime differ from what was saved.
    auto changed = UpdateOrderByStatus(id, "T" + id, c.to);
    ASSERT_TRUE(changed.has_value()) << changed.error().Text();
    EXPECT_EQ(*changed, c.changed) << c.from << " -> " << c.to;
    auto after = GetOrder(id).value();
    EXPECT_EQ(after.Status, c.changed ? c.to : c.from) << c.from << " -> " << c.to;
    if (c.changed) {
      EXPECT_EQ(after.PlatformID, "T" + id);
      EXPECT_EQ(after.EndTime, "2021-03-15 12:00:00");
    } else {
      // A refused move must leave the whole row alone, so the placeholder endtime from NewOrder is
      // still there.
      EXPECT_EQ(after.EndTime, "0000-01-01 00:00:00");
    }
  }
}

// Eight threads send the same payment at once and exactly one may get the delivery. The clock
// stands still, so the 20-second claim cannot lapse during a round and hand out a second one.
TEST_F(DaoTest, ConcurrentClaimsOfOnePaymentGiveOneHolder) {
  for (int round = 0; round < 5; ++round) {
    std::string id = base::Sprintf("21030000000001%02d", round);
    ASSERT_TRUE(SaveOrder(NewOrder(id)).has_value());
    constexpr int kCallbacks = 8;
    // The threads only count, and the checks run after the join. An answer other than Claimed or
    // Held raises none of the counters and shows up as `held` falling short of 7.
    std::atomic<int> claimed{0}, held{0}, failed{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < kCallbacks; ++k) {
      threads.emplace_back([&] {
        auto r = MarkPaid(id, "wechat", "T" + id, std::chrono::seconds(20));
        if (!r) {
          ++failed;
        } else if (r->Claim == PaidClaim::Claimed) {
          ++claimed;
        } else if (r->Claim == PaidClaim::Held) {
          ++held;
        }
      });
    }
    // The lambdas capture `id` and the counters by reference, so all threads must end before the
    // checks and before the round's variables go away.
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(claimed.load(), 1) << "round " << round;
    EXPECT_EQ(held.load(), kCallbacks - 1) << "round " << round;
  }
}

TEST_F(DaoTest, DeliveryClaimOfAPaidOrderAndItsDeliveredMark) {
  using std::chrono::seconds;
  const std::string id = "2103000000000201";
  ASSERT_TRUE(SaveOrder(NewOrder(id)).has_value());
  // A failed ASSERT in here leaves only the lambda, so the later steps of the test still run.
  auto claim = [&](PaidClaim want, const char* what) {
    auto got = ClaimDelivery(id, "wechat", "", seconds(20));
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->Claim, want) << what;
  };
  // Taken at 12:00:00 for 20 seconds, so this claim runs until 12:00:20.
  ASSERT_EQ(MarkPaid(id, "wechat", "T-201", seconds(20)).value().Claim, PaidClaim::Claimed);
  claim(PaidClaim::Held, "the callback's claim runs");
  // Moves to 12:00:21, just past the first claim; the next one then runs until 12:00:41.
  clock_.Advance(seconds(21));
  claim(PaidClaim::Claimed, "lapsed: taken whatever transaction paid the order");
  claim(PaidClaim::Held, "now this one's");

  ASSERT_TRUE(MarkDelivered(id).has_value());
  // An hour is far beyond the 20-second lease, so only the delivered mark can still block a claim
  // here.
  clock_.Advance(seconds(3600));
  claim(PaidClaim::Delivered, "the delivered mark never lapses");
  EXPECT_EQ(MarkPaid(id, "wechat", "T-201", seconds(20)).value().Claim, PaidClaim::Delivered);
  // The last claim lapsed long ago on this clock, so once the mark is gone the next request gets
  // the delivery at once.
  ASSERT_TRUE(ClearDelivered(id).has_value());
  claim(PaidClaim::Claimed, "cleared");

  // An order paid before the marks existed gets one; its transaction is then taken.
  const std::string old = "2103000000000202";
  ASSERT_TRUE(SaveOrder(NewOrder(old)).has_value());
  auto first = ClaimDelivery(old, "wechat", "T-202", seconds(20));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Claim, PaidClaim::Claimed);
  // Order ...203 was not saved; the answer comes from the paid marks alone, where T-202 already
  // belongs to the older order.
  auto reuse = MarkPaid("2103000000000203", "wechat", "T-202", seconds(20));
  ASSERT_TRUE(reuse.has_value());
  EXPECT_EQ(reuse->Claim, PaidClaim::TransactionUsed);
  EXPECT_EQ(reuse->OrderID, old);
}

TEST_F(DaoTest, TablesCheckNamesTheMissingPaidMarks) {
  ASSERT_TRUE(CheckTables().has_value());
  db_.Exec("RENAME TABLE order_paid TO order_paid_away");
  auto st = CheckTables();
  // The table is put back before the result is checked, because a failing ASSERT would leave the
  // test with the table still renamed.
  db_.Exec("RENAME TABLE order_paid_away TO order_paid");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "missing table order_paid: apply internal/dao/schema.sql");
}

TEST_F(DaoTest, OneTransactionPaysOneOrder) {
  using std::chrono::seconds;
  // Each step runs in order on one shared table; a step names the claim it
  // expects and, for a used transaction, the order that transaction paid.
  struct Step {
    // The orders in these steps are not saved in any month table: a claim depends on the paid
    // marks, and an absent order row does not make MarkPaid fail. Steps without a transaction id
    // do not collide with each other, since MySQL's unique keys accept any number of NULLs.
    const char* what;
    std::string order, pay_type, tx;
    int advance;  // seconds the clock moves before the step
    PaidClaim claim;
    std::string paid_order;
  } steps[] = {
      {"first paid callback", "2103000000000010", "wechat", "TX1", 0, PaidClaim::Claimed, ""},
      {"its duplicate while the claim runs", "2103000000000010", "wechat", "TX1", 5,
       PaidClaim::Held, ""},
      {"the transaction for another order", "2103000000000011", "wechat", "TX1", 0,
       PaidClaim::TransactionUsed, "2103000000000010"},
      {"... of another month", "2102000000000011", "wechat", "TX1", 0, PaidClaim::TransactionUsed,
       "2103000000000010"},
      {"the same id at another pay type is another transaction", "2103000000000012", "alipay",
       "TX1", 0, PaidClaim::Claimed, ""},
      {"the paid order under another transaction", "2103000000000010", "wechat", "TX2", 0,
       PaidClaim::PaidOtherwise, ""},
      {"the duplicate once the claim has lapsed", "2103000000000010", "wechat", "TX1", 16,
       PaidClaim::Claimed, ""},
      {"no transaction id: one order", "2103000000000013", "wechat", "", 0, PaidClaim::Claimed, ""},
      {"no transaction id: another order", "2103000000000014", "wechat", "", 0, PaidClaim::Claimed,
       ""},
      {"no transaction id: the duplicate", "2103000000000014", "wechat", "", 0, PaidClaim::Held,
       ""},
  };
  base::TimePoint t = clock_.Now();
  for (const auto& s : steps) {
    // The moves add up. The first claim is taken at 12:00:00 and ends at 12:00:20; the duplicate
    // comes at 12:00:05 and is Held, and the one 16 seconds later, at 12:00:21, is Claimed.
    t += seconds(s.advance);
    clock_.ManualClock::Set(t);
    auto r = MarkPaid(s.order, s.pay_type, s.tx, seconds(20));
    ASSERT_TRUE(r.has_value()) << s.what << ": " << r.error().Text();
    EXPECT_EQ(r->Claim, s.claim) << s.what;
    if (s.claim == PaidClaim::TransactionUsed) {
      EXPECT_EQ(r->OrderID, s.paid_order) << s.what;
    }
  }
}

TEST_F(DaoTest, PaidMarkStoresTheClaimAndTheStatusTogetherOrNeither) {
  using std::chrono::seconds;
  ASSERT_TRUE(SaveOrder(NewOrder("2103000000000030")).has_value());
  auto paid = MarkPaid("2103000000000030", "wechat", "TX30", seconds(20));
  ASSERT_TRUE(paid.has_value()) << paid.error().Text();
  EXPECT_EQ(paid->Claim, PaidClaim::Claimed);
  // The order row went from status 0 to 2 in the same call that took the claim.
  EXPECT_EQ(paid->Changed, 1);
  auto o = GetOrder("2103000000000030").value();
  EXPECT_EQ(o.Status, StatusPaid);
  EXPECT_EQ(o.PlatformID, "TX30");
  EXPECT_EQ(o.EndTime, "2021-03-15 12:00:00");
  // The claim runs: a second send changes nothing.
  auto again = MarkPaid("2103000000000030", "wechat", "TX30", seconds(20));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Claim, PaidClaim::Held);
  // A delivered order keeps its status; the lapsed claim is renewed.
  SetStatus("order_2103", "2103000000000030", StatusDelivered);
  // One minute later the claim that ended at 12:00:20 has lapsed.
  clock_.Set(2021, 3, 15, 12, 1, 0);
  auto delivered = MarkPaid("2103000000000030", "wechat", "TX30", seconds(20));
  ASSERT_TRUE(delivered.has_value());
  EXPECT_EQ(delivered->Claim, PaidClaim::Claimed);
  // The claim and the status are answered separately: a caller can hold the claim while no order
  // row changed, because 5 is not replaced by 2.
  EXPECT_EQ(delivered->Changed, 0);
  EXPECT_EQ(StatusOf("2103000000000030"), StatusDelivered);

  // No table for the order's month: the paid mark fails and takes no claim,
  // so the transaction stays free for the order it belongs to.
  auto missing = MarkPaid("2001000000000001", "wechat", "TX01", seconds(20));
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Text().find("order_2001"), std::string::npos);
  ASSERT_TRUE(SaveOrder(NewOrder("2103000000000031")).has_value());
  // Had the failed call left its row behind, TX01 would now be reported as TransactionUsed for the
  // order of January 2020.
  auto other = MarkPaid("2103000000000031", "wechat", "TX01", seconds(20));
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->Claim, PaidClaim::Claimed);
  EXPECT_EQ(other->Changed, 1);
}

TEST_F(DaoTest, DeliveryMarkRewritesEndTimeOnly) {
  ASSERT_TRUE(SaveOrder(NewOrder("2103000000000001")).has_value());
  // Starting from 5 leaves endtime as the only column UpdateOrderSuccess can still change.
  SetStatus("order_2103", "2103000000000001", StatusDelivered);

  // Already delivered: endtime is still rewritten, so the count is 1 when the
  // time differs and 0 within the same second.
  EXPECT_EQ(UpdateOrderSuccess("2103000000000001").value(), 1);
  // The clock has not moved, so the same endtime is written again, and MySQL counts a row as
  // changed only when a value differs.
  EXPECT_EQ(UpdateOrderSuccess("2103000000000001").value(), 0);
  clock_.Set(2021, 3, 15, 12, 0, 1);
  EXPECT_EQ(UpdateOrderSuccess("2103000000000001").value(), 1);
  auto o = GetOrder("2103000000000001").value();
  EXPECT_EQ(o.Status, StatusDelivered);
  EXPECT_EQ(o.EndTime, "2021-03-15 12:00:01");

  // The other writers leave a delivered order alone.
  EXPECT_EQ(UpdateOrderByStatus("2103000000000001", "T", StatusNotifyFailed).value(), 0);
}

// The number passes the digit rule, so the failure comes from MySQL, and UpdateOrderByStatus
// returns its text without the "order not found" wrapping that GetOrder adds.
TEST_F(DaoTest, UpdateOfAMissingTableIsAnError) {
  auto r = UpdateOrderByStatus("2001000000000001", "T", StatusPaid);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "Table '" + db_.Name() + ".order_2001' doesn't exist");
}

// The document's `_id` is the text "1001", so the number 1001 finds it only because the id is
// turned into text before the query.
TEST(DaoMongoTest, UserFieldByNumberOrTextId) {
  testing::MongoServer server({.user = "reader", .password = "pw", .auth_database = "players"});
  server.Insert("players", "user_redis", R"({"_id": "1001", "lh_token": "tok", "level": 3})");
  auto handle = mongo::Database::Dial({.Addrs = {server.Addr()},
                                       .Database = "players",
                                       .User = "reader",
                                       .Password = "pw",
                                       .PoolLimit = 2,
                                       .Timeout = std::chrono::seconds(5)});
  ASSERT_TRUE(handle.has_value()) << handle.error().Text();
  // The field reader takes its connection from this process-wide handle, so the handle must be
  // stored before the first lookup.
  configs::MongoUser.store(*handle);

  EXPECT_EQ(GetMongoUserField(1001, "lh_token"), "tok");
  EXPECT_EQ(GetMongoUserField(std::string("1001"), "lh_token"), "tok");
  EXPECT_EQ(GetMongoUserField(int64_t{1001}, "lh_openid"), "");  // field absent
  EXPECT_EQ(GetMongoUserField(1002, "lh_token"), "");            // document absent
  // The query asks for the one field and not the whole player document. The command inspected is
  // that of the last lookup, for user 1002.
  EXPECT_THAT(server.LastCommand("find"), HasSubstr(R"("projection" : { "lh_token" : 1 })"));
  // Takes the handle out before the local server goes away, and sets up the last check: without a
  // handle the reader returns the empty text.
  configs::MongoUser.store(nullptr);
  EXPECT_EQ(GetMongoUserField(1001, "lh_token"), "");  // no handle
}

}  // namespace
}  // namespace tillwork::dao
