// The Baidu mini-game channel: Unify signs the order's fields RSA-SHA1 for the
// game client without calling Baidu; Baidu then posts a form notification
// signed RSA-SHA1 with its own key and is answered in JSON.

#include <memory>

#include "internal/payments/orderno.h"
#include "internal/payments/toolbox.h"
#include "internal/payments/toutiao/toutiao.h"
#include "internal/payments/toutiao/toutiao_form.h"
#include "internal/pkg/pkg.h"
#include "logs/logs.h"
#include "platform/base/fields.h"

namespace tillwork::payments::toutiao {
namespace {

constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

struct RspBaiduMiniGameData {
  int64_t IsConsumed = 0;
  static constexpr auto Fields() {
    return std::make_tuple(
        base::Field("IsConsumed", &RspBaiduMiniGameData::IsConsumed, R"(json:"isConsumed")"));
  }
};

// The answer to Baidu.
struct RspBaiduMiniGame {
  // 0 answers a paid notice, 1 a failed signature. Verify fills the struct by position, as in {1,
  // "sign err", {1}}, so the member order matters.
  int64_t ErrNo = 0;
  std::string Msg;
  RspBaiduMiniGameData Data;
  static constexpr auto Fields() {
    using base::Field;
    using R = RspBaiduMiniGame;
    return std::make_tuple(Field("ErrNo", &R::ErrNo, R"(json:"err_no")"),
                           Field("Msg", &R::Msg, R"(json:"msg")"),
                           Field("Data", &R::Data, R"(json:"data")"));
  }
};

class BaiduMiniGame : public Payment {
 public:
  std::string AppId;  // not used
  std::string AppKey;
  std::string DealId;
  std::string PublicKey;
  std::string PrivateKey;  // secret

  static constexpr auto Fields() {
    using base::Field;
    using R = BaiduMiniGame;
    return std::make_tuple(Field("AppId", &R::AppId, R"(json:"app_id")"),
                           Field("AppKey", &R::AppKey, R"(json:"app_key")"),
                           Field("DealId", &R::DealId, R"(json:"deal_id")"),
                           Field("PublicKey", &R::PublicKey, R"(json:"public_key")"),
                           Field("PrivateKey", &R::PrivateKey, R"(json:"private_key")"));
  }

  base::Result<std::string> OrderNo() override { return BaiDuBuildOrderNo(); }
  base::Result<QueryOutcome> Query(std::string_view) override { return base::Fail("Unrealized"); }
  base::Status Unify(const UnifiedOrder& order, UnifyOutcome& out) override;
  base::Status Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) override;
};

// Builds the signed text from four fields first and adds the rest afterwards. A signing failure
// returns the signer's error and leaves out untouched.
base::Status BaiduMiniGame::Unify(const UnifiedOrder& order, UnifyOutcome& out) {
  // Params is a map, so the fields run in key order whatever the order here: appKey, dealId,
  // totalAmount, tpOrderId.
  Params fields = {{"dealId", DealId},
                   {"appKey", AppKey},
                   {"totalAmount", std::to_string(order.OrderPrice)},
                   {"tpOrderId", order.OrderNo}};
  // Dereferenced without a check, so this relies on SignText giving a text when refuse_ambiguous
  // is off. Verify leaves that option at its default and does check.
  const std::string text = *SignText(SignFields(fields.begin(), fields.end()),
                                     {.keep_empty = true, .refuse_ambiguous = false});
  logs::Debug(text);
  auto sign = pkg::RsaSignWithSha1Base64(text, PrivateKey);
  if (!sign) {
    logs::Error(order.OrderNo, "baiduminigame下单出错！", sign.error().Text());
    return std::unexpected(sign.error());
  }
  // These three entries join after signing and are not covered by rsaSign. Adding dealTitle any
  // earlier would change the signed text.
  fields["dealTitle"] = order.Params.goodsname();
  fields["signFieldsRange"] = "1";
  fields["rsaSign"] = *sign;
  out.Ext2 = UnifyExt2(fields.begin(), fields.end());
  return {};
}

// Checks the signature before it looks at the status, and sets out on every path, so the caller
// has at least a content type to answer with.
base::Status BaiduMiniGame::Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) {
  Params params = FormParams(*order.Context);
  logs::Debugf("百度小游戏回调参数 %v", params);
  // The text must not contain the signature itself, while params still needs rsaSign for the check
  // below, hence the copy.
  Params signed_fields = params;
  signed_fields.erase("rsaSign");
  const auto signed_text =
      SignText(SignFields(signed_fields.begin(), signed_fields.end()), {.keep_empty = true});
  const std::string text = signed_text ? *signed_text : std::string();
  logs::Debugf("百度小游戏待签名串：%v", text);
  // A text that SignText refuses skips the key check and carries its error into the same "sign
  // err" branch. A missing rsaSign is checked as an empty signature.
  auto st = signed_text ? pkg::RsaVerySignWithSha1Base64(text, params["rsaSign"], PublicKey)
                        : base::Status(std::unexpected(signed_text.error()));
  logs::Debug("百度小游戏验签结果:", st ? std::string("ok") : st.error().Text());

  VerifyResult result;
  // Set before the branches so that refused, unpaid and paid notices all carry it.
  result["content_type"] = kJsonContentType;
  if (!st) {
    logs::Waring("百度小游戏 Sign err", params);
    logs::Info("baiduminigame waitSign:", text);
    result["response_text"] = pkg::Json.Marshal(RspBaiduMiniGame{1, "sign err", {1}});
    out = std::move(result);
    return base::Fail("sign err");
  }
  // A missing status reads as empty text and is refused too. The result then holds the content
  // type alone, with no response_text.
  if (params["status"] != "2") {
    logs::Waring("无效的订单！", params);
    out = std::move(result);
    return base::Fail("无效的订单");
  }
  result["order_id"] = params["tpOrderId"];
  // The amount is handed on as the posted text, without parsing: 600 stays "600".
  result["amount"] = params["totalMoney"];
  result["transaction_id"] = params["orderId"];
  result["response_text"] = pkg::Json.Marshal(RspBaiduMiniGame{0, "success", {1}});
  logs::Info("百度小游戏回调验证成功！", params["tpOrderId"]);
  out = std::move(result);
  return {};
}

}  // namespace

// The keys are not tried here, so settings with an unusable key still give an instance; the error
// shows at the first Unify or Verify.
PaymentPtr newBaiduMinigame(std::string_view settings) {
  auto c = std::make_shared<BaiduMiniGame>();
  if (auto st = pkg::Json.Unmarshal(settings, *c); !st) {
    logs::Errorf("instance baiduminigame error:%s", st.error().Text());
    return nullptr;
  }
  return c;
}

}  // namespace tillwork::payments::toutiao
