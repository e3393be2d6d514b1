// The Douyin channel: the platform posts a form signed with a Base64
// HMAC-SHA1 over all its fields in key order, keyed with the app's secret. The
// game learns from Unify where the platform is to call back.

#include <memory>

#include "internal/payments/orderno.h"
#include "internal/payments/toolbox.h"
#include "internal/payments/toutiao/toutiao.h"
#include "internal/payments/toutiao/toutiao_form.h"
#include "internal/pkg/pkg.h"
#include "logs/logs.h"
#include "platform/base/fields.h"
#include "platform/crypto/crypto.h"

namespace tillwork::payments::toutiao {
namespace {

// Base64 HMAC-SHA1 under secret of the fields as key=value in key order.
base::Result<std::string> GetSign(const Params& fields, std::string_view secret) {
  // The caller must have removed the sign field already, since everything in fields enters the
  // text. A text that SignText refuses comes back as its error and no HMAC is computed.
  auto text = SignText(SignFields(fields.begin(), fields.end()), {.keep_empty = true});
  if (!text) return std::unexpected(text.error());
  return crypto::Base64Encode(pkg::HmacSha1(secret, *text));
}

class DouYinPay : public Payment {
 public:
  int64_t AppId = 0;       // not used
  // Keys the HMAC in GetSign. The settings must spell the name app_secrect, as Fields does.
  std::string AppSecrect;  // secret

  static constexpr auto Fields() {
    using base::Field;
    using R = DouYinPay;
    return std::make_tuple(Field("AppId", &R::AppId, R"(json:"app_id")"),
                           Field("AppSecrect", &R::AppSecrect, R"(json:"app_secrect")"));
  }

  base::Result<std::string> OrderNo() override { return BaiDuBuildOrderNo(); }
  base::Result<QueryOutcome> Query(std::string_view) override { return base::Fail("Unrealized"); }
  // Makes no request and signs nothing; Ext carries the single entry callbackurl, and Ext2 is left
  // alone.
  base::Status Unify(const UnifiedOrder& order, UnifyOutcome& out) override {
    out.Ext = UnifyExt{{"callbackurl", CallbackURL("douyin", order.Params.appid())}};
    return {};
  }
  base::Status Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) override;
};

// Recomputes the signature, compares it with the posted one, then reads status and amount. The
// result is set on every path, so there is a response_text for each notice.
base::Status DouYinPay::Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) {
  logs::Debug("douyin verify begin");
  logs::Debug("接收到抖音回调参数:", FormValues(*order.Context));
  Params params = FormParams(*order.Context);
  std::string sign = params["sign"];
  // The signature cannot cover itself, so it leaves the map before GetSign builds the text.
  params.erase("sign");
  const auto local = GetSign(params, AppSecrect);
  if (!local) logs::Waring("douyin callback refused:", local.error().Text());

  VerifyResult result;
  // The test of local comes first because *local may be read only when GetSign succeeded.
  if (!local || !CheckSign("douyin", *local, sign)) {
    logs::Info("签名错误, 抖音签名:", sign);
    result["response_text"] = "FAIL";
    out = std::move(result);
    return base::Fail("sign error");
  }
  // Stands for both the unpaid and the paid answer; only a refused amount below turns it back into
  // FAIL.
  result["response_text"] = "SUCCESS";
  // A signed notice with another status is acknowledged and returns no error, yet the result has
  // no order_id or amount. An ok status alone therefore does not mean paid.
  if (params["status"] != "2") {
    logs::Info("抖音返回订单状态码错误:", FormValues(*order.Context));
    out = std::move(result);
    return {};
  }
  // Parsed before any order field is set, so a refused amount leaves only the FAIL answer in the
  // result.
  const auto fen = ParseFen(params["amount"]);
  if (!fen) {
    logs::Waring("douyin callback refused:", fen.error().Text());
    result["response_text"] = "FAIL";
    out = std::move(result);
    return std::unexpected(fen.error());
  }
  result["order_id"] = params["cp_order_id"];
  result["transaction_id"] = params["log_id"];
  result["amount"] = std::to_string(*fen);
  out = std::move(result);
  return {};
}

}  // namespace

PaymentPtr newDouYin(std::string_view settings) {
  auto c = std::make_shared<DouYinPay>();
  if (auto st = pkg::Json.Unmarshal(settings, *c); !st) {
    logs::Errorf("instance douyin error:%s", st.error().Text());
    return nullptr;
  }
  // Settings can decode without a usable secret, so KeysPresent decides here whether an instance
  // is given at all.
  if (!KeysPresent({{"app_secrect", c->AppSecrect}})) return nullptr;
  return c;
}

}  // namespace tillwork::payments::toutiao
