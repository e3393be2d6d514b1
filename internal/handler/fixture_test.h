#pragma once

// A database, a Redis and a configuration of the test's own, with a channel
// adapter the test controls placed in the factory; order rows, and orders
// opened through the order method in process.

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>

#include "configs/configs.h"
#include "db/db.h"
#include "internal/dao/dao.h"
#include "internal/handler/order.h"
#include "internal/handler/times.h"
#include "internal/payments/factory.h"
#include "platform/mysql/pool.h"
#include "platform/redis/client.h"
#include "testing/env.h"

namespace tillwork::handler::testsupport {

// A channel whose answers the test sets.
class FakeChannel : public payments::Payment {
 public:
  std::function<base::Status(const payments::UnifiedOrder&, payments::UnifyOutcome&)> unify =
      [](const payments::UnifiedOrder&, payments::UnifyOutcome&) { return base::Status{}; };
  // The default succeeds but leaves the result empty; a test that posts callbacks puts its own
  // function here.
  std::function<base::Status(std::optional<payments::VerifyResult>&)> verify =
      [](std::optional<payments::VerifyResult>&) { return base::Status{}; };
  // The whole units the channel's peer takes (1: any fen).
  uint32_t unit = 1;
  // Atomic because the calls come from the serving side while the test reads the counts.
  std::atomic<int> unify_calls{0}, verify_calls{0};

  base::Status Carries(uint32_t price) const override {
    // With a unit of 100, a price of 600 is carried and 650 is refused; the default of 1 refuses
    // nothing.
    if (price % unit != 0) return base::Fail("price not carried");
    return {};
  }

  base::Result<std::string> OrderNo() override { return std::string(); }
  base::Result<payments::QueryOutcome> Query(std::string_view) override {
    return base::Fail("not asked");
  }
  base::Status Unify(const payments::UnifiedOrder& o, payments::UnifyOutcome& out) override {
    // Counted before the test's function runs, so a call that fails is counted too.
    ++unify_calls;
    return unify(o, out);
  }
  base::Status Verify(const payments::VerifyOrder&,
                      std::optional<payments::VerifyResult>& out) override {
    ++verify_calls;
    return verify(out);
  }
};

inline redis::Options RedisOptions(std::string addr, int db) {
  redis::Options o;
  o.addr = std::move(addr);
  o.db = db;
  return o;
}

inline std::string Month(base::TimePoint t = base::SystemClock().Now()) {
  // Takes year and month out of the eight-digit date: 20261205 gives "2612", the suffix of that
  // month's order table.
  return LocalDate8(t).substr(2, 4);
}

// Second 0 of the next quarter hour after t, local time.
inline base::TimePoint NextQuarter(base::TimePoint t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&s, &tm);
  tm.tm_sec = 0;
  tm.tm_min = (tm.tm_min / 15 + 1) * 15;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The macro and the path are joined into one literal at compile time, so the schema is found
    // by the source directory.
    std::ifstream schema(TILLWORK_SOURCE_DIR "/internal/dao/schema.sql");
    std::stringstream sql;
    sql << schema.rdbuf();
    db_.Exec(sql.str());
    const auto& s = testing::TestMysql();
    mysql::Options options;
    options.host = s.host;
    options.port = s.port;
    options.user = s.user;
    options.password = s.password;
    options.database = db_.Name();
    auto pool = mysql::Pool::Open(options);
    ASSERT_TRUE(pool) << pool.error().Text();
    db::Obj.store(std::make_shared<const db::Database>(db::Database{"", *pool}));
    configs::RedisClient.store(std::make_shared<redis::Client>(RedisOptions(redis_.Addr(), 8)));
    configs::confHost cfg;
    // Each section gets an object before configure runs, so an override can write through a
    // pointer such as cfg.Pay. configure must in turn come before setConfig, which takes the
    // finished configuration.
    cfg.Pay = std::make_shared<configs::payConfig>();
    cfg.Server = std::make_shared<zozuvud::Config>();
    cfg.DB = std::make_shared<configs::dbConfig>();
    cfg.Redis = std::make_shared<configs::redisConfig>();
    cfg.Logs = std::make_shared<configs::logConfig>();
    configure(cfg);
    configs::setConfig(cfg);

    app_ = testing::UniqueName("app");
    pay_type_ = "fakepay";
    channel_ = std::make_shared<FakeChannel>();
    // The constructor hands out the same object whatever configuration text it is given, so a test
    // can change the channel's answers and read its counts after the factory has built it.
    payments::SetConstructorForTest(pay_type_, [ch = channel_](std::string_view) { return ch; });
    // The row copies notify_url_ and notify_type_ as they are now; changing the members after
    // SetUp does not alter it.
    db_.Exec("INSERT INTO apps VALUES ('" + app_ + "','demo','" + notify_url_ + "',1,'k','','" +
             notify_type_ + "','m1')");
    db_.Exec("INSERT INTO mch_goods VALUES ('g600','m1','gems',600,1,'','')");
    db_.Exec("INSERT INTO payment (id, payment, pay_type, remark, status) VALUES (1,'{}','" +
             pay_type_ + "','',1)");
    db_.Exec("INSERT INTO apps_payment_relation (appid, paymentid) VALUES ('" + app_ + "',1)");
  }
  // Takes the test's constructor out of the factory, which outlives the fixture.
  void TearDown() override { payments::SetConstructorForTest(pay_type_, nullptr); }

  // Lets a test change the configuration before it is swapped in.
  virtual void configure(configs::confHost&) {}

  // What an order row holds besides its number.
  struct OrderRow {
    std::string pay_type{};  // the fixture's when empty
    uint32_t price = 600;
    int status = 0;
    std::string goods = "g600", goods_name = "gems", openid = "player1";
    std::string month{};  // that of the number when empty
  };
  void AddOrderRow(const std::string& order_no, OrderRow row) {
    if (row.pay_type.empty()) row.pay_type = pay_type_;
    if (row.month.empty()) row.month = order_no.substr(0, 4);
    const std::string price = std::to_string(row.price);
    db_.Exec("INSERT INTO order_" + row.month +
             " (orderid, platform_id, out_trade_no, attach, appid, pay_type, mchid, goodstag,"
             " price, goodsname, openid, isdebug, starttime, endtime, date, status, real_money)"
             " VALUES ('" +
             order_no + "','','" + order_no + "','','" + app_ + "','" + row.pay_type + "','m1','" +
             row.goods + "'," + price + ",'" + row.goods_name + "','" + row.openid +
             "',0,'','',''," + std::to_string(row.status) + "," + price + ")");
  }
  // An order row of the current month.
  void AddOrder(const std::string& order_no, int status, uint32_t price = 600) {
    AddOrderIn(order_no, status, price, Month());
  }
  // An order row in the table of the given month (that of its number by default).
  void AddOrderIn(const std::string& order_no, int status = 0, uint32_t price = 600,
                  std::string month = "") {
    AddOrderRow(order_no, {.price = price, .status = status, .month = std::move(month)});
  }
  // An unpaid order of the pay type in the month its number names.
  void AddPlatformOrder(const std::string& order_no, const std::string& pay_type,
                        uint32_t price = 600) {
    AddOrderRow(order_no, {.pay_type = pay_type, .price = price});
  }
  int64_t StatusOf(const std::string& order_no) {
    auto o = dao::GetOrder(order_no);
    return o ? o->Status : -1;
  }
  std::string NewOrderNo() { return Month() + testing::UniqueName("n"); }

  // Opens an order through the order method, in process.
  protocol::ReplyOrder Order(const std::string& order_no, const std::string& pay_type,
                             const std::string& goods) {
    protocol::UnifiedOrder r;
    r.set_tradeno(order_no);
    r.set_paytype(pay_type);
    r.set_goodstag(goods);
    r.set_mchid("m1");
    r.set_appid(app_);
    r.set_openid("player1");
    protocol::ReplyOrder reply;
    EXPECT_TRUE(TillDesk{}.Order(corvel::Context::Background(), r, &reply));
    return reply;
  }

  testing::TestDatabase db_;
  testing::RedisProcess redis_;
  std::string app_, pay_type_;
  // A test that sets no URL gets an address where no server is expected, so a notification would
  // fail.
  std::string notify_url_ = "http://127.0.0.1:1/none";
  // NotifyDeliver takes RPC for "1" only, so "0" means an HTTP POST.
  std::string notify_type_ = "0";
  std::shared_ptr<FakeChannel> channel_;
};

}  // namespace tillwork::handler::testsupport
