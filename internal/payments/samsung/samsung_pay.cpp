// The Samsung channel: Unify places the order at Samsung's payment service with
// an RSA-MD5 signed transdata and hands Samsung's answer to the game client;
// Samsung posts the payment back as a transdata signed under its own key.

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
#include "platform/base/format.h"
#include "platform/http/context.h"
#include "platform/httpclient/client.h"
#include "platform/json/json.h"

namespace tillwork::payments::samsung {
namespace {

// Samsung's transdata; zero values other than WaresId are left out.
struct TransData {
  std::string AppId;
  int64_t WaresId = 0;
  std::string CpOrderId;
  float Price = 0;
  std::string Currency;
  std::string AppUserId;
  std::string CpPrivateInfo;
  std::string NotifyUrl;
  // Unify leaves this member and those below it at zero or empty, so they do not appear in an
  // order. Verify reads the callback through a generic map and not through this struct.
  int64_t CrAnsType = 0;
  int64_t FeeType = 0;
  double Money = 0;
  int64_t PayType = 0;
  int64_t Result = 0;
  std::string TransId;
  std::string TransTime;

  // The order of the entries is the order of the members in the JSON text. That text is signed as
  // it stands, and the test compares it byte for byte.
  static constexpr auto Fields() {
    using base::Field;
    using R = TransData;
    return std::make_tuple(
        Field("AppId", &R::AppId, R"(json:"appid,omitempty")"),
        Field("WaresId", &R::WaresId, R"(json:"waresid")"),
        Field("CpOrderId", &R::CpOrderId, R"(json:"cporderid,omitempty")"),
        Field("Price", &R::Price, R"(json:"price,omitempty")"),
        Field("Currency", &R::Currency, R"(json:"currency,omitempty")"),
        Field("AppUserId", &R::AppUserId, R"(json:"appuserid,omitempty")"),
        Field("CpPrivateInfo", &R::CpPrivateInfo, R"(json:"cpprivateinfo,omitempty")"),
        Field("NotifyUrl", &R::NotifyUrl, R"(json:"notifyurl,omitempty")"),
        Field("CrAnsType", &R::CrAnsType, R"(json:"cranstype,omitempty")"),
        Field("FeeType", &R::FeeType, R"(json:"feetype,omitempty")"),
        Field("Money", &R::Money, R"(json:"money,omitempty")"),
        Field("PayType", &R::PayType, R"(json:"paytype,omitempty")"),
        Field("Result", &R::Result, R"(json:"result,omitempty")"),
        Field("TransId", &R::TransId, R"(json:"transid,omitempty")"),
        Field("TransTime", &R::TransTime, R"(json:"transtime,omitempty")"));
  }
};

class SamSungPay : public Payment {
 public:
  std::string AppId;
  std::string PriKey;  // secret
  // Samsung's key for checking callbacks; it is not the counterpart of PriKey, which signs the
  // orders.
  std::string PubKey;

  static constexpr auto Fields() {
    using base::Field;
    using R = SamSungPay;
    return std::make_tuple(Field("AppId", &R::AppId, R"(json:"appid")"),
                           Field("PriKey", &R::PriKey, R"(json:"priKey")"),
                           Field("PubKey", &R::PubKey, R"(json:"pubKey")"));
  }

  base::Result<std::string> OrderNo() override { return BuildOrderNo(); }
  base::Result<QueryOutcome> Query(std::string_view) override { return base::Fail("Unrealized"); }
  base::Status Unify(const UnifiedOrder& order, UnifyOutcome& out) override;
  // Samsung takes whole yuan.
  base::Status Carries(uint32_t price) const override { return FitsUnit(price, 100, "yuan"); }
  base::Status Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) override;
};

httpclient::Client& client() { return ProviderClient(); }

// The order address: the payment host on port 7002 unless the setting names a
// port; over TLS when the setting is an https address, else plain HTTP.
std::string orderUrl() {
  std::string host = configs::Deploy()->SamsungPayHost;
  std::string scheme = "http://";
  for (std::string_view given : {"https://", "http://"}) {
    if (host.starts_with(given)) {
      scheme = given;
      host.erase(0, given.size());
      break;
    }
  }
  while (host.ends_with('/')) host.pop_back();
  // The last colon marks a port unless it belongs to a bracketed IPv6 address: "[::1]" gets the
  // default port, "[::1]:8080" keeps its own. The npos test must come first, as it also keeps
  // back() from being called on an empty host.
  const size_t colon = host.rfind(':');
  if (colon == std::string::npos || host.back() == ']' ||
      host.find(']', colon) != std::string::npos) {
    host += ":7002";
  }
  return scheme + host + "/payapi/order";
}

// An absent entry reads as empty text. For the user id that means the member is left out of the
// transdata; for waresid it ends as 0.
std::string extValue(const UnifiedOrder& order, const std::string& key) {
  const auto& ext = order.Params.ext();
  auto it = ext.find(key);
  return it == ext.end() ? "" : it->second;
}

// A decimal integer, 0 when it is not one.
int64_t atoi64(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character that is no digit, so the end has to be compared too:
  // "7a" would otherwise count as 7. Empty and overflowing texts end up as 0 as well.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return v;
}

// Price check, signing, posting and reading the answer follow one another, and each failure
// returns at once, so nothing is posted unless the signature could be made. The output is written
// on success alone.
base::Status SamSungPay::Unify(const UnifiedOrder& order, UnifyOutcome& out) {
  if (auto st = Carries(order.OrderPrice); !st) return st;
  TransData data;
  data.AppId = AppId;
  data.WaresId = atoi64(extValue(order, "waresid"));
  data.CpOrderId = order.OrderNo;
  // Divided as integers before the cast; Carries above has made sure that nothing is lost: 600 fen
  // are written as 6.
  data.Price = static_cast<float>(order.OrderPrice / 100);
  data.Currency = "RMB";
  data.AppUserId = extValue(order, "userid");
  data.CpPrivateInfo = "brovin";
  data.NotifyUrl = CallbackAddress("samsung", order.Params.appid());
  // The line feed belongs to the signed text. The same string is signed and posted, so any change
  // to it must happen before the signature is made.
  const std::string transdata = json::Marshal(data, false) + "\n";

  auto sign = pkg::RsaSignWithMd5(transdata, PriKey);
  if (!sign) {
    logs::Error(sign.error(), order.OrderNo);
    return std::unexpected(sign.error());
  }
  // Form-escaped, so that no value of the transdata can add fields of its own.
  const std::string body = "transdata=" + httpclient::QueryEscape(transdata) +
                           "&sign=" + httpclient::QueryEscape(*sign) + "&signtype=RSA";
  auto rsp = client().Post(orderUrl(), "application/x-www-form-urlencoded", body);
  if (!rsp) {
    logs::Error(rsp.error(), order.OrderNo);
    return std::unexpected(rsp.error());
  }
  // The answer is a form text whose transdata holds JSON. A missing field becomes an empty text,
  // which the JSON parser below then reports as an error.
  const std::string answer_data =
      http::FirstValue(http::ParseQuery(rsp->body), "transdata").value_or("");
  auto answer = pkg::ParserByteToMapString(answer_data);
  if (!answer) {
    logs::Error(answer.error(), order.OrderNo);
    return std::unexpected(answer.error());
  }
  logs::Debug(*answer);
  // A non-empty transid is what marks an accepted order here; the result member is not consulted.
  if (auto it = answer->find("transid"); it != answer->end() && !it->second.empty()) {
    out.Ext2 = std::move(*answer);
    return {};
  }
  logs::Waring(order.OrderNo, "三星下单失败！", *answer);
  auto msg = answer->find("errmsg");
  // The service's message becomes the error text, and stays empty when there is none.
  return base::Fail(msg == answer->end() ? "" : msg->second);
}

// The signature comes first, over the transdata exactly as posted, and only then is the text
// parsed. Unlike the HaiXin channel, each way out sets the result, because Samsung gets a response
// text for refusals too.
base::Status SamSungPay::Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) {
  logs::Debug("samsung verify begin");
  std::map<std::string, std::string> params =
      CallbackFields(order.Context->PostFormValues(), "samsung");
  logs::Debugf("三星回调参数: %v", params);
  // The reference stays valid although params["sign"] may insert an entry below: a std::map does
  // not move its elements.
  const std::string& transdata = params["transdata"];

  VerifyResult result;
  if (auto st = pkg::RsaVerySignWithMD5Base64(transdata, params["sign"], PubKey); !st) {
    logs::Error(st.error(), params);
    out = VerifyResult{{"response_text", "FAILURE"}};
    return base::Fail("sign err");
  }
  // From here the callback is genuine. A payment status other than 0 is still answered with
  // SUCCESS, while the returned error keeps it from counting as paid.
  result["response_text"] = "SUCCESS";
  pkg::AnyMap data;
  // Signed text that is no JSON leaves the map empty, so the result reads as "<nil>" and ends in
  // "status err" below.
  if (auto decoded = pkg::ParserByteToMap(transdata); decoded) {
    data = std::move(*decoded);
  } else {
    logs::Error(decoded.error());
  }
  // Numbers and texts come out alike, so a result of 0 and one of "0" both pass.
  auto text = [&data](const std::string& key) {
    auto it = data.find(key);
    return it == data.end() ? std::string("<nil>") : pkg::AnyText(it->second);
  };
  if (text("result") != "0") {
    out = std::move(result);
    return base::Fail("status err");
  }
  // The amount as the peer wrote it, not as a printed double.
  auto doc = json::Value::Parse(transdata);
  const json::Value* money = doc ? doc->Find("money") : nullptr;
  // The transdata is parsed twice, once into the map and once for money. With a repeated key the
  // two could settle on different members, so such a text is refused outright.
  const auto fen = UniqueJsonKeys(transdata)
                       ? YuanToFen(money ? money->Text() : "")
                       : base::Result<uint32_t>(base::Fail("duplicated field"));
  if (!fen) {
    logs::Error(fen.error(), params);
    // Replaces the prepared SUCCESS: a payment without a usable amount is answered as failed.
    out = VerifyResult{{"response_text", "FAILURE"}};
    return std::unexpected(fen.error());
  }
  result["order_id"] = text("cporderid");
  result["amount"] = std::to_string(*fen);
  result["transaction_id"] = text("transid");
  logs::Info("三星验证成功！", result);
  out = std::move(result);
  return {};
}

}  // namespace

// The keys are not parsed here, so an unusable private key shows up later, as an error of Unify.
PaymentPtr newSamsung(std::string_view settings) {
  auto c = std::make_shared<SamSungPay>();
  if (auto st = pkg::Json.Unmarshal(settings, *c); !st) {
    logs::Errorf("instance we chat error:%s", st.error().Text());
    return nullptr;
  }
  return c;
}

}  // namespace tillwork::payments::samsung
