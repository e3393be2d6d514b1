/*
 * Runs stored callback requests through the channel that newMidas builds and compares the error,
 * the answer and the order data that Verify returns. The queries come signed from the fixtures, so
 * a test changes the method or host after loading to see whether that part is signed. The setup
 * loads the deploy settings with a public host before each test, which the ysdk path rewriting
 * depends on. Further tests cover the amount arithmetic, a reload of the settings during
 * verification, and the calls that do no work.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "configs/deploy.h"
#include "internal/payments/baidu/baidu.h"
#include "internal/payments/baidu/baidu_test_env.h"

namespace tillwork::payments::baidu {
namespace {

using test::Fixture;

const std::string kSettings = R"({"appid":"1450000001","appkey":")" + std::string(test::kMidasKey) +
                              R"(","secretkey":"unused"})";

// A fixture's request: method, Host, path and query, one a line.
http::Request MidasCallback(std::string_view name) {
  std::istringstream in(Fixture(name));
  http::Request r;
  std::string path, query;
  // The four reads must follow the order of the lines in the fixture. The query is taken over as
  // it stands, escapes and signature included.
  std::getline(in, r.method);
  std::getline(in, r.host);
  std::getline(in, path);
  std::getline(in, query);
  r.target = path + "?" + query;
  return r;
}

// Leaves the signature in the query as it was, so a changed method must make Verify refuse the
// request.
http::Request WithMethod(http::Request r, std::string method) {
  r.method = std::move(method);
  return r;
}

http::Request WithHost(http::Request r, std::string host) {
  r.host = std::move(host);
  return r;
}

class MidasPayTest : public ::testing::Test {
 protected:
  // The variable has to be set before the settings are loaded, or Verify would not see the host. A
  // failed assertion here keeps the test body from running.
  void SetUp() override {
    ::setenv("TILLWORK_MIDAS_PUBLIC_HOST", std::string(test::kMidasHost).c_str(), 1);
    ASSERT_TRUE(configs::LoadDeploySettings());
  }
};

TEST_F(MidasPayTest, Verify) {
  constexpr std::string_view kOk = R"({"ret":0,"msg":"ok"})";
  constexpr std::string_view kSignErr = R"({"ret":621,"msg":"sign err"})";
  struct Case {
    std::string_view name;
    http::Request request;
    std::string_view error;  // empty: paid
    std::string_view answer;
    // nullopt means that the result must have no amount key, which differs from "0".
    std::optional<std::string_view> amount = "600";
  } cases[] = {
      {"good", MidasCallback("midas_good.midas"), "", kOk},
      // A blank reaches the source text as %2520.
      {"blank", MidasCallback("midas_blank.midas"), "", kOk},
      // -_.~ are encoded, !*() kept, before the whole text is escaped.
      {"marks", MidasCallback("midas_marks.midas"), "", kOk},
      // Byte by byte: %E4%B8%AD.
      {"chinese", MidasCallback("midas_chinese.midas"), "", kOk},
      {"empty value signed", MidasCallback("midas_empty_value.midas"), "", kOk},
      {"post", MidasCallback("midas_post.midas"), "", kOk},
      // The method as received is signed.
      {"post signed, sent by get", WithMethod(MidasCallback("midas_post.midas"), "GET"), "sign err",
       kSignErr},
      // Under the public host the ysdk path is signed as ysdk1.
      {"ysdk under the public host", MidasCallback("midas_ysdk_public.midas"), "", kOk},
      {"ysdk under another host", MidasCallback("midas_ysdk_other.midas"), "", kOk},
      {"ysdk1 signature under another host",
       WithHost(MidasCallback("midas_ysdk_public.midas"), "10.0.0.5"), "sign err", kSignErr},
      // The midas word keeps its path under the public host too.
      {"midas under the public host",
       WithHost(MidasCallback("midas_good.midas"), std::string(test::kMidasHost)), "", kOk},
      {"bad signature", MidasCallback("midas_bad_sign.midas"), "sign err", kSignErr},
      {"another order", MidasCallback("midas_other_order.midas"), "sign err", kSignErr},
      {"no parameters", test::QueryCallback("midas", "sig="), "sign err", kSignErr},
      {"nothing at all", test::QueryCallback("midas", ""), "sign err", kSignErr},
      {"no amt", MidasCallback("midas_no_amt.midas"), "amt is empty", "amt is empty"},
      {"no appmeta", MidasCallback("midas_no_appmeta.midas"), "appmeta is empty",
       "appmeta is empty"},
      {"appmeta without a bar", MidasCallback("midas_appmeta_single.midas"), "appmeta is err",
       R"({"ret":621,"msg":"fail"})"},
      // Two parts of payitem: no amount.
      {"payitem of two parts", MidasCallback("midas_payitem_two.midas"), "", kOk, std::nullopt},
  };
  PaymentPtr channel = newMidas(kSettings);
  ASSERT_TRUE(channel);
  // Not const, because each request is moved into its context; a case can be run once.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Context ctx(std::move(c.request));
    std::optional<VerifyResult> out;
    auto st = channel->Verify(VerifyOrder{&ctx}, out);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.error);
    }
    ASSERT_TRUE(out);
    VerifyResult want{{"response_text", std::string(c.answer)},
                      {"content_type", "application/json; charset=utf-8"}};
    if (c.error.empty()) {
      want["order_id"] = "2612211234567001";
      want["transaction_id"] = "BILL-0001";
      if (c.amount) want["amount"] = *c.amount;
    }
    // Compares the whole map, so a refusal that also returned an order_id or amount would fail.
    EXPECT_EQ(*out, want);
  }
}

// The value 4294967290 is the highest multiple of ten that fits in 32 bits. Beyond it, or with an
// unreadable price, Verify still succeeds but reports 0.
TEST_F(MidasPayTest, AmountCountsTheQuantity) {
  struct Case {
    std::string_view fixture;
    std::string_view amount;
  } cases[] = {
      {"midas_good.midas", "600"},        {"midas_payitem_twice.midas", "1200"},
      {"midas_payitem_none.midas", "0"},  {"midas_payitem_price_text.midas", "0"},
      {"midas_payitem_minus.midas", "0"}, {"midas_payitem_max.midas", "4294967290"},
      {"midas_payitem_huge.midas", "0"},  // beyond a 32-bit price
  };
  PaymentPtr channel = newMidas(kSettings);
  ASSERT_TRUE(channel);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    http::Context ctx(MidasCallback(c.fixture));
    std::optional<VerifyResult> out;
    ASSERT_TRUE(channel->Verify(VerifyOrder{&ctx}, out));
    // A missing key would read as an empty string here and so not pass for "0".
    EXPECT_EQ((*out)["amount"], c.amount);
  }
}

// The public host is read while the settings may be replaced.
TEST_F(MidasPayTest, SettingsReplacedDuringVerify) {
  PaymentPtr channel = newMidas(kSettings);
  ASSERT_TRUE(channel);
  std::atomic<bool> stop{false};
  std::thread reloader([&stop] {
    while (!stop.load()) ASSERT_TRUE(configs::LoadDeploySettings());
  });
  // This fixture's signature matches only when the path was rewritten, so a wrong host read in any
  // round shows as a failure. The loop uses EXPECT because a fatal assertion would return before
  // the join, and destroying a joinable std::thread ends the process.
  for (int i = 0; i < 300; ++i) {
    http::Context ctx(MidasCallback("midas_ysdk_public.midas"));
    std::optional<VerifyResult> out;
    EXPECT_TRUE(channel->Verify(VerifyOrder{&ctx}, out));
  }
  // The flag must be set before the join, as the thread leaves its loop only then.
  stop = true;
  reloader.join();
}

TEST_F(MidasPayTest, NothingToUnifyNorQuery) {
  PaymentPtr channel = newMidas(kSettings);
  ASSERT_TRUE(channel);
  UnifyOutcome out;
  // Unify reports success though it fills in nothing.
  EXPECT_TRUE(channel->Unify(UnifiedOrder{}, out));
  EXPECT_FALSE(out.Ext);
  EXPECT_FALSE(out.Ext2);
  auto q = channel->Query("2612211234567001");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Text(), "Unrealized");
}

}  // namespace
}  // namespace tillwork::payments::baidu
