// App Store callbacks through the service's callback route: the receipt
// verified at the stand-in, the order marked and the game server told.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "configs/deploy.h"
#include "internal/handler/served_test.h"
#include "testing/appstore/appstore_server.h"

namespace tillwork::payments::appstore {
namespace {

using testing::AppStoreServer;

// A repeated report of a used receipt gets this same text, so the body alone does not show that an
// order was paid; the tests read its status as well.
constexpr std::string_view kPaid = R"({"code":0,"info":"success"})";

class AppStoreEndToEnd : public handler::testsupport::RoutedCoreTest {
 protected:
  void SetUp() override {
    httpclient::SetDefaultCaFile(testing::TestCertificates::Get().CaFile());
    ::setenv("TILLWORK_APPSTORE_VERIFY_URL", apple_.VerifyUrl().c_str(), 1);
    ::setenv("TILLWORK_APPSTORE_SANDBOX_URL", apple_.SandboxUrl().c_str(), 1);
    ASSERT_TRUE(configs::LoadDeploySettings());
    CoreTest::SetUp();
    if (HasFatalFailure()) return;
    db_.Exec(
        "INSERT INTO payment (id, payment, pay_type, remark, status) VALUES (3,"
        "'{\"bundle_id\":\"" +
        std::string(AppStoreServer::kBundle) +
        "\"}','appstore','',1);\n"
        "INSERT INTO apps_payment_relation (appid, paymentid) VALUES ('" +
        app_ +
        "',3);\n"
        "INSERT INTO appstore_goods (appstore_tag,price,mchid) VALUES "
        "('com.game.gems300',3000,'m1');\n"
        "CREATE TABLE IF NOT EXISTS order_2701 LIKE order_2612");
    ServeRoutes();
  }

  // An unpaid App Store order of 30 yuan in the month its number names.
  void AddAppStoreOrder(const std::string& order_no) {
    AddOrderRow(order_no, {.pay_type = "appstore", .price = 3000, .goods = "g3000"});
  }

  httpclient::Response Report(const std::string& order_no, const std::string& receipt) {
    return Send({.method = "POST",
                 .url = CallbackPath("appstore"),
                 .headers = {{"orderid", order_no}, {"receipt", receipt}}});
  }

  AppStoreServer apple_;
};

TEST_F(AppStoreEndToEnd, ReceiptOfDecemberPaysNoJanuaryOrder) {
  const std::string december = "2612" + testing::UniqueName("n");
  const std::string january = "2701" + testing::UniqueName("n");
  AddAppStoreOrder(december);
  AddAppStoreOrder(january);
  const std::string receipt =
      apple_.Issue(AppStoreServer::kBundle, "com.game.gems300", "8000000001");

  auto first = Report(december, receipt);
  EXPECT_EQ(first.body, kPaid);
  EXPECT_EQ(StatusOf(december), 5);
  ASSERT_EQ(game_.Bodies().size(), 1u);

  // The same receipt for the January order: answered as the client expects,
  // but the order stays unpaid and nobody is told.
  auto second = Report(january, receipt);
  EXPECT_EQ(second.body, kPaid);
  EXPECT_EQ(StatusOf(january), 0);
  auto order = dao::GetOrder(january);
  ASSERT_TRUE(order);
  EXPECT_EQ(order->PlatformID, "");
  EXPECT_EQ(game_.Bodies().size(), 1u);
}

TEST_F(AppStoreEndToEnd, OneReceiptSentTwiceAtOncePaysOneOrder) {
  const std::string a = "2612" + testing::UniqueName("n");
  const std::string b = "2612" + testing::UniqueName("n");
  AddAppStoreOrder(a);
  AddAppStoreOrder(b);
  const std::string receipt =
      apple_.Issue(AppStoreServer::kBundle, "com.game.gems300", "8000000003");
  // Both verifications are answered together, so both callbacks pass the
  // channel's own look-up before either order is marked.
  apple_.HoldUntil(2);
  // Report waits for its answer, so the second callback needs its own thread for two verifications
  // to be open at once.
  std::thread other([&] { Report(b, receipt); });
  Report(a, receipt);
  other.join();
  const int64_t sa = StatusOf(a), sb = StatusOf(b);
  // Which callback marks its order first is left open; what must hold is one order at 5 and the
  // other still at 0.
  EXPECT_TRUE((sa == 5 && sb == 0) || (sa == 0 && sb == 5)) << sa << " " << sb;
  EXPECT_EQ(game_.Bodies().size(), 1u);
}

TEST_F(AppStoreEndToEnd, ReceiptOfAnotherAppPaysNothing) {
  const std::string order_no = "2612" + testing::UniqueName("n");
  AddAppStoreOrder(order_no);
  // The order exists and the product is in the goods table, so the bundle is what gets this
  // receipt refused.
  auto rsp = Report(order_no,
                    apple_.Issue(AppStoreServer::kOtherBundle, "com.game.gems300", "8000000002"));
  EXPECT_EQ(rsp.body, R"({"code":-600,"info":"支付凭证验证不通过！"})");
  EXPECT_EQ(StatusOf(order_no), 0);
  EXPECT_TRUE(game_.Bodies().empty());
}

}  // namespace
}  // namespace tillwork::payments::appstore
