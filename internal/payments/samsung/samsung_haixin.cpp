// The HaiXin channel: the game client gets the order parameters and a key
// derived from the package name; HaiXin posts the payment back as a form signed
// with MD5 over its sorted fields and the app's key.

#include <charconv>
#include <cmath>
#include <memory>

#include "configs/configs.h"
#include "configs/deploy.h"
#include "internal/payments/orderno.h"
#include "internal/payments/samsung/samsung.h"
#include "internal/payments/toolbox.h"
#include "internal/pkg/pkg.h"
#include "logs/logs.h"
#include "platform/base/fields.h"
#include "platform/http/context.h"

namespace tillwork::payments::samsung {
namespace {

// Fields() ties the JSON names to the two members, and newHaiXin fills them through it.
class HaiXinPay : public Payment {
 public:
  std::string PackageName;
  std::string Md5Key;  // secret

  static constexpr auto Fields() {
    using base::Field;
    using R = HaiXinPay;
    return std::make_tuple(Field("PackageName", &R::PackageName, R"(json:"package_name")"),
                           Field("Md5Key", &R::Md5Key, R"(json:"md5_key")"));
  }

  base::Result<std::string> OrderNo() override { return BuildOrderNo(); }
  base::Result<QueryOutcome> Query(std::string_view) override { return base::Fail("Unrealized"); }
  base::Status Unify(const UnifiedOrder& order, UnifyOutcome& out) override;
  // The client pays whole yuan.
  base::Status Carries(uint32_t price) const override { return FitsUnit(price, 100, "yuan"); }
  base::Status Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) override;
};

// Makes no network call: the parameters come from the settings, the order and its ext entries. The
// price is checked first because the division by 100 below would drop a rest, showing 650 fen as 6
// yuan.
base::Status HaiXinPay::Unify(const UnifiedOrder& order, UnifyOutcome& out) {
  if (auto st = Carries(order.OrderPrice); !st) return st;
  const auto& ext = order.Params.ext();
  // An absent entry becomes an empty text, so its name still appears in the result.
  auto value = [&ext](const std::string& key) {
    auto it = ext.find(key);
    return it == ext.end() ? std::string() : it->second;
  };
  out.Ext2 = UnifyExt2{
      {"action", value("action")},
      {"appName", value("appName")},
      {"packageName", PackageName},
      {"tradeNum", order.OrderNo},
      {"goodsPrice", std::to_string(order.OrderPrice / 100)},
      {"goodsName", order.Params.goodsname()},
      {"alipayUserAmount", configs::Deploy()->HaixinPayee},
      {"notifyUrl", CallbackAddress("haixin", order.Params.appid())},
      {"paymentMD5Key", pkg::GetMD5ToLow(PackageName + Md5Key)},
  };
  return {};
}

// Checks run in a fixed order: signature, trade status, amount. The result is assigned at the end,
// so a refusal leaves it as the caller passed it.
base::Status HaiXinPay::Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) {
  const auto& form = order.Context->PostFormValues();
  logs::Debug("接收到海信回调参数:", form);
  std::map<std::string, std::string> params = CallbackFields(form, "haixin");

  SignFields fields;
  // The map yields the fields in key order. The signature fields cannot be part of what they sign.
  for (const auto& [k, v] : params) {
    if (k != "sign" && k != "sign_type") fields.emplace_back(k, v);
  }
  // Empty fields are signed as "name=", so leaving them out would make a genuine callback fail.
  const auto pairs = SignText(fields, {.keep_empty = true});
  if (!pairs) logs::Waring("haixin callback refused:", pairs.error().Text());
  // Logged before the key is appended, which keeps the key out of the log.
  if (pairs) logs::Debug("签名源串:", *pairs);
  // A form with nothing but signature fields gives an empty text and is refused here, before a
  // digest of the key alone could be compared.
  if (!pairs || pairs->empty() ||
      !CheckSign("haixin", pkg::GetMD5ToLow(*pairs + Md5Key), params["sign"])) {
    logs::Error("签名错误:", params);
    return base::Fail("签名错误");
  }
  if (params["trade_status"] != "TRADE_SUCCESS") {
    logs::Debug("支付状态错误:", params);
    return base::Fail("支付状态错误");
  }
  // The fee arrives as yuan text: "6.50" becomes 650 fen, while "1e9" or "-6" is an error.
  const auto fen = YuanToFen(params["total_fee"]);
  if (!fen) {
    logs::Error("金额错误:", fen.error().Text());
    return std::unexpected(fen.error());
  }
  out = VerifyResult{
      {"amount", std::to_string(*fen)},
      {"order_id", params["out_trade_no"]},
      {"transaction_id", params["platform_trade_no"]},
      {"response_text", "success"},
  };
  return {};
}

}  // namespace

PaymentPtr newHaiXin(std::string_view settings) {
  auto c = std::make_shared<HaiXinPay>();
  if (auto st = pkg::Json.Unmarshal(settings, *c); !st) {
    logs::Errorf("instance we chat error:%s", st.error().Text());
    return nullptr;
  }
  // An absent md5_key leaves the member empty, which ends in a null channel just as unreadable
  // settings do.
  if (!KeysPresent({{"md5_key", c->Md5Key}})) return nullptr;
  return c;
}

}  // namespace tillwork::payments::samsung
