// The Lorlor channel: Unify posts a form order with signed X-ZN headers and
// hands the platform's whole answer to the game; the platform's callback
// carries the same kind of signed headers, and those are what is checked.

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "configs/deploy.h"
#include "internal/payments/brovin/brovin.h"
#include "internal/payments/brovin/brovin_sign.h"
#include "internal/payments/orderno.h"
#include "internal/payments/toolbox.h"
#include "internal/pkg/pkg.h"
#include "logs/logs.h"
#include "platform/base/fields.h"
#include "platform/http/context.h"
#include "platform/httpclient/client.h"

namespace tillwork::payments::brovin {
namespace {

constexpr std::string_view kOrderPath = "/index.php?action=platform.orders";

// A random version-4 UUID in its canonical 36-character form.
std::string newUuid() {
  std::string id = pkg::GetUUID();
  for (size_t at : {20, 16, 12, 8}) id.insert(at, 1, '-');
  return id;
}

std::string failAnswer(int code) {
  return R"({"errCode":)" + std::to_string(code) + R"(,"errDesc":"fail"})";
}

class LorlorPay : public Payment {
 public:
  std::string AppKey;
  std::string AppSecret;

  static constexpr auto Fields() {
    using base::Field;
    using R = LorlorPay;
    return std::make_tuple(Field("AppKey", &R::AppKey, R"(json:"app_key")"),
                           Field("AppSecret", &R::AppSecret, R"(json:"app_secret")"));
  }

  base::Result<std::string> OrderNo() override { return BuildOrderNo(); }
  base::Result<QueryOutcome> Query(std::string_view) override { return base::Fail("Unrealized"); }
  base::Status Unify(const UnifiedOrder& order, UnifyOutcome& out) override;
  base::Status Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) override;

 private:
  std::string sign(const std::string& nonce, const std::string& timestamp,
                   std::string_view path) const {
    return brovin::HeaderSignature(
        {{"X-ZN-AppKey", AppKey}, {"X-ZN-Nonce", nonce}, {"X-ZN-Timestamp", timestamp}}, path,
        AppSecret);
  }
};

base::Status LorlorPay::Unify(const UnifiedOrder& order, UnifyOutcome& out) {
  const auto& p = order.Params;
  const std::string fee_type = ExtValue(p, "fee_type");
  const std::string price =
      std::to_string(fee_type == "1" ? order.OrderPrice / 10 : order.OrderPrice);

  const std::string nonce = newUuid();
  const std::string timestamp =
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count());
  const std::string signature = sign(nonce, timestamp, kOrderPath);

  // Values are form-escaped: a goods name holding "&" or "=" must not add fields.
  const std::string body =
      httpclient::EncodeForm({{"appKey", AppKey},
                              {"body", p.goodsname()},
                              {"outTradeNo", order.OrderNo},
                              {"attach", std::to_string(order.OrderPrice)},
                              {"totalFee", price},
                              {"feeType", fee_type},
                              {"notifyUrl", brovin::CallbackUrl("lorlor", p.appid())}});

  httpclient::Client& client = ProviderClient();
  auto rsp = client.Post(configs::Deploy()->LorlorOrderBase + std::string(kOrderPath),
                         "application/x-www-form-urlencoded", body,
                         {{"X-Zn-Appkey", AppKey},
                          {"X-Zn-Timestamp", timestamp},
                          {"X-Zn-Nonce", nonce},
                          {"X-Zn-Signature", signature}});
  if (!rsp) {
    logs::Error(rsp.error().Text());
    return std::unexpected(rsp.error());
  }
  auto answer = pkg::ParserByteToMapString(rsp->body);
  if (!answer) {
    logs::Error(order.OrderNo, "珞珞下单出错！", answer.error().Text());
    return std::unexpected(answer.error());
  }
  out.Ext2 = std::move(*answer);
  return {};
}

base::Status LorlorPay::Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) {
  const http::Context& ctx = *order.Context;
  const std::string local =
      sign(ctx.GetHeader("X-ZN-Nonce"), ctx.GetHeader("X-ZN-Timestamp"), ctx.Path());

  std::map<std::string, std::string> fields = CallbackFields(ctx.PostFormValues(), "lorlor");
  logs::Info("lorlor回调返回参数:", fields);

  VerifyResult result{{"content_type", "application/json; charset=utf-8"}};
  if (ctx.GetHeader("X-ZN-Signature") != local) {
    result["response_text"] = failAnswer(2);
    logs::Error("珞珞订单:", fields, ",订单签名错误");
    out = std::move(result);
    return base::Fail("sign err");
  }
  auto field = [&](const std::string& key) {
    auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
  };
  if (field("succeed") != "1") {
    result["response_text"] = failAnswer(1);
    logs::Error("珞珞订单:", fields, ",订单状态不成功");
    out = std::move(result);
    return base::Fail("status err");
  }
  result["amount"] = field("attach");
  result["order_id"] = field("outTradeNo");
  result["response_text"] = R"({"errCode":0,"errDesc":"success"})";
  out = std::move(result);
  return {};
}

}  // namespace

PaymentPtr newLorlor(std::string_view settings) {
  auto c = std::make_shared<LorlorPay>();
  if (auto st = pkg::Json.Unmarshal(settings, *c); !st) {
    logs::Error("lorlor settings:", st.error().Text());
    return nullptr;
  }
  if (!KeysPresent({{"app_secret", c->AppSecret}})) return nullptr;
  return c;
}

}  // namespace tillwork::payments::brovin
