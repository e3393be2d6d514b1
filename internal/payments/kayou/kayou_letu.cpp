// The LeTu channel: the game receives the order fields signed with the app
// secret; the platform calls back with a query string signed the same way.

#include <charconv>
#include <cmath>
#include <memory>

#include "internal/payments/kayou/kayou.h"
#include "internal/payments/kayou/kayou_common.h"
#include "internal/payments/orderno.h"
#include "internal/payments/toolbox.h"
#include "internal/pkg/pkg.h"
#include "logs/logs.h"
#include "platform/base/fields.h"
#include "platform/http/context.h"

namespace tillwork::payments::kayou {
namespace {

// Whole yuan of a yuan amount, in fen: read at float precision and cut toward
// zero ("6.99" gives 600). Texts that are not a finite number within an
// integer's range give 0.
int64_t WholeYuanInFen(std::string_view text) {
  if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
  float value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 0;
  const double yuan = std::trunc(static_cast<double>(value));
  if (!std::isfinite(yuan) || std::fabs(yuan) > 9e16) return 0;
  return static_cast<int64_t>(yuan) * 100;
}

std::string SignText(std::string_view out_trade_no, std::string_view total_fee) {
  return "out_trade_no=" + std::string(out_trade_no) + "&total_fee=" + std::string(total_fee) +
         "&key=";
}

class LeTuPay : public Payment {
 public:
  std::string AppId;
  std::string AppSecret;  // secret: signing key of both directions

  static constexpr auto Fields() {
    using base::Field;
    using R = LeTuPay;
    return std::make_tuple(Field("AppId", &R::AppId, R"(json:"app_id")"),
                           Field("AppSecret", &R::AppSecret, R"(json:"app_secret")"));
  }

  base::Result<std::string> OrderNo() override { return BuildOrderNo(); }
  base::Result<QueryOutcome> Query(std::string_view) override { return base::Fail("Unrealized"); }
  base::Status Unify(const UnifiedOrder& order, UnifyOutcome& out) override;
  base::Status Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) override;
};

base::Status LeTuPay::Unify(const UnifiedOrder& order, UnifyOutcome& out) {
  const std::string yuan = std::to_string(order.OrderPrice / 100);
  UnifyExt2 ext2{{"AppID", AppId},
                 {"Body", order.Params.goodstag()},
                 {"Out_Trade_No", order.OrderNo},
                 {"Total_Fee", yuan},
                 {"Notify_Url", kayou::CallbackAddress("letu", order.Params.appid())},
                 {"Trade_Type", "APP"}};
  logs::Info("letu下单请求:", ext2);
  ext2["sign"] = pkg::GetMD5(SignText(order.OrderNo, yuan) + AppSecret);
  out.Ext.reset();
  out.Ext2 = std::move(ext2);
  return {};
}

base::Status LeTuPay::Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) {
  kayou::Params params = kayou::FirstValues(order.Context->QueryValues());
  logs::Info("letu回调参数:", params);
  const std::string out_trade_no = kayou::Get(params, "out_trade_no");
  const std::string total_fee = kayou::Get(params, "total_fee");
  const std::string text = SignText(out_trade_no, total_fee);
  logs::Info("letu回调待签名串:", text);  // without the secret
  const bool genuine = kayou::Get(params, "sign") == pkg::GetMD5(text + AppSecret);
  logs::Debug(genuine);
  if (!genuine) {
    logs::Error("letu 签名错误");
    out = VerifyResult{{"response_text", "fail"}};
    return base::Fail("sign err");
  }
  if (kayou::Get(params, "Result") != "1") {
    out = VerifyResult{{"response_text", "fail"}};
    return base::Fail("回调状态错误！");
  }
  out = VerifyResult{{"order_id", out_trade_no},
                     {"transaction_id", ""},
                     {"amount", std::to_string(WholeYuanInFen(total_fee))},
                     {"response_text", "success"}};
  logs::Info("letu回调成功！", *out);
  return {};
}

}  // namespace

PaymentPtr newLetu(std::string_view settings) {
  auto c = std::make_shared<LeTuPay>();
  if (auto st = pkg::Json.Unmarshal(settings, *c); !st) {
    logs::Errorf("instance letu error:%s", st.error().Text());
    return nullptr;
  }
  if (!KeysPresent({{"app_secret", c->AppSecret}})) return nullptr;
  return c;
}

}  // namespace tillwork::payments::kayou
