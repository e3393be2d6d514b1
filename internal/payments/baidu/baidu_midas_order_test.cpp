// Midas prices items in tenths of a yuan: an order at any other price is
// refused on the order road before it is stored.

#include <gtest/gtest.h>

#include "internal/handler/fixture_test.h"

namespace tillwork::payments::baidu {
namespace {

class MidasOrderTest : public handler::testsupport::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    if (HasFatalFailure()) return;
    db_.Exec("INSERT INTO mch_goods VALUES ('g605','m1','gems',605,1,'','')");
    db_.Exec(
        "INSERT INTO payment (id, payment, pay_type, remark, status) VALUES "
        "(2,'{\"appid\":\"1450000001\",\"appkey\":\"k-midas\"}','midas','',1),"
        "(3,'{\"appid\":\"1450000001\",\"appkey\":\"k-midas\"}','ysdk','',1)");
    db_.Exec("INSERT INTO apps_payment_relation (appid, paymentid) VALUES ('" + app_ + "',2),('" +
             app_ + "',3)");
  }
};

TEST_F(MidasOrderTest, OnlyWholeTenthsOfAYuanAreStored) {
  for (const std::string pay_type : {"midas", "ysdk"}) {
    SCOPED_TRACE(pay_type);
    const std::string refused = NewOrderNo();
    auto reply = Order(refused, pay_type, "g605");
    EXPECT_EQ(reply.status(), 200002);
    EXPECT_EQ(reply.msg(), "price 605 fen is not a whole number of tenths of a yuan");
    EXPECT_EQ(StatusOf(refused), -1);  // no row

    const std::string taken = NewOrderNo();
    reply = Order(taken, pay_type, "g600");
    EXPECT_EQ(reply.status(), 0) << reply.msg();
    EXPECT_EQ(StatusOf(taken), 0);
  }
}

}  // namespace
}  // namespace tillwork::payments::baidu
