// The Brovin channel: Unify posts a JSON order with signed X-ZN headers and
// hands the platform's order id to the game; the platform calls back with a
// form signed with an MD5 over its sorted fields and the app's secret.

#include <charconv>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "internal/payments/brovin/brovin.h"
#include "internal/payments/brovin/brovin_sign.h"
#include "internal/payments/orderno.h"
#include "internal/payments/toolbox.h"
#include "internal/pkg/pkg.h"
#include "logs/logs.h"
#include "platform/base/fields.h"
#include "platform/http/context.h"
#include "platform/httpclient/client.h"
#include "platform/json/json.h"

namespace tillwork::payments::brovin {
namespace {

// A decimal number with an optional sign; 0 when the text is not one.
int64_t atoiOrZero(std::string_view s) {
  // from_chars accepts a leading minus but no plus, so one plus is dropped first; a second one
  // makes the text no number.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return 0;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Trailing text and overflow both give 0: "7x" stops before the end, and a value too large for
  // int64_t sets ec.
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return n;
}

int64_t unixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The JSON body of an order. Unify fills it with designated initializers, which must follow the
// declaration order here, and Fields() sets the key order that the test compares byte for byte.
struct ParmReq {
  std::string AppId;
  std::string OpenId;
  std::string OutTradeNo;
  int64_t TotalFee = 0;
  int64_t FeeType = 0;
  int64_t PayChannel = 0;
  std::string NotifyUrl;
  std::string Attach;
  std::string Description;

  static constexpr auto Fields() {
    using base::Field;
    using R = ParmReq;
    return std::make_tuple(Field("AppId", &R::AppId, R"(json:"appId")"),
                           Field("OpenId", &R::OpenId, R"(json:"openId")"),
                           Field("OutTradeNo", &R::OutTradeNo, R"(json:"outTradeNo")"),
                           Field("TotalFee", &R::TotalFee, R"(json:"totalFee")"),
                           Field("FeeType", &R::FeeType, R"(json:"feeType")"),
                           Field("PayChannel", &R::PayChannel, R"(json:"payChannel")"),
                           Field("NotifyUrl", &R::NotifyUrl, R"(json:"notifyUrl")"),
                           Field("Attach", &R::Attach, R"(json:"attach")"),
                           Field("Description", &R::Description, R"(json:"description")"));
  }
};

struct H5RspData {
  std::string OrderId;

  static constexpr auto Fields() {
    return std::make_tuple(base::Field("OrderId", &H5RspData::OrderId, R"(json:"orderId")"));
  }
};

// Unify acts on Code and Data.OrderId alone; a code that is not a number makes the decoding fail.
struct H5Rsp {
  int64_t Code = 0;
  std::string Msg;
  H5RspData Data;

  static constexpr auto Fields() {
    using base::Field;
    using R = H5Rsp;
    return std::make_tuple(Field("Code", &R::Code, R"(json:"code")"),
                           Field("Msg", &R::Msg, R"(json:"msg")"),
                           Field("Data", &R::Data, R"(json:"data")"));
  }
};

// newBrovin fills the four settings from JSON and the methods only read them. UrlPath is kept
// apart from Url because the header signature covers the path without the host.
class Brovin : public Payment {
 public:
  std::string Url;
  std::string UrlPath;
  std::string AppId;
  std::string Secret;

  static constexpr auto Fields() {
    using base::Field;
    using R = Brovin;
    return std::make_tuple(Field("Url", &R::Url, R"(json:"url")"),
                           Field("UrlPath", &R::UrlPath, R"(json:"url_path")"),
                           Field("AppId", &R::AppId, R"(json:"app_id")"),
                           Field("Secret", &R::Secret, R"(json:"secret")"));
  }

  base::Result<std::string> OrderNo() override { return BuildOrderNo(); }
  base::Result<QueryOutcome> Query(std::string_view) override { return base::Fail("Unrealized"); }
  // The platform charges totalFee, in tenths of a yuan unless the game asks for
  // fen with feeType "2", while the callback pays the fen of attach: a price
  // with fen would be charged less than it is paid.
  base::Status Carries(uint32_t price) const override {
    // 605 leaves 5 fen over and is refused, while 600 and 0 pass.
    return FitsUnit(price, 10, "tenths of a yuan");
  }
  // The exact text "2" decides here and again in Unify. Both comparisons must stay the same, or an
  // order accepted here could be refused there.
  base::Status CarriesOrder(const UnifiedOrder& order) const override {
    if (ExtValue(order.Params, "feeType") == "2") return {};
    return Carries(order.OrderPrice);
  }
  base::Status Unify(const UnifiedOrder& order, UnifyOutcome& out) override;
  base::Status Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) override;
};

// Builds the body, signs the headers, posts, and reads the platform's order id into out.Ext2. On a
// refused price, a failed request or an undecodable answer it returns the error and leaves out
// untouched.
base::Status Brovin::Unify(const UnifiedOrder& order, UnifyOutcome& out) {
  const auto& p = order.Params;
  const std::string fee_type = ExtValue(p, "feeType");
  // TotalFee starts in tenths of a yuan and Attach keeps the fen: a price of 1990 gives 199 and
  // "1990". The division drops a remainder, so the branches below must either replace TotalFee or
  // refuse the price.
  ParmReq req{
      .AppId = AppId,
      .OpenId = ExtValue(p, "openid"),
      .OutTradeNo = order.OrderNo,
      .TotalFee = order.OrderPrice / 10,
      .FeeType = atoiOrZero(fee_type),
      .PayChannel = 0,
      .NotifyUrl = brovin::CallbackUrl("brovin", p.appid()),
      .Attach = std::to_string(order.OrderPrice),
      .Description = p.goodsname(),
  };
  // The text is compared, not the parsed number: "02" is sent as feeType 2 but still charged in
  // tenths. The game's payChannel is passed on only in this branch and stays 0 otherwise.
  if (fee_type == "2") {
    req.TotalFee = order.OrderPrice;
    req.PayChannel = atoiOrZero(ExtValue(p, "payChannel"));
  } else if (auto st = Carries(order.OrderPrice); !st) {
    // Second guard behind Carries: totalFee never drops the fen of attach.
    logs::Error(order.OrderNo, "h5下单出错！", st.error().Text());
    return st;
  }
  const std::string body = json::Marshal(req);
  logs::Debug(body);

  const std::string timestamp = std::to_string(unixMillis());
  // The clock is read a second time, so the nonce may come from a later millisecond than the
  // timestamp.
  const std::string nonce = pkg::GetMD5ToLow(std::to_string(unixMillis()));
  // The same timestamp, nonce and UrlPath must go into the signature and into the request, or the
  // platform computes another MD5.
  const std::string sign = brovin::HeaderSignature(
      {{"X-ZN-AppId", AppId}, {"X-ZN-Nonce", nonce}, {"X-ZN-Timestamp", timestamp}}, UrlPath,
      Secret);

  httpclient::Client& client = ProviderClient();
  // The header names are spelled differently from the signing text. HTTP ignores their case, but
  // the MD5 does not, so the spelling in the signature above is the one that matters.
  auto rsp = client.Post(Url + UrlPath, "application/json;charset=UTF-8", body,
                         {{"X-Zn-Appid", AppId},
                          {"X-Zn-Timestamp", timestamp},
                          {"X-Zn-Nonce", nonce},
                          {"X-Zn-Signature", sign}});
  if (!rsp) {
    logs::Error(order.OrderNo, "h5下单请求出错！", rsp.error().Text());
    return std::unexpected(rsp.error());
  }
  logs::Debug("H5回调信息参数:", rsp->body);
  H5Rsp answer;
  if (auto st = json::Unmarshal(rsp->body, answer); !st) {
    logs::Error(order.OrderNo, "h5下单出错！", st.error().Text());
    return st;
  }
  // The result rests on the body's code, not on the HTTP status. A nonzero code still returns
  // success, with Ext2 left unset.
  if (answer.Code == 0) out.Ext2 = UnifyExt2{{"transaction_id", answer.Data.OrderId}};
  return {};
}

// Recomputes the callback's signature, then turns its fields into the result. Each path sets out,
// refusals included, because response_text carries the answer for the platform: code 0 when
// accepted, code 1 when not.
base::Status Brovin::Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) {
  std::map<std::string, std::string> fields =
      CallbackFields(order.Context->PostFormValues(), "brovin");

  std::string text;
  // The map iterates in byte order of the keys, which gives the sorting the signature needs.
  // Fields b=2, a=1 and sign=x become "a=1&b=2", followed directly by the secret; empty values
  // stay in as "k=".
  for (const auto& [k, v] : fields) {
    if (k == "sign") continue;
    if (!text.empty()) text += '&';
    text += k + "=" + v;
  }
  text += Secret;
  const std::string local = pkg::GetMD5(text);

  VerifyResult result{{"content_type", "application/json; charset=utf-8"}};
  auto field = [&](const std::string& key) {
    auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
  };
  // The comparison is case-sensitive, so a lower-case sign is refused. A missing field reads as
  // empty and fails too, and a genuine callback with another status gets the same error as a bad
  // signature.
  if (field("sign") != local || field("succed") != "SUCCESS") {
    result["response_text"] = R"({"code":1})";
    out = std::move(result);
    return base::Fail("sign err");
  }
  // The amount is read only after the signature holds. Text such as "19.99" is refused, so no
  // order id or amount is set.
  const auto fen = ParseFen(field("attach"));
  if (!fen) {
    logs::Waring("brovin callback refused:", fen.error().Text());
    result["response_text"] = R"({"code":1})";
    out = std::move(result);
    return std::unexpected(fen.error());
  }
  result["response_text"] = R"({"code":0})";
  result["order_id"] = field("outTradeNo");
  result["transaction_id"] = field("orderId");
  result["amount"] = std::to_string(*fen);
  logs::Info("H5回调验证成功！", field("orderid"));
  out = std::move(result);
  return {};
}

}  // namespace

// Decodes a channel row's settings. The caller gets nullptr, not an error, when they are
// unreadable or the secret is not accepted.
PaymentPtr newBrovin(std::string_view settings) {
  auto c = std::make_shared<Brovin>();
  if (auto st = pkg::Json.Unmarshal(settings, *c); !st) {
    logs::Error("brovin settings:", st.error().Text());
    return nullptr;
  }
  // Only the secret is checked here, since both the header signature and the callback MD5 depend
  // on it; an empty url or app_id is not caught at this point.
  if (!KeysPresent({{"secret", c->Secret}})) return nullptr;
  return c;
}

}  // namespace tillwork::payments::brovin
