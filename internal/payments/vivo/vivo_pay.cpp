// The order-number API channel: Unify places the order with a form in a fixed
// field order and amounts in yuan; Vivo reports the payment as a signed form
// and takes JSON answers.

#include <charconv>
#include <cmath>
#include <memory>

#include "configs/deploy.h"
#include "internal/payments/orderno.h"
#include "internal/payments/toolbox.h"
#include "internal/payments/vivo/vivo.h"
#include "internal/payments/vivo/vivo_common.h"
#include "internal/pkg/pkg.h"
#include "logs/logs.h"
#include "platform/base/fields.h"
#include "platform/http/context.h"

namespace tillwork::payments::vivo {
namespace {

// Bodies that answer Vivo's callback. An unreadable amount is answered with kSignErr too, so Vivo
// sees only two kinds of refusal, both with code 621.
constexpr std::string_view kOk = R"({"respCode":200,"msg":"ok"})";
constexpr std::string_view kSignErr = R"({"respCode":621,"msg":"sign err"})";
constexpr std::string_view kStatusErr = R"({"respCode":621,"msg":"pay status fail"})";

// Keeps only settings, so one instance can handle order after order. Unlike the two newer channels
// it checks callbacks itself, because its amounts are in yuan and its answers are JSON.
class VivoPay : public Payment {
 public:
  std::string StoreId;
  std::string AppId;
  std::string AppKey;  // secret

  // Binds the settings JSON to the members for Unmarshal in newVivo; renaming a tag would leave
  // its member empty.
  static constexpr auto Fields() {
    using base::Field;
    using R = VivoPay;
    return std::make_tuple(Field("StoreId", &R::StoreId, R"(json:"storeId")"),
                           Field("AppId", &R::AppId, R"(json:"appId")"),
                           Field("AppKey", &R::AppKey, R"(json:"app_key")"));
  }

  base::Result<std::string> OrderNo() override { return BuildOrderNo(); }
  base::Result<QueryOutcome> Query(std::string_view) override { return base::Fail("Unrealized"); }
  base::Status Unify(const UnifiedOrder& order, UnifyOutcome& out) override;
  base::Status Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) override;
};

base::Status VivoPay::Unify(const UnifiedOrder& order, UnifyOutcome& out) {
  logs::Debug("VIVO下单");
  const std::string notify_url = vivo::CallbackAddress("vivo", order.Params.appid());
  const std::string order_time = vivo::GetCurYMDSMS();
  // Exact yuan with two places: a 32-bit float product would send 0.099999994
  // for 10 fen.
  const std::string amount = FenToYuan(order.OrderPrice);
  const std::string& goods = order.Params.goodsname();

  const auto text = vivo::SignText(vivo::Fields{
      {"appId", AppId},
      {"notifyUrl", notify_url},
      {"orderAmount", amount},
      {"orderDesc", goods},
      {"orderTime", order_time},
      {"orderTitle", goods},
      {"storeId", StoreId},
      {"storeOrder", order.OrderNo},
      {"version", "1.0.0"},
  });
  if (!text) {
    logs::Error(order.OrderNo, text.error().Text());
    return std::unexpected(text.error());
  }
  logs::Debugf("VIVO待签名串:%v", *text);

  // Vivo reads the fields in this order. Values are form-escaped so that none
  // of them can end its field early or add one.
  const std::string body = httpclient::EncodeForm({
      {"version", "1.0.0"},
      {"signMethod", "MD5"},
      {"signature", vivo::Sign(*text, AppKey)},
      {"storeId", StoreId},
      {"appId", AppId},
      {"storeOrder", order.OrderNo},
      {"notifyUrl", notify_url},
      {"orderTime", order_time},
      {"orderAmount", amount},
      {"orderTitle", goods},
      {"orderDesc", goods},
  });
  auto rsp = vivo::Client().Post(configs::Deploy()->VivoPayBase + "/vivoPay/getVivoOrderNum",
                                 "application/x-www-form-urlencoded", body);
  if (!rsp) {
    logs::Error(order.OrderNo, rsp.error());
    return std::unexpected(rsp.error());
  }
  auto answer = pkg::ParserByteToMapString(rsp->body);
  if (!answer) {
    logs::Error(order.OrderNo, answer.error());
    return std::unexpected(answer.error());
  }
  logs::Debugf("VIVO下单返回参数:%v", *answer);
  if (payments::Get(*answer, "respCode") != "200") {
    logs::Error(order.OrderNo, ",VIVO下单失败！", *answer);
    return base::Fail("VIVO下单失败");
  }
  out.Ext = UnifyExt{{"callbackurl", notify_url}};
  out.Ext2 = std::move(*answer);
  logs::Debug("VIVO下单成功！", *out.Ext);
  return {};
}

// Checks signature, status and amount in that order, so nothing in the form is used before the
// signature holds. Every path sets out with a response_text for Vivo, the failing ones included.
base::Status VivoPay::Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) {
  vivo::Params params = vivo::FormParams(*order.Context);
  logs::Debug("vivo返回数据:", params);
  // Copied before CheckSignature gets params, so the warnings print the form as it arrived
  // whatever the check does to params.
  const vivo::Params form = params;
  VerifyResult result;
  if (!vivo::CheckSignature(params, AppKey)) {
    result["response_text"] = kSignErr;
    out = std::move(result);
    logs::Waring("sign err!", form);
    return base::Fail("sign err");
  }
  // Set before the status check, so the result of an unpaid order still says which order it was.
  // After a sign error the result has no ids.
  result["order_id"] = payments::Get(params, "storeOrder");
  result["transaction_id"] = payments::Get(params, "vivoOrder");
  // A callback reports success as 0000, unlike the 200 in the answer to an order.
  if (payments::Get(params, "respCode") != "0000") {
    result["response_text"] = kStatusErr;
    out = std::move(result);
    logs::Waring("fail!", form);
    return base::Fail("pay status fail");
  }
  // Turns yuan into whole fen: 648 yuan becomes 64800. Texts such as 1e9 or -6 are refused instead
  // of being rounded or guessed at.
  auto fen = YuanToFen(payments::Get(params, "orderAmount"));
  if (!fen) {
    // Without an amount the ids are taken out again, so the caller gets no order to act on.
    result.erase("order_id");
    result.erase("transaction_id");
    result["response_text"] = kSignErr;
    out = std::move(result);
    logs::Waring("amount err!", fen.error().Text());
    return std::unexpected(fen.error());
  }
  result["amount"] = std::to_string(*fen);
  result["response_text"] = kOk;
  // Has to run before the move below, which would leave no order_id to print.
  logs::Info("success!", result["order_id"]);
  out = std::move(result);
  return {};
}

}  // namespace

// Returns null when the settings do not parse or the app_key check fails, so callers must test the
// result. StoreId and AppId may be empty.
PaymentPtr newVivo(std::string_view settings) {
  auto c = std::make_shared<VivoPay>();
  if (auto st = pkg::Json.Unmarshal(settings, *c); !st) {
    logs::Errorf("instance we chat error:%s", st.error().Text());
    return nullptr;
  }
  if (!KeysPresent({{"app_key", c->AppKey}})) return nullptr;
  return c;
}

}  // namespace tillwork::payments::vivo
