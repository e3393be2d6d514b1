// JiuLe and LeHai callbacks through the service's callback route: the notice
// checked by its channel, the order marked and the game server told.

#include <gtest/gtest.h>

#include <string>

#include "internal/handler/served_test.h"
#include "testing/fixtures.h"

namespace tillwork::payments::jiule {
namespace {

// As in testdata/sign.py.
constexpr std::string_view kJiuleKey = "jl-test-key-4b1d9e";
constexpr std::string_view kLehaiSecret = "lh-test-secret-7c20aa";

class GamePlatformsEndToEnd : public handler::testsupport::RoutedCoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    if (HasFatalFailure()) return;
    db_.Exec(
        "INSERT INTO payment (id, payment, pay_type, remark, status) VALUES "
        "(21,'{\"app_key\":\"" +
        std::string(kJiuleKey) + "\"}','jiule','',1), (22,'{\"app_secret\":\"" +
        std::string(kLehaiSecret) +
        "\"}','lehai','',1);\n"
        "INSERT INTO apps_payment_relation (appid, paymentid) VALUES ('" +
        app_ + "',21), ('" + app_ + "',22)");
    ServeRoutes();
  }

  httpclient::Response Notify(const std::string& word, const std::string& type,
                              const std::string& fixture) {
    return PostCallback(CallbackPath(word), type, testing::ReadFixture(JIULE_TESTDATA, fixture));
  }
};

// Genuine notices in the platforms' own shapes (JiuLe: no status, no
// transaction id of its own; LeHai: appKey, orderNo, custom, stime, sign) pay,
// one order after the other.
TEST_F(GamePlatformsEndToEnd, GenuineNoticesPayOneAfterTheOther) {
  struct Case {
    std::string word, content_type, first, second, answer;
    uint32_t price;
  } cases[] = {
      {"jiule", "application/x-www-form-urlencoded", "jiule_no_status.form", "jiule_second.form",
       "ok", 600},
      {"lehai", "application/json", "lehai_no_money.json", "lehai_second.json", R"({"code":0})",
       1900},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    // Each family in its own orders of the same numbers.
    db_.Exec("DELETE FROM order_2612; DELETE FROM order_paid");
    AddPlatformOrder("2612211234567001", c.word, c.price);
    AddPlatformOrder("2612211234567002", c.word, c.price);
    const size_t before = game_.Count();
    for (const auto& [fixture, order_no] : {std::pair{c.first, std::string("2612211234567001")},
                                            std::pair{c.second, std::string("2612211234567002")}}) {
      auto rsp = Notify(c.word, c.content_type, fixture);
      EXPECT_EQ(rsp.status, 200);
      EXPECT_EQ(rsp.body, c.answer);
      EXPECT_EQ(StatusOf(order_no), 5);
    }
    EXPECT_EQ(game_.Count(), before + 2);
    // The first notice again delivers nothing more.
    EXPECT_EQ(Notify(c.word, c.content_type, c.first).body, c.answer);
    EXPECT_EQ(game_.Count(), before + 2);
  }
}

// A JiuLe notice of a payment that failed is acknowledged and pays nothing.
TEST_F(GamePlatformsEndToEnd, FailedJiuLePaymentPaysNothing) {
  AddPlatformOrder("2612211234567001", "jiule", 600);
  EXPECT_EQ(Notify("jiule", "application/x-www-form-urlencoded", "jiule_unpaid.form").body, "ok");
  EXPECT_NE(StatusOf("2612211234567001"), 5);
  EXPECT_EQ(game_.Count(), 0u);
}

}  // namespace
}  // namespace tillwork::payments::jiule
