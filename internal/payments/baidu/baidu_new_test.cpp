/*
 * Runs the new Baidu channel's callback check against a real MySQL database, because the check
 * compares the paid amount with a stored order. The fixture creates the schema, publishes a
 * connection pool through the global db::Obj and saves two orders before each test. The main test
 * posts signed form files and compares the whole result, including the exact JSON answer, with the
 * expected one. The others cover a form sent in the address instead of the body, and the calls
 * that do nothing on this channel.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "db/db.h"
#include "internal/dao/dao.h"
#include "internal/payments/baidu/baidu.h"
#include "internal/payments/baidu/baidu_test_env.h"
#include "platform/mysql/pool.h"
#include "testing/env.h"

namespace tillwork::payments::baidu {
namespace {

using test::Fixture;

// The secret must be the one the fixtures were signed with, or the paid cases would end in "Sign
// err".
const std::string kSettings = R"({"app_id":"1001","app_key":"k1001","secret_key":")" +
                              std::string(test::kNewBaiduSecret) + R"("})";

dao::Orders StoredOrder(std::string id, uint32_t price) {
  dao::Orders o;
  // OrderID and OutTradeNo get the same id, and Price and RealMoney the same amount in fen.
  o.OrderID = id;
  o.OutTradeNo = id;
  o.AppID = "app1";
  o.PayType = "newbaidu";
  o.MchID = "m1";
  o.GoodsTag = "g1";
  o.Price = price;
  o.GoodsName = "gems";
  o.OpenID = "player";
  o.StartTime = "2026-12-21 10:00:00";
  o.EndTime = "0000-01-01 00:00:00";
  o.Date = "2026-12-21";
  o.RealMoney = price;
  return o;
}

// Orders of 29 and 600 fen in a database of the test's own.
class NewBaiduPayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ifstream in(BAIDU_SCHEMA);
    std::stringstream schema;
    schema << in.rdbuf();
    db_.Exec(schema.str());
    const auto& server = testing::TestMysql();
    auto pool = mysql::Pool::Open({.host = server.host,
                                   .port = server.port,
                                   .user = server.user,
                                   .password = server.password,
                                   .database = db_.Name()});
    // A fatal failure here makes gtest skip the test body, and it stops *pool below from being
    // read without a value.
    ASSERT_TRUE(pool.has_value()) << pool.error().Text();
    // SaveOrder and GetOrder take no connection argument, so the pool has to be published before
    // the orders are saved.
    db::Obj.store(std::make_shared<const db::Database>(db::Database{"", *pool}));
    ASSERT_TRUE(dao::SaveOrder(StoredOrder("2612211234567029", 29)));
    ASSERT_TRUE(dao::SaveOrder(StoredOrder("2612211234567600", 600)));
  }
  // Runs before db_ is destroyed, so the global no longer points to this test's pool by then.
  void TearDown() override { db::Obj.store(nullptr); }

  testing::TestDatabase db_;
};

TEST_F(NewBaiduPayTest, Verify) {
  struct Case {
    std::string_view name;
    std::string_view fixture;  // .form posted, .answer expected
    std::string_view error;    // empty: paid
    std::string_view order = {};
    std::string_view amount = {};
  } cases[] = {
      // 0.29 yuan is 29 fen, not 28.
      {"0.29 yuan", "new_029", "", "2612211234567029", "29"},
      {"6.00 yuan", "new_600", "", "2612211234567600", "600"},
      {"one fen too much", "new_601", "money check err"},
      // The status is looked at before the signature.
      {"status 2", "new_status_2", "order status not 1"},
      {"bad signature", "new_bad_sign", "Sign err"},
      {"unknown order", "new_not_found", "Order not find"},
      // An app id that is no number is signed and answered as 0.
      {"app id not a number", "new_appid_text", "", "2612211234567600", "600"},
      // Undecodable content has no status.
      {"content not Base64", "new_not_base64", "order status not 1"},
      {"content not JSON", "new_not_json", "order status not 1"},
  };
  PaymentPtr channel = newNewBaidu(kSettings);
  ASSERT_TRUE(channel);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Context ctx(test::FormCallback("newbaidu", Fixture(std::string(c.fixture) + ".form")));
    std::optional<VerifyResult> out;
    auto st = channel->Verify(VerifyOrder{&ctx}, out);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.error);
    }
    // An answer is expected for refusals too, not just for paid orders.
    ASSERT_TRUE(out);
    VerifyResult want{{"response_text", Fixture(std::string(c.fixture) + ".answer")},
                      {"content_type", "application/json; charset=utf-8"}};
    if (c.error.empty()) {
      want["order_id"] = c.order;
      want["transaction_id"] = "NB" + std::string(c.order);
      want["amount"] = c.amount;
    }
    // Comparing the whole map also proves that a refused callback carries no order_id,
    // transaction_id or amount.
    EXPECT_EQ(*out, want);
  }
}

TEST_F(NewBaiduPayTest, ReadsOnlyThePostedForm) {
  PaymentPtr channel = newNewBaidu(kSettings);
  ASSERT_TRUE(channel);
  // The good form sent in the query string: no content, so no status.
  http::Context ctx(test::QueryCallback("newbaidu", Fixture("new_600.form")));
  std::optional<VerifyResult> out;
  // All fields read from the body are empty here, so OrderStatus keeps its default 0 and Verify
  // stops there, before looking at the signature.
  auto st = channel->Verify(VerifyOrder{&ctx}, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "order status not 1");
}

TEST_F(NewBaiduPayTest, NothingToUnifyNorQuery) {
  PaymentPtr channel = newNewBaidu(kSettings);
  ASSERT_TRUE(channel);
  UnifyOutcome out;
  // Unify must report success for an empty order and leave both extras unset.
  EXPECT_TRUE(channel->Unify(UnifiedOrder{}, out));
  EXPECT_FALSE(out.Ext);
  EXPECT_FALSE(out.Ext2);
  auto q = channel->Query("2612211234567600");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Text(), "Unrealized");
}

}  // namespace
}  // namespace tillwork::payments::baidu
