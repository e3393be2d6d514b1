// The old Baidu channel: Baidu reports a payment in the callback's query
// string, signed with MD5 over six fields and the secret.

#include "internal/payments/baidu/baidu.h"

#include <charconv>
#include <limits>
#include <map>
#include <memory>

#include "internal/payments/orderno.h"
#include "internal/payments/toolbox.h"
#include "internal/pkg/pkg.h"
#include "logs/logs.h"
#include "platform/base/fields.h"
#include "platform/base/format.h"
#include "platform/http/context.h"

namespace tillwork::payments::baidu {
namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";

// A payment channel whose one working step is Verify. newBaidu fills the fields once and they are
// only read afterwards, so Verify keeps no state between callbacks.
class BaiduPay : public Payment {
 public:
  // When set, Verify requires the callback's appid to equal it.
  std::string AppId;      // not used
  std::string AppKey;     // not used
  std::string SecretKey;  // appended to every sign text

  static constexpr auto Fields() {
    using base::Field;
    using R = BaiduPay;
    return std::make_tuple(Field("AppId", &R::AppId, R"(json:"app_id")"),
                           Field("AppKey", &R::AppKey, R"(json:"app_key")"),
                           Field("SecretKey", &R::SecretKey, R"(json:"secret_key")"));
  }

  base::Result<std::string> OrderNo() override { return BaiDuBuildOrderNo(); }
  base::Result<QueryOutcome> Query(std::string_view) override { return base::Fail("Unrealized"); }
  // Succeeds without touching the outcome, so success here does not mean that an order was placed.
  base::Status Unify(const UnifiedOrder&, UnifyOutcome&) override { return {}; }
  base::Status Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) override;
};

base::Status BaiduPay::Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) {
  logs::Debug("baidu verify begin");
  auto single = SingleValues(order.Context->QueryValues());
  if (!single) {
    out = VerifyResult{{"response_text", "fail"}, {"content_type", std::string(kHtml)}};
    logs::Waring("baidu callback refused:", single.error().Text());
    return base::Fail("Sign err");
  }
  const Params params = std::move(*single);
  logs::Debugf("百度回调参数 %v", params);

  auto value = [&params](const char* key) {
    auto it = params.find(key);
    return it == params.end() ? std::string() : it->second;
  };
  const std::string signed_values = value("appid") + value("orderid") + value("amount") +
                                    value("unit") + value("status") + value("paychannel");
  logs::Debugf("百度待签名串 %v", signed_values);
  const std::string local_sign = pkg::GetMD5ToLow(signed_values + SecretKey);
  const std::string sign = value("sign");

  if (!CheckSign("baidu", local_sign, sign)) {
    out = VerifyResult{{"response_text", "fail"}, {"content_type", std::string(kHtml)}};
    logs::Waring("baidu sign err", params);
    return base::Fail("Sign err");
  }
  if (value("status") != "success") {
    out = VerifyResult{};
    logs::Waring("无效的订单！", params);
    return base::Fail("失败的订单！");
  }

  VerifyResult result{{"order_id", value("cpdefinepart")},
                      {"transaction_id", value("orderid")},
                      {"response_text", "success"},
                      {"content_type", std::string(kHtml)}};
  const std::string amount = value("amount");
  // A leading zero would let the last digit of the order id move into the
  // amount unnoticed.
  const base::Result<uint32_t> fen = amount.size() > 1 && amount[0] == '0' && amount[1] != '.'
                                         ? base::Result<uint32_t>(base::Fail(base::Sprintf(
                                               "amount %q has a leading zero", amount)))
                                     : value("unit") == "yuan" ? YuanToFen(amount)
                                                               : ParseFen(amount);
  if (!fen) {
    out.reset();
    return std::unexpected(fen.error());
  }
  result["amount"] = std::to_string(*fen);
  if (value("unit") != "yuan") logs::Info("百度回调验证成功！", value("cpdefinepart"));
  out = std::move(result);
  return {};
}

}  // namespace

PaymentPtr newBaidu(std::string_view settings) {
  auto c = std::make_shared<BaiduPay>();
  if (auto st = pkg::Json.Unmarshal(settings, *c); !st) {
    logs::Errorf("instance we chat error:%s", st.error().Text());
    return nullptr;
  }
  if (!KeysPresent({{"secret_key", c->SecretKey}})) return nullptr;
  return c;
}

}  // namespace tillwork::payments::baidu
