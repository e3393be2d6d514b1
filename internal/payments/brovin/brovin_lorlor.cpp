// The Lorlor channel: Unify posts a form order with signed X-ZN headers and
// hands the platform's whole answer to the game; the platform's callback
// carries the same kind of signed headers, and those are what is checked.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "configs/deploy.h"
#include "internal/payments/brovin/brovin.h"
#include "internal/payments/brovin/brovin_sign.h"
#include "internal/payments/callback_peer.h"
#include "internal/payments/orderno.h"
#include "internal/payments/toolbox.h"
#include "internal/pkg/pkg.h"
#include "logs/logs.h"
#include "platform/base/fields.h"
#include "platform/http/context.h"
#include "platform/httpclient/client.h"

namespace tillwork::payments::brovin {
namespace {

// The query string belongs to the signed text as well as to the address posted to, so both uses
// must take this one constant.
constexpr std::string_view kOrderPath = "/index.php?action=platform.orders";

// A random version-4 UUID in its canonical 36-character form.
std::string newUuid() {
  std::string id = pkg::GetUUID();
  // The dashes go in from the back, so no insert shifts the places still to come: 32 characters
  // are cut into groups of 8, 4, 4, 4 and 12.
  for (size_t at : {20, 16, 12, 8}) id.insert(at, 1, '-');
  return id;
}

// A callback's timestamp may be this far from now either way.
constexpr int64_t kTimestampWindow = 600;

// Unix seconds of a timestamp header (13 digits: milliseconds); none when it is
// not plain digits.
std::optional<int64_t> timestampSeconds(std::string_view ts) {
  // At most 13 digits keep the sum below far inside int64_t, so the loop needs no overflow check.
  if (ts.empty() || ts.size() > 13) return std::nullopt;
  int64_t v = 0;
  for (char c : ts) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  // 1766361600000 becomes 1766361600. Shorter values are taken as seconds already.
  return ts.size() == 13 ? v / 1000 : v;
}

// Verify answers code 2 when the network, signature or timestamp is refused, and code 1 when those
// pass but the order is unpaid or its amount unreadable.
std::string failAnswer(int code) {
  return R"({"errCode":)" + std::to_string(code) + R"(,"errDesc":"fail"})";
}

// The keys are filled in once, before the channel is handed out; after that each call keeps its
// state in locals. Unify sends the price in fen as attach and Verify reads it back from there, so
// the paid amount does not depend on the unit totalFee was charged in.
class LorlorPay : public Payment {
 public:
  explicit LorlorPay(const base::Clock& clock) : clock_(clock) {}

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
  // fee_type "1" charges tenths of a yuan while the callback pays the fen of
  // attach: a price with fen would be charged less than it is paid.
  base::Status CarriesOrder(const UnifiedOrder& order) const override {
    // 1990 fen fits as 199 tenths. 1999 is refused, since Unify would charge 199 tenths while
    // attach still said 1999. With any other fee_type the fen go out unchanged and need no check.
    if (ExtValue(order.Params, "fee_type") != "1") return {};
    return FitsUnit(order.OrderPrice, 10, "tenths of a yuan");
  }
  base::Status Unify(const UnifiedOrder& order, UnifyOutcome& out) override;
  base::Status Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) override;

 private:
  // Unify and Verify both sign through here, so a change alters outgoing orders and accepted
  // callbacks together. The app key is the configured one even for a callback, whose own
  // X-ZN-AppKey header is not read.
  std::string sign(const std::string& nonce, const std::string& timestamp,
                   std::string_view path) const {
    return brovin::HeaderSignature(
        {{"X-ZN-AppKey", AppKey}, {"X-ZN-Nonce", nonce}, {"X-ZN-Timestamp", timestamp}}, path,
        AppSecret);
  }

  // Held by reference: the clock must outlive the channel. Verify measures the timestamp window
  // with it, while Unify dates orders by the system clock.
  const base::Clock& clock_;
};

base::Status LorlorPay::Unify(const UnifiedOrder& order, UnifyOutcome& out) {
  const auto& p = order.Params;
  const std::string fee_type = ExtValue(p, "fee_type");
  // The division truncates, 1999 giving 199; it is exact only for the prices CarriesOrder accepts.
  const std::string price =
      std::to_string(fee_type == "1" ? order.OrderPrice / 10 : order.OrderPrice);

  const std::string nonce = newUuid();
  const std::string timestamp =
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count());
  // The nonce and timestamp signed here must be the very strings sent as headers below, or the
  // signature would not match them.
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
  // Ext2 is set only at this point, so a failed call leaves out untouched. The answer's errCode is
  // not examined here: a JSON object that reports an error still counts as success and is passed
  // on.
  out.Ext2 = std::move(*answer);
  return {};
}

// The checks go from who is calling to what is said: network, signature, timestamp, payment state,
// amount. Each refusal fills out with the answer for the platform besides returning the error.
base::Status LorlorPay::Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) {
  const http::Context& ctx = *order.Context;
  // The signature leaves the body out: only the platform's networks may call.
  if (auto peer = CallbackPeerAllowed("lorlor", ctx); !peer) {
    out = VerifyResult{{"content_type", "application/json; charset=utf-8"},
                       {"response_text", failAnswer(2)}};
    return peer;
  }
  // Path() leaves the query string off, so "/callback/lorlor/1001?x=1" signs like
  // "/callback/lorlor/1001", while another last segment gives another signature.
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
  // A signed timestamp dates the callback: an old one is a replay.
  if (const std::string ts = ctx.GetHeader("X-ZN-Timestamp"); !ts.empty()) {
    const auto seconds = timestampSeconds(ts);
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
    // Both bounds are inclusive: a callback 600 seconds old passes, one of 601 does not. A
    // timestamp that is not plain digits is refused the same way.
    if (!seconds || *seconds < now - kTimestampWindow || *seconds > now + kTimestampWindow) {
      result["response_text"] = failAnswer(2);
      logs::Error("珞珞订单:", fields, ",timestamp outside the window: ", ts);
      out = std::move(result);
      return base::Fail("timestamp err");
    }
  }
  // A missing key reads as empty text, so a callback without succeed counts as unpaid.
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
  const auto fen = ParseFen(field("attach"));
  if (!fen) {
    result["response_text"] = failAnswer(1);
    logs::Error("珞珞订单:", fields, ",", fen.error().Text());
    out = std::move(result);
    return std::unexpected(fen.error());
  }
  // Amount and order id are added only after the checks above, so a refused result holds nothing
  // but the answer and its content type.
  result["amount"] = std::to_string(*fen);
  result["order_id"] = field("outTradeNo");
  result["response_text"] = R"({"errCode":0,"errDesc":"success"})";
  out = std::move(result);
  return {};
}

}  // namespace

PaymentPtr newLorlor(std::string_view settings) {
  return newLorlorAt(settings, base::SystemClock());
}

PaymentPtr newLorlorAt(std::string_view settings, const base::Clock& clock) {
  auto c = std::make_shared<LorlorPay>(clock);
  if (auto st = pkg::Json.Unmarshal(settings, *c); !st) {
    logs::Error("lorlor settings:", st.error().Text());
    return nullptr;
  }
  // The secret is the only key required here; without it the signature would rest on nothing
  // private.
  if (!KeysPresent({{"app_secret", c->AppSecret}})) return nullptr;
  return c;
}

}  // namespace tillwork::payments::brovin
