// The Oppo mini-game channel: Unify places a pre-order with Oppo's mini-game
// payment API, signed RSA-SHA256 with the service's private key, and hands the
// game the pre-order number with a second signature for its payment call. Oppo
// then posts a form notification signed with its own key.

#include <charconv>
#include <chrono>
#include <iostream>
#include <memory>

#include "configs/deploy.h"
#include "internal/payments/orderno.h"
#include "internal/payments/toolbox.h"
#include "internal/payments/toutiao/toutiao.h"
#include "internal/payments/toutiao/toutiao_form.h"
#include "internal/pkg/pkg.h"
#include "logs/logs.h"
#include "platform/base/fields.h"
#include "platform/crypto/crypto.h"
#include "platform/http/context.h"
#include "platform/httpclient/client.h"
#include "platform/json/json.h"

namespace tillwork::payments::toutiao {
namespace {

// Appended to the deployment's OppoMiniGameBase as it stands, so the base must not end in a slash.
constexpr std::string_view kPreOrderPath = "/jitsopen/api/pay/v1.0/preOrder";

// RSA PKCS#1 v1.5 over SHA-256 of data with a Base64 PKCS#8 key, the raw
// signature. A key that does not decode or parse is an error: an order sent
// with an empty signature could never be paid.
base::Result<std::string> rsaPkcs8Encrypt(std::string_view data, std::string_view private_key) {
  // Each step returns its own error before the next runs, so signing is reached only with a parsed
  // key.
  auto der = crypto::Base64Decode(private_key);
  if (!der) return std::unexpected(der.error());
  auto key = crypto::RsaKey::FromPkcs8Der(*der);
  if (!key) return std::unexpected(key.error());
  return crypto::RsaSign(*key, crypto::Hash::Sha256, data);
}

// Checks a Base64 PKCS#1 v1.5 signature over SHA-256 of data with a Base64
// X.509 public key.
base::Status rsaPkcs8Verify(std::string_view data, std::string_view sign,
                            std::string_view public_key) {
  auto der = crypto::Base64Decode(public_key);
  // Both branches give the same Result type, so the single check below covers a key that is not
  // Base64 and one that does not parse.
  base::Result<crypto::RsaKey> key =
      der ? crypto::RsaKey::FromPublicDer(*der)
          : base::Result<crypto::RsaKey>(std::unexpected(der.error()));
  if (!key) {
    std::cout << key.error().Text() << std::endl;
    return std::unexpected(key.error());
  }
  // The key comes before the signature, so when both are unusable the key's error is the one
  // returned.
  auto raw = crypto::Base64Decode(sign);
  if (!raw) {
    std::cout << raw.error().Text() << std::endl;
    return std::unexpected(raw.error());
  }
  logs::Debugf("base decoder: %v, %v", sign, crypto::Hex(*raw));
  if (auto st = crypto::RsaVerify(*key, crypto::Hash::Sha256, data, *raw); !st) {
    std::cout << st.error().Text() << std::endl;
    return st;
  }
  return {};
}

// An absent key and a key with an empty value look the same to the caller.
std::string ExtValue(const protocol::UnifiedOrder& params, const std::string& key) {
  auto it = params.ext().find(key);
  return it == params.ext().end() ? std::string() : it->second;
}

// A decimal integer, 0 when the text is none.
int64_t DecimalOrZero(const std::string& text) {
  // The whole text must be a number that fits: "2" gives 2, while "2x", " 2", "+2", empty text and
  // an overflowing value give 0.
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && end == text.data() + text.size() ? v : 0;
}

// Lets Unify compare members as text whatever their JSON type: code 200 and code "200" both print
// 200. A missing member prints as null does, <nil>.
std::string PrintedMember(const pkg::AnyMap& m, const std::string& key) {
  auto it = m.find(key);
  return pkg::AnyText(it == m.end() ? json::Value::Null() : it->second);
}

class OppoMinigamePay : public Payment {
 public:
  std::string Appid;
  // Enters the text of the payment signature only, not the pre-order; Unify keeps it out of its
  // log line.
  std::string Appkey;
  std::string PubKey;
  std::string PriKey;  // secret

  static constexpr auto Fields() {
    using base::Field;
    using R = OppoMinigamePay;
    return std::make_tuple(Field("Appid", &R::Appid, R"(json:"appid")"),
                           Field("Appkey", &R::Appkey, R"(json:"appkey")"),
                           Field("PubKey", &R::PubKey, R"(json:"pub_key")"),
                           Field("PriKey", &R::PriKey, R"(json:"pri_key")"));
  }

  base::Result<std::string> OrderNo() override { return BuildOrderNo(); }
  base::Result<QueryOutcome> Query(std::string_view) override { return base::Fail("Unrealized"); }
  base::Status Unify(const UnifiedOrder& order, UnifyOutcome& out) override;
  base::Status Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) override;

 private:
  // Base64 of the signature.
  base::Result<std::string> Sign(std::string_view text) const {
    // Signs both texts of an order, the pre-order and the payment call, with the same private key.
    auto sig = rsaPkcs8Encrypt(text, PriKey);
    if (!sig) {
      logs::Error("oppominigame 下单签名失败:", sig.error().Text());
      return std::unexpected(sig.error());
    }
    return crypto::Base64Encode(*sig);
  }
};

// Signs the parameters, posts them, reads the answer, then signs a second text for the game. Only
// a refused pre-order fails with Ext filled in; a signing or transport failure leaves out as it
// was.
base::Status OppoMinigamePay::Unify(const UnifiedOrder& order, UnifyOutcome& out) {
  logs::Debug("oppominigame下单");
  const auto& p = order.Params;
  // Read once, in milliseconds, because the same value goes into the pre-order, the payment text
  // and Ext. A second reading could give the game a timestamp that paySign does not cover.
  const int64_t timestamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
  // A parameter as the body carries it and as the sign text prints it.
  struct Param {
    // Both forms are made from one value, so a price of 600 travels as the JSON number 600 and is
    // signed as price=600.
    json::Value value;
    std::string text;
  };
  auto text_param = [](std::string v) { return Param{json::Value::String(v), v}; };
  auto number_param = [](int64_t v) { return Param{json::Value::Number(v), std::to_string(v)}; };
  // Ordered by key: the sign text and the body list them in this order.
  std::map<std::string, Param> params = {
      {"appId", text_param(Appid)},
      {"openId", text_param(ExtValue(p, "openId"))},
      {"timestamp", number_param(timestamp)},
      {"productName", text_param(p.goodsname())},
      {"productDesc", text_param(p.goodsname())},
      {"count", number_param(DecimalOrZero(ExtValue(p, "count")))},
      {"price", number_param(order.OrderPrice)},
      {"currency", text_param("CNY")},
      {"cpOrderId", text_param(order.OrderNo)},
      {"appVersion", text_param(ExtValue(p, "appVersion"))},
      {"engineVersion", text_param(ExtValue(p, "engineVersion"))},
      {"callBackUrl", text_param(CallbackURL("oppominigame", p.appid()))},
  };
  std::string text;
  // Runs before sign is added, so the signature is not part of its own text. Values go in
  // unescaped, for example productName=60 gems.
  for (const auto& [k, v] : params) {
    if (!text.empty()) text += '&';
    text += k + "=" + v.text;
  }
  logs::Info("签名源串:", text);
  auto sign = Sign(text);
  // Returning here keeps an unsigned pre-order from being posted.
  if (!sign) return std::unexpected(sign.error());
  // The map puts sign in key order, between productName and timestamp, so timestamp stays the last
  // member of the body.
  params.emplace("sign", text_param(*sign));

  std::vector<std::pair<std::string, json::Value>> members;
  // The JSON values are moved out, so params cannot supply another body after this loop.
  for (auto& [k, v] : params) members.emplace_back(k, std::move(v.value));
  const std::string body = json::Serialize(json::Value::Object(std::move(members)));
  logs::Info("oppominigame 下单请求参数:", body);

  httpclient::Client& client = ProviderClient();
  auto rsp = client.Post(configs::Deploy()->OppoMiniGameBase + std::string(kPreOrderPath),
                         "application/json", body);
  if (!rsp) {
    logs::Error("oppominigame 下单请求失败:", rsp.error().Text());
    return std::unexpected(rsp.error());
  }
  logs::Info("oppominigame 预下单返回:", rsp->body);
  pkg::AnyMap answer;
  // A body that does not parse to a map leaves answer empty. Both code and msg then print <nil>
  // and the order is refused below; the HTTP status is not consulted.
  if (auto m = pkg::ParserByteToMap(rsp->body)) answer = std::move(*m);

  const std::string code = PrintedMember(answer, "code");
  const std::string msg = PrintedMember(answer, "msg");
  auto data = answer.find("data");
  // The tests run in this order because data may be dereferenced only once it is known to exist. A
  // code of 200 with data missing, or with data as plain text, counts as refused.
  if (code != "200" || data == answer.end() || data->second.kind() != json::Value::Kind::Object) {
    // A refused pre-order fails the order with Oppo's message; the game still
    // reads "code".
    out.Ext = UnifyExt{{"code", code}, {"oppoMsg", msg}};
    logs::Waring("oppominigame 预下单失败:", code, " ", msg);
    return base::Fail("oppominigame pre-order refused: code " + code + " " + msg);
  }
  const json::Value* no = data->second.Find("orderNo");
  const std::string order_no = pkg::AnyText(no ? *no : json::Value::Null());
  const std::string ts = std::to_string(timestamp);
  // This text is separate from the pre-order's and keeps its own fixed order: appKey, orderNo,
  // timestamp.
  const std::string pay_text = "appKey=" + Appkey + "&orderNo=" + order_no + "&timestamp=" + ts;
  // Without the app key.
  logs::Info("paySign:", "orderNo=" + order_no + "&timestamp=" + ts);
  auto pay_sign = Sign(pay_text);
  // By now the pre-order has been accepted, but without a payment signature the order still fails
  // and Ext stays unset.
  if (!pay_sign) return std::unexpected(pay_sign.error());
  out.Ext = UnifyExt{{"orderNo", order_no},
                     {"paySign", *pay_sign},
                     {"timestamp", ts},
                     {"code", "200"},
                     {"oppoMsg", msg}};
  return {};
}

// Checks the signature before payResult, and answers both kinds of refusal with the same FAIL
// text; the returned errors differ.
base::Status OppoMinigamePay::Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) {
  logs::Debug("begin");
  logs::Infof("oppominigame 回调参数:%+v", FormValues(*order.Context));
  Params params = FormParams(*order.Context);
  const std::string sign = params["sign"];
  params.erase("sign");
  // userId is posted but not signed, so leaving it in would spoil the text of a genuine notice
  // that carries it.
  params.erase("userId");
  const auto signed_text = SignText(SignFields(params.begin(), params.end()), {.keep_empty = true});
  const std::string text = signed_text ? *signed_text : std::string();
  logs::Info("oppominigame回调签名源串:", text);
  logs::Info("oppominigame回调公钥:", PubKey);

  VerifyResult result;
  // A text that could not be built fails like a bad signature, without trying the key. The
  // underlying error is returned, not a general one.
  if (auto st = signed_text ? rsaPkcs8Verify(text, sign, PubKey)
                            : base::Status(std::unexpected(signed_text.error()));
      !st) {
    logs::Error("oppominigame 验签错误:", st.error().Text());
    result["response_text"] = "result=FAIL&resultMsg=fail";
    out = std::move(result);
    return st;
  }
  // The match is exact, so "ok" is refused, and so is a missing payResult, which reads as empty
  // text.
  if (params["payResult"] != "OK") {
    result["response_text"] = "result=FAIL&resultMsg=fail";
    out = std::move(result);
    return base::Fail("支付状态错误");
  }
  result["order_id"] = params["partnerOrder"];
  result["transaction_id"] = params["notifyId"];
  // The posted price text is handed on without parsing.
  result["amount"] = params["price"];
  result["response_text"] = "result=OK&resultMsg=success";
  out = std::move(result);
  return {};
}

}  // namespace

// Neither key is tried here, so an unusable one shows at the first Unify or Verify.
PaymentPtr newOppoMinigame(std::string_view settings) {
  auto c = std::make_shared<OppoMinigamePay>();
  if (auto st = pkg::Json.Unmarshal(settings, *c); !st) {
    logs::Errorf("instance oppominigame error:%s", st.error().Text());
    return nullptr;
  }
  return c;
}

}  // namespace tillwork::payments::toutiao
