/*
 * Calls TillDesk::Order directly, not over RPC, and checks the reply, the returned status, the
 * stored row and how often the channel was asked. Tests steer the outcome by replacing the unify
 * function or the unit of channel_, which the base fixture provides. Two kinds of failure are kept
 * apart: a missing billing point or channel makes Call fail, while later failures let Call succeed
 * with the code in the reply. The daily-limit test adds payment rows and a Redis total to see the
 * pay type switched.
 */
#include "internal/handler/order.h"

#include "internal/handler/fixture_test.h"

namespace tillwork::handler {
namespace {

using testsupport::CoreTest;

class OrderTest : public CoreTest {
 protected:
  // A fresh order number on each call keeps the rows of different cases apart; the default goods
  // tag is the billing point priced at 600.
  protocol::UnifiedOrder Request(const std::string& goods = "g600") {
    protocol::UnifiedOrder r;
    r.set_tradeno(NewOrderNo());
    r.set_paytype(pay_type_);
    r.set_goodstag(goods);
    r.set_mchid("m1");
    r.set_appid(app_);
    r.set_openid("player1");
    return r;
  }
  base::Status Call(const protocol::UnifiedOrder& r, protocol::ReplyOrder& reply) {
    return TillDesk{}.Order(corvel::Context::Background(), r, &reply);
  }
};

TEST_F(OrderTest, MissingBillingPointRefusesWithoutARow) {
  auto r = Request("nogoods");
  protocol::ReplyOrder reply;
  auto st = Call(r, reply);
  ASSERT_FALSE(st);
  EXPECT_EQ(reply.status(), 200001);
  EXPECT_TRUE(reply.msg().starts_with("mch goods not found:")) << reply.msg();
  EXPECT_EQ(st.error().Text(), reply.msg());
  // -1 stands for no row: the refusal came before anything was stored.
  EXPECT_EQ(StatusOf(r.tradeno()), -1);
  EXPECT_EQ(channel_->unify_calls, 0);
}

TEST_F(OrderTest, SuccessStoresTheOrderAtTheBillingPointsPrice) {
  uint32_t charged = 0;
  channel_->unify = [&](const payments::UnifiedOrder& o, payments::UnifyOutcome&) {
    charged = o.OrderPrice;
    return base::Status{};
  };
  auto r = Request();
  protocol::ReplyOrder reply;
  ASSERT_TRUE(Call(r, reply));
  EXPECT_EQ(reply.status(), 0);
  EXPECT_EQ(reply.msg(), "ok");
  EXPECT_EQ(reply.orderno(), r.tradeno());
  EXPECT_EQ(reply.outtradeno(), r.tradeno());
  EXPECT_EQ(charged, 600u);
  EXPECT_TRUE(reply.ext().empty());
  auto row = dao::GetOrder(r.tradeno());
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Price, 600u);
  EXPECT_EQ(row->Status, 0);
  EXPECT_EQ(row->EndTime, "0000-01-01 00:00:00");
}

TEST_F(OrderTest, FailedUnifyKeepsTheRowAndTakesANumericErrcode) {
  struct Case {
    const char* errcode;
    int32_t want;
  } cases[] = {
      {"40001", 40001},  // a decimal errcode becomes the status
      {"busy", 200002},  // anything else keeps the failure code
  };
  for (const auto& c : cases) {
    channel_->unify = [&](const payments::UnifiedOrder&, payments::UnifyOutcome& out) {
      out.Ext = payments::UnifyExt{{"errcode", c.errcode}};
      out.Ext2 = payments::UnifyExt2{{"raw", "x"}};
      return base::Status(base::Fail("channel said no"));
    };
    auto r = Request();
    protocol::ReplyOrder reply;
    ASSERT_TRUE(Call(r, reply));
    EXPECT_EQ(reply.status(), c.want) << c.errcode;
    EXPECT_EQ(reply.msg(), "channel said no");
    EXPECT_EQ(reply.ext().at("errcode"), c.errcode);
    EXPECT_EQ(reply.ext2().at("raw"), "x");
    // A failed order returns no number, yet its row stays at status 0.
    EXPECT_TRUE(reply.orderno().empty());
    EXPECT_EQ(StatusOf(r.tradeno()), 0);
  }
}

TEST_F(OrderTest, MissingMonthTableFailsBeforeTheChannel) {
  // With the month's table gone the save fails, and the channel must not be asked for an order
  // that has no row.
  db_.Exec("DROP TABLE order_" + testsupport::Month());
  auto r = Request();
  protocol::ReplyOrder reply;
  ASSERT_TRUE(Call(r, reply));
  EXPECT_EQ(reply.status(), 200002);
  EXPECT_NE(reply.msg().find("doesn't exist"), std::string::npos) << reply.msg();
  EXPECT_EQ(channel_->unify_calls, 0);
}

TEST_F(OrderTest, APriceTheChannelCannotCarryIsRefusedBeforeItIsStored) {
  channel_->unit = 1000;  // the 600-fen billing point is not a whole unit
  auto r = Request();
  protocol::ReplyOrder reply;
  ASSERT_TRUE(Call(r, reply));
  EXPECT_EQ(reply.status(), 200002);
  EXPECT_EQ(reply.msg(), "price not carried");
  // The refusal comes from the check ahead of the save, so unlike a failed unify it leaves no row.
  EXPECT_EQ(StatusOf(r.tradeno()), -1);
  EXPECT_EQ(channel_->unify_calls, 0);
}

TEST_F(OrderTest, UnknownPayTypeHasNoInstance) {
  auto r = Request();
  r.set_paytype("nosuchpay");
  protocol::ReplyOrder reply;
  auto st = Call(r, reply);
  ASSERT_FALSE(st);
  EXPECT_EQ(reply.status(), 200002);
  EXPECT_TRUE(reply.msg().starts_with("app payment found error:")) << reply.msg();
}

// Turns the limit on and gives the app two more pay types: wechath5, which works through channel_,
// and bywechath5, which has a settings row but no channel. A switched order therefore fails at the
// channel lookup, and that failure is how the test recognises the switch.
class DailyLimitTest : public OrderTest {
 protected:
  void configure(configs::confHost& cfg) override {
    cfg.Pay->IsSwitch = true;
    cfg.Pay->RechargeLimit = 10000;
  }
  void SetUp() override {
    OrderTest::SetUp();
    // The limited pay type has a channel of its own for this app.
    payments::SetConstructorForTest("wechath5", [ch = channel_](std::string_view) { return ch; });
    db_.Exec(
        "INSERT INTO payment (id, payment, pay_type, remark, status) VALUES "
        "(2,'{}','wechath5','',1)");
    db_.Exec("INSERT INTO apps_payment_relation (appid, paymentid) VALUES ('" + app_ + "',2)");
    // A settings row for the substituted pay type: the factory has no channel for it.
    db_.Exec(
        "INSERT INTO payment (id, payment, pay_type, remark, status) VALUES "
        "(3,'{}','bywechath5','',1)");
    db_.Exec("INSERT INTO apps_payment_relation (appid, paymentid) VALUES ('" + app_ + "',3)");
  }
  void TearDown() override {
    // The registered constructor holds channel_ and would outlast the test, so it is taken out
    // again.
    payments::SetConstructorForTest("wechath5", nullptr);
    OrderTest::TearDown();
  }
};

TEST_F(DailyLimitTest, RefusesOnlyAtTheLimit) {
  redis::Client redis(testsupport::RedisOptions(redis_.Addr(), 8));
  std::string key = "m1_" + LocalDate8();
  // 600 + 9400 reaches the limit of 10000, and 600 + 9399 does not. "WeChatH5" passes even with a
  // total of 10000, since the limit check compares the text as sent while the channel lookup uses
  // lower case.
  struct Case {
    const char* pay_type;
    std::optional<int> total;  // the player's total today
    bool refused;
  } cases[] = {
      {"wechath5", 10000 - 600, true},    // price + total reach the limit
      {"wechath5", 10000 - 601, false},   // one fen below
      {"wechath5", std::nullopt, false},  // no total today
      {"WeChatH5", 10000, false},         // the limit matches the pay type exactly
  };
  for (const auto& c : cases) {
    (void)redis.Del({key});
    // The key is deleted before each case, so one without a total finds no hash and cannot inherit
    // the last one's.
    if (c.total) {
      ASSERT_TRUE(redis.HSet(key, "player1", std::to_string(*c.total)));
    }
    auto r = Request();
    r.set_paytype(c.pay_type);
    protocol::ReplyOrder reply;
    auto st = Call(r, reply);
    EXPECT_EQ(!st, c.refused) << c.pay_type;
    if (c.refused) {
      EXPECT_EQ(reply.status(), 200002);
      // This text comes from the failed lookup for bywechath5; the wechath5 channel would have
      // accepted the order.
      EXPECT_EQ(reply.msg(), "the payment has no instance");
    } else {
      EXPECT_EQ(reply.status(), 0) << reply.msg();
    }
  }
}

}  // namespace
}  // namespace tillwork::handler
