// The in-app purchase channel: Unify hands the game its callback address;
// Huawei posts the purchase data with its RSA signature.

#include <charconv>
#include <memory>

#include "configs/configs.h"
#include "internal/payments/huawei/huawei.h"
#include "internal/payments/huawei/huawei_common.h"
#include "internal/payments/orderno.h"
#include "internal/payments/toolbox.h"
#include "internal/pkg/pkg.h"
#include "logs/logs.h"
#include "platform/base/fields.h"
#include "platform/base/format.h"
#include "platform/http/context.h"

namespace tillwork::payments::huawei {
namespace {

// The member's text, or an error naming it when it is absent or not a text.
base::Result<std::string> TextMember(const pkg::AnyMap& data, const std::string& key) {
  // Only a JSON text passes. A number is refused rather than converted, so a developerPayload of
  // 123 ends in this error just as an absent one does.
  auto it = data.find(key);
  if (it == data.end() || it->second.kind() != json::Value::Kind::String) {
    return base::Fail(base::Sprintf("purchase data: %s is not a text", key));
  }
  return it->second.Text();
}

// A price in plain decimal digits, without exponent.
base::Result<std::string> PriceText(const pkg::AnyMap& data) {
  auto it = data.find("price");
  if (it == data.end() || it->second.kind() != json::Value::Kind::Number) {
    return base::Fail("purchase data: price is not a number");
  }
  // The fixed form of a double can run to over 300 characters, for very large and for tiny values
  // alike, and 512 holds any finite one. Fixed notation matters because ParseFen reads digits: 1e6
  // is written as 1000000.
  char buf[512];
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, it->second.AsDouble(), std::chars_format::fixed);
  if (ec != std::errc()) return base::Fail("purchase data: price out of range");
  // The price is already in fen, so nothing is multiplied by 100. ParseFen refuses what is not a
  // whole amount in range, such as 600.5 or -600.
  auto fen = ParseFen(std::string_view(buf, end));
  if (!fen) return std::unexpected(fen.error());
  return std::to_string(*fen);
}

class Huaweifx : public Payment {
 public:
  std::string PubKey;  // Huawei's in-app purchase key

  static constexpr auto Fields() {
    return std::make_tuple(base::Field("PubKey", &Huaweifx::PubKey, R"(json:"pub_key")"));
  }

  base::Result<std::string> OrderNo() override { return BuildOrderNo(); }
  base::Result<QueryOutcome> Query(std::string_view) override { return base::Fail("Unrealized"); }
  // No request goes out. The word hwjos must match the callback route that leads back to this
  // channel, and the appid completes the path.
  base::Status Unify(const UnifiedOrder& order, UnifyOutcome& out) override {
    out.Ext = UnifyExt{{"callbackurl", CallbackAddress("hwjos", order.Params.appid())}};
    return {};
  }
  base::Status Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) override;
};

// The checks run from presence to signature, JSON, state and fields, answering 601, 602, 603, 604
// and 603 in turn. Each refusal fills out as well as returning an error, so the caller still has a
// body to send to Huawei.
base::Status Huaweifx::Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) {
  const http::Context& ctx = *order.Context;
  logs::Debug("接收到huaweifx回调参数:", ctx.PostFormValues());
  VerifyResult result;
  result["content_type"] = huawei::kJsonContentType;
  // This moves result away, so it may run only once per call and result must not be read
  // afterwards. The paid path fills out by itself.
  const auto done = [&](std::string response) {
    result["response_text"] = std::move(response);
    out = std::move(result);
  };

  huawei::Params params = huawei::FormParams(ctx);
  const std::string& data = params["purchaseData"];
  const std::string& signature = params["purchaseSignature"];
  if (data.empty() || signature.empty()) {
    logs::Error("huaweifx验证缺少参数");
    done(huawei::huaweifxfail("601"));
    return base::Fail("param err");
  }
  // The signature covers the posted text byte for byte. It is checked before parsing, and on the
  // raw text, because re-encoded JSON could differ in spacing or member order.
  if (auto st = huawei::rsaPkcs8Verify(data, signature, PubKey); !st) {
    logs::Error("purchaseData:", data, " purchaseSignature:", signature, " pubkey:", PubKey);
    logs::Error("huaweifx验证失败:", st.error().Text());
    done(huawei::huaweifxfail("602"));
    return st;
  }
  auto purchase = pkg::ParserByteToMap(data);
  if (!purchase) {
    done(huawei::huaweifxfail("603"));
    logs::Error("huaweifx解析失败:", purchase.error());
    return base::Fail(purchase.error());
  }
  // Comparing as text lets the number 0 and the text "0" both count as paid. An absent member
  // becomes "<nil>" and is refused with 604, never taken for zero.
  const auto state = purchase->find("purchaseState");
  const std::string state_text = state == purchase->end() ? "<nil>" : pkg::AnyText(state->second);
  if (state_text != "0") {
    done(huawei::huaweifxfail("604"));
    return base::Fail("支付状态错误" + state_text);
  }
  // The first error travels down the chain: if price is a text, amount holds the error, and
  // order_id and transaction_id copy it. One test of transaction_id therefore covers all three,
  // and the dereferences below rely on it.
  auto amount = PriceText(*purchase);
  auto order_id = amount ? TextMember(*purchase, "developerPayload") : amount;
  auto transaction_id = order_id ? TextMember(*purchase, "orderId") : order_id;
  if (!transaction_id) {
    done(huawei::huaweifxfail("603"));
    logs::Error("huaweifx解析失败:", transaction_id.error());
    return base::Fail(transaction_id.error());
  }
  result["amount"] = std::move(*amount);
  // The names cross here: our order number comes from developerPayload, while Huawei's orderId
  // becomes the transaction_id.
  result["order_id"] = std::move(*order_id);
  result["transaction_id"] = std::move(*transaction_id);
  result["response_text"] = R"({"status":0,"msg":"done"})";
  logs::Infof("huaweifx验证成功:%+v", result);
  out = std::move(result);
  return {};
}

}  // namespace

PaymentPtr newHuaweifx(std::string_view settings) {
  auto c = std::make_shared<Huaweifx>();
  // Only the decoding is checked. A pub_key that is no key still gives an instance, and its
  // callbacks then fail in Verify.
  if (auto st = pkg::Json.Unmarshal(settings, *c); !st) {
    logs::Errorf("instance we chat error:%s", st.error().Text());
    return nullptr;
  }
  return c;
}

}  // namespace tillwork::payments::huawei
