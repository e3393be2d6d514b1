// KaYou, LaiYouXi and XiMi callbacks through the service's callback route: the
// notice checked by its channel, the order marked and the game server told.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "configs/deploy.h"
#include "internal/handler/served_test.h"
#include "testing/fixtures.h"

namespace tillwork::payments::kayou {
namespace {

// As in testdata/sign.py.
constexpr std::string_view kLaiYouXiSecret = "lyx-5c1e9a7b30d2f846";

void UseNetworks(const std::string& networks) {
  for (const char* name :
       {"TILLWORK_CALLBACK_NETWORKS_KAYOU", "TILLWORK_CALLBACK_NETWORKS_LAIYOUXI",
        "TILLWORK_CALLBACK_NETWORKS_XIMI"}) {
    ::setenv(name, networks.c_str(), 1);
  }
  ASSERT_TRUE(configs::LoadDeploySettings());
}

class SmallPlatformsEndToEnd : public handler::testsupport::RoutedCoreTest {
 protected:
  void SetUp() override {
    ::setenv("TILLWORK_XIMI_PUBLIC_KEY", Fixture("ximi_public.pem").c_str(), 1);
    UseNetworks("127.0.0.1/32");
    CoreTest::SetUp();
    if (HasFatalFailure()) return;
    db_.Exec(
        "INSERT INTO payment (id, payment, pay_type, remark, status) VALUES "
        "(11,'{}','kayou','',1), (12,'{\"app_secret\":\"" +
        std::string(kLaiYouXiSecret) +
        "\"}','laiyouxi','',1), (13,'{\"app_id\":\"xm-app\"}','ximi','',1);\n"
        "INSERT INTO apps_payment_relation (appid, paymentid) VALUES ('" +
        app_ + "',11), ('" + app_ + "',12), ('" + app_ + "',13)");
    ServeRoutes();
  }

  void TearDown() override {
    RoutedCoreTest::TearDown();
    ::unsetenv("TILLWORK_XIMI_PUBLIC_KEY");
    UseNetworks("");
  }

  static std::string Fixture(std::string_view name) {
    return testing::ReadFixture(KAYOU_TESTDATA, name);
  }

  httpclient::Response Notify(const std::string& word, const std::string& fixture) {
    return PostCallback(CallbackPath(word), "application/x-www-form-urlencoded", Fixture(fixture));
  }
};

// Notices without the platform's own number name no transaction, so one
// payment does not block the next.
TEST_F(SmallPlatformsEndToEnd, PaymentsWithoutAPlatformNumberAllDeliver) {
  struct Case {
    std::string word, first, second;  // fixtures
    std::string first_order, second_order, answer;
  } cases[] = {
      {"kayou", "kayou_no_number.form", "kayou_no_number_2.form", "2612211234567021",
       "2612211234567022", "SUCCESS"},
      {"laiyouxi", "lyx_no_number.form", "lyx_no_number_2.form", "2612211234567031",
       "2612211234567032", "SUCCESS"},
      {"ximi", "ximi_good.form", "ximi_second.form", "2612211234567050", "2612211234567051",
       "SUCCESS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    AddPlatformOrder(c.first_order, c.word);
    AddPlatformOrder(c.second_order, c.word);
    for (const auto& [fixture, order_no] :
         {std::pair{c.first, c.first_order}, std::pair{c.second, c.second_order}}) {
      auto rsp = Notify(c.word, fixture);
      EXPECT_EQ(rsp.status, 200);
      EXPECT_EQ(rsp.body, c.answer);
      EXPECT_EQ(StatusOf(order_no), 5);
      EXPECT_EQ(game_.CountOf(order_no), 1u);
    }
    // The same notice again delivers nothing more.
    EXPECT_EQ(Notify(c.word, c.first).body, c.answer);
    EXPECT_EQ(game_.CountOf(c.first_order), 1u);
  }
}

// Neither scheme binds its values: a LaiYouXi notice with a digit moved into
// the order number, and a XiMi notice joined from the blocks of a 1-fen and a
// 648-yuan one, are refused from outside the platforms' networks, as is
// everything else; the genuine notices pay from inside them.
TEST_F(SmallPlatformsEndToEnd, OnlyThePlatformsNetworksMayCall) {
  AddPlatformOrder("26122112345670301", "laiyouxi");  // what the moved digit names
  AddPlatformOrder("2612211234567030", "laiyouxi");
  AddPlatformOrder("2612211234567052", "ximi", 64800);  // what the joined blocks name
  AddPlatformOrder("2612211234567050", "ximi");
  UseNetworks("192.0.2.0/24");
  struct Case {
    std::string word, fixture, order_no;
  } forged[] = {
      {"laiyouxi", "lyx_moved_order.form", "26122112345670301"},
      {"ximi", "ximi_spliced.form", "2612211234567052"},
      {"laiyouxi", "lyx_good.form", "2612211234567030"},
      {"ximi", "ximi_good.form", "2612211234567050"},
  };
  for (const auto& c : forged) {
    SCOPED_TRACE(c.fixture);
    EXPECT_EQ(Notify(c.word, c.fixture).body, "fail");
    EXPECT_EQ(StatusOf(c.order_no), 0);
  }
  EXPECT_EQ(game_.Count(), 0u);

  UseNetworks("127.0.0.1/32");
  for (const auto& c : {forged[2], forged[3]}) {
    SCOPED_TRACE(c.fixture);
    EXPECT_EQ(Notify(c.word, c.fixture).body, "SUCCESS");
    EXPECT_EQ(StatusOf(c.order_no), 5);
    EXPECT_EQ(game_.CountOf(c.order_no), 1u);
  }
}

// A XiMi notice of another app is refused.
TEST_F(SmallPlatformsEndToEnd, XimiNoticeOfAnotherAppIsRefused) {
  AddPlatformOrder("2612211234567050", "ximi");
  EXPECT_EQ(Notify("ximi", "ximi_json_other_app.form").body, "FAILURE");
  EXPECT_EQ(StatusOf("2612211234567050"), 0);
  EXPECT_EQ(game_.Count(), 0u);
  EXPECT_EQ(Notify("ximi", "ximi_good.form").body, "SUCCESS");
  EXPECT_EQ(StatusOf("2612211234567050"), 5);
}

}  // namespace
}  // namespace tillwork::payments::kayou
