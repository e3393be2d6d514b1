// The LeTu channel: the game receives the order fields signed with the app
// secret; the platform calls back with a query string signed the same way.

#include <charconv>
#include <cmath>
#include <memory>

#include "internal/payments/callback_peer.h"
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

// "out_trade_no=<no>&total_fee=<yuan>&key=", the secret appended after it.
base::Result<std::string> SignText(std::string_view out_trade_no, std::string_view total_fee) {
  // The fields keep the order given here, and keep_empty leaves the empty "key" field in the text,
  // so it ends in "key=" and callers can append the secret directly. Order 2612211234567040 at 19
  // yuan gives "out_trade_no=2612211234567040&total_fee=19&key=".
  return payments::SignText({{"out_trade_no", std::string(out_trade_no)},
                             {"total_fee", std::string(total_fee)},
                             {"key", ""}},
                            {.sorted = false, .keep_empty = true});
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
  // LeTu takes whole yuan.
  base::Status Carries(uint32_t price) const override { return FitsUnit(price, 100, "yuan"); }
};

base::Status LeTuPay::Unify(const UnifiedOrder& order, UnifyOutcome& out) {
  // Second guard behind Carries: a price with fen is never offered.
  if (auto st = Carries(order.OrderPrice); !st) {
    logs::Error(order.OrderNo, "letu下单出错！", st.error().Text());
    return st;
  }
  // The division is exact because Carries has already refused a remainder: 1900 fen gives "19".
  // This one string is both signed and sent as Total_Fee, so the two cannot differ.
  const std::string yuan = std::to_string(order.OrderPrice / 100);
  const auto text = SignText(order.OrderNo, yuan);
  if (!text) return std::unexpected(text.error());
  UnifyExt2 ext2{{"AppID", AppId},
                 {"Body", order.Params.goodstag()},
                 {"Out_Trade_No", order.OrderNo},
                 {"Total_Fee", yuan},
                 {"Notify_Url", kayou::CallbackAddress("letu", order.Params.appid())},
                 {"Trade_Type", "APP"}};
  logs::Info("letu下单请求:", ext2);
  // The signature joins the map after the log line above, so the request is logged without it.
  ext2["sign"] = pkg::GetMD5(*text + AppSecret);
  out.Ext.reset();
  out.Ext2 = std::move(ext2);
  return {};
}

// Checks run in a fixed order: peer, query values, signature, "Result", amount. Every failure
// answers "fail" and carries no order_id; only the last step names the order and its amount.
base::Status LeTuPay::Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) {
  // The signature is what Unify hands the player and "Result" is unsigned:
  // only the platform's networks may call.
  if (auto peer = CallbackPeerAllowed("letu", *order.Context); !peer) {
    out = VerifyResult{{"response_text", "fail"}};
    return peer;
  }
  auto single = SingleValues(order.Context->QueryValues());
  // A refused query does not return here. It goes on with empty params and ends as "sign err"
  // below, because genuine also requires single. Moving the map out leaves single holding a value,
  // so that later test still works.
  const kayou::Params params = single ? std::move(*single) : kayou::Params{};
  if (!single) logs::Waring("letu callback refused:", single.error().Text());
  logs::Info("letu回调参数:", params);
  const std::string out_trade_no = kayou::Get(params, "out_trade_no");
  const std::string total_fee = kayou::Get(params, "total_fee");
  const auto text = SignText(out_trade_no, total_fee);
  if (!text) logs::Waring("letu callback refused:", text.error().Text());
  if (text) logs::Info("letu回调待签名串:", *text);  // without the secret
  // The order of the operands matters: *text may be read only once text is known to hold a value.
  const bool genuine =
      single && text &&
      CheckSign("letu", pkg::GetMD5(*text + AppSecret), kayou::Get(params, "sign"));
  logs::Debug(genuine);
  if (!genuine) {
    logs::Error("letu 签名错误");
    out = VerifyResult{{"response_text", "fail"}};
    return base::Fail("sign err");
  }
  // An absent "Result" reads as empty and is refused like any value other than "1".
  if (kayou::Get(params, "Result") != "1") {
    out = VerifyResult{{"response_text", "fail"}};
    return base::Fail("回调状态错误！");
  }
  // The digest covers total_fee exactly as it was received, so conversion waits until the
  // signature has matched. "19" becomes 1900 fen; a text such as "six" is refused even when
  // correctly signed.
  const auto fen = YuanToFen(total_fee);
  if (!fen) {
    logs::Error("letu 金额错误", fen.error().Text());
    out = VerifyResult{{"response_text", "fail"}};
    return std::unexpected(fen.error());
  }
  // No transaction id is read from the callback, so the field is present but empty.
  out = VerifyResult{{"order_id", out_trade_no},
                     {"transaction_id", ""},
                     {"amount", std::to_string(*fen)},
                     {"response_text", "success"}};
  logs::Info("letu回调成功！", *out);
  return {};
}

}  // namespace

// Returns null when the settings do not parse or app_secret is empty, so callers must test the
// pointer. A missing app_id does not stop the channel from being built.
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
