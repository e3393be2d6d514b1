// Brovin charges totalFee in tenths of a yuan and pays the fen of attach: an
// order with fen is refused on the order road before it is stored, and the
// platform is never asked.

#include <gtest/gtest.h>

#include "internal/handler/fixture_test.h"
#include "internal/payments/brovin/brovin_test_env.h"
#include "testing/brovin/platform_server.h"

namespace tillwork::payments::brovin {
namespace {

class BrovinOrderTest : public handler::testsupport::CoreTest {
 protected:
  void configure(configs::confHost& cfg) override { cfg.Pay->NotifyDomain = test::kNotifyDomain; }

  void SetUp() override {
    CoreTest::SetUp();
    if (HasFatalFailure()) return;
    server_.CheckSignature("X-ZN-AppId", std::string(test::kBrovinSecret));
    server_.SetReply(200, R"({"code":0,"msg":"ok","data":{"orderId":"BV900001"}})");
    db_.Exec("INSERT INTO mch_goods VALUES ('g605','m1','gems',605,1,'','')");
    db_.Exec("INSERT INTO payment (id, payment, pay_type, remark, status) VALUES (2,'{\"url\":\"" +
             server_.BaseUrl() + "\",\"url_path\":\"/api/v1/order\",\"app_id\":\"bv-app-1\"," +
             "\"secret\":\"" + std::string(test::kBrovinSecret) + "\"}','brovin','',1)");
    db_.Exec("INSERT INTO apps_payment_relation (appid, paymentid) VALUES ('" + app_ + "',2)");
  }

  testing::CardPlatformServer server_;
};

TEST_F(BrovinOrderTest, APriceWithFenIsRefusedBeforeItIsStored) {
  const std::string refused = NewOrderNo();
  auto reply = Order(refused, "brovin", "g605");
  EXPECT_EQ(reply.status(), 200002);
  EXPECT_EQ(reply.msg(), "price 605 fen is not a whole number of tenths of a yuan");
  EXPECT_EQ(StatusOf(refused), -1);  // no row
  EXPECT_TRUE(server_.Requests().empty());

  const std::string taken = NewOrderNo();
  reply = Order(taken, "brovin", "g600");
  EXPECT_EQ(reply.status(), 0) << reply.msg();
  EXPECT_EQ(StatusOf(taken), 0);
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].body.find(R"("totalFee":60,)"), std::string::npos) << requests[0].body;
  EXPECT_NE(requests[0].body.find(R"("attach":"600",)"), std::string::npos) << requests[0].body;
}

}  // namespace
}  // namespace tillwork::payments::brovin
