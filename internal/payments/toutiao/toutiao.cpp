// The Toutiao channel: the platform posts a form signed RSA-SHA1 over six fixed
// fields, checked with the platform's public key (a service-wide setting).
// Orders need nothing up front.
//
// One key signs for every merchant, and the amount and the trade status lie
// outside the signature: only the platform's networks may call, and the signed
// client_id must be the app's own.

#include "internal/payments/toutiao/toutiao.h"

#include <array>
#include <memory>

#include "configs/deploy.h"
#include "internal/payments/callback_peer.h"
#include "internal/payments/orderno.h"
#include "internal/payments/toolbox.h"
#include "internal/payments/toutiao/toutiao_form.h"
#include "internal/pkg/pkg.h"
#include "logs/logs.h"
#include "platform/base/fields.h"

namespace tillwork::payments::toutiao {
namespace {

// The fields the platform signs, in the order it signs them.
constexpr std::array<std::string_view, 6> kSignedFields = {
    "notify_id", "notify_type", "notify_time", "way", "client_id", "out_trade_no"};

class TouTiaoPay : public Payment {
 public:
  std::string ClientKey;     // the app's client id at the platform
  std::string ClientSecret;  // not used
  std::string PayKey;        // not used
  std::string PubKey;        // not used: the key is a service setting

  static constexpr auto Fields() {
    using base::Field;
    using R = TouTiaoPay;
    return std::make_tuple(Field("ClientKey", &R::ClientKey, R"(json:"client_key")"),
                           Field("ClientSecret", &R::ClientSecret, R"(json:"client_secret")"),
                           Field("PayKey", &R::PayKey, R"(json:"pay_key")"),
                           Field("PubKey", &R::PubKey, R"(json:"pub_key")"));
  }

  base::Result<std::string> OrderNo() override { return BuildOrderNo(); }
  base::Result<QueryOutcome> Query(std::string_view) override { return base::Fail("Unrealized"); }
  // No call is made and the outcome stays as the caller passed it, so neither Ext nor Ext2 is
  // filled for this channel.
  base::Status Unify(const UnifiedOrder&, UnifyOutcome&) override { return {}; }
  base::Status Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) override;
};

base::Status TouTiaoPay::Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) {
  logs::Debug("toutiao verify begin");
  if (auto peer = CallbackPeerAllowed("toutiao", *order.Context); !peer) {
    out = VerifyResult{{"response_text", "fail"}};
    return peer;
  }
  Params params = FormParams(*order.Context);
  logs::Debugf("头条回调参数: %v", params);
  std::string sign = params["tt_sign"];
  params.erase("tt_sign");
  params.erase("tt_sign_type");
  std::erase_if(params, [](const auto& kv) { return kv.second.empty(); });

  std::string text;
  for (std::string_view field : kSignedFields) {
    auto it = params.find(std::string(field));
    if (it == params.end()) continue;
    if (!text.empty()) text += '&';
    text += it->first + "=" + it->second;
  }
  logs::Debugf("头条待签名串:%v", text);

  VerifyResult result;
  base::Status st = text.empty() ? base::Fail("nothing signed")
                                 : pkg::RsaVerySignWithSha1Base64(
                                       text, sign, configs::Deploy()->ToutiaoVerifyKey);
  if (!st) {
    logs::Error(st.error().Text(), FormValues(*order.Context));
    result["response_text"] = "fail";
    out = std::move(result);
    return base::Fail("sign err");
  }
  // The key is the platform's, the same for every app: a genuine notice of
  // another app is signed just as well.
  if (params["client_id"] != ClientKey) {
    logs::Waring("toutiao callback refused: client_id of another app", params);
    result["response_text"] = "fail";
    out = std::move(result);
    return base::Fail("client_id of another app");
  }
  // Where the notice carries a trade status, only a paid one pays.
  if (auto status = params.find("trade_status"); status != params.end() &&
                                                 status->second != "TRADE_SUCCESS" &&
                                                 status->second != "TRADE_FINISHED") {
    logs::Waring("头条订单未支付:", params["out_trade_no"], " trade_status:", status->second);
    result["response_text"] = "success";
    out = std::move(result);
    return base::Fail("trade status " + status->second);
  }
  const auto fen = ParseFen(params["total_fee"]);
  if (!fen) {
    logs::Waring("toutiao callback refused:", fen.error().Text());
    result["response_text"] = "fail";
    out = std::move(result);
    return std::unexpected(fen.error());
  }
  result["order_id"] = params["out_trade_no"];
  result["amount"] = std::to_string(*fen);
  result["transaction_id"] = params["trade_no"];
  result["response_text"] = "success";
  logs::Info("头条验证成功！", params["out_trade_no"]);
  out = std::move(result);
  return {};
}

}  // namespace

PaymentPtr newToutiao(std::string_view settings) {
  auto c = std::make_shared<TouTiaoPay>();
  if (auto st = pkg::Json.Unmarshal(settings, *c); !st) {
    logs::Errorf("instance toutiao error:%s", st.error().Text());
    return nullptr;
  }
  // Without it no notice could be told from another app's.
  if (!KeysPresent({{"client_key", c->ClientKey}})) return nullptr;
  return c;
}

}  // namespace tillwork::payments::toutiao
