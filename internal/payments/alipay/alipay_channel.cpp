/*
 * Signs order parameters for Alipay's gateway and decides whether an incoming notification counts
 * as a payment. An order passes through signedParams, which fills the parameter map, signs it
 * through Sign and rsaEncrypt, and adds the signature last; queryForm then turns the map into an
 * escaped query. A notification passes through Verify, which rebuilds the signed text, has
 * RSAVerify check it against the public key, and only then acts on app, seller, status and amount.
 * Both keys are decoded once in the constructor, and a key that cannot be read is kept as an error
 * that surfaces at first use.
 */
#include "internal/payments/alipay/alipay_channel.h"

#include <charconv>
#include <cmath>
#include <utility>

#include "configs/configs.h"
#include "configs/deploy.h"
#include "internal/payments/orderno.h"
#include "internal/payments/toolbox.h"
#include "internal/pkg/pkg.h"
#include "logs/logs.h"
#include "platform/base/format.h"
#include "platform/http/context.h"
#include "platform/httpclient/client.h"

namespace tillwork::payments::alipay {
namespace {

constexpr std::string_view kVerifyFailed = "alipay Failed to verify sign, Please retry";
constexpr std::string_view kContentType = "text/html; charset=utf-8";

struct BizContent {
  std::string Subject;
  std::string OutTradeNo;
  std::string TotalAmount;
  std::string ProductCode;

  // The order of the fields here is the order of the keys in the JSON, so changing it changes the
  // biz_content text that is signed and sent.
  static constexpr auto Fields() {
    using base::Field;
    using R = BizContent;
    return std::make_tuple(Field("Subject", &R::Subject, R"(json:"subject")"),
                           Field("OutTradeNo", &R::OutTradeNo, R"(json:"out_trade_no")"),
                           Field("TotalAmount", &R::TotalAmount, R"(json:"total_amount")"),
                           Field("ProductCode", &R::ProductCode, R"(json:"product_code")"));
  }
};

// The settings without their keys, for log lines.
struct printableSettings {
  std::string AppID, NotifyURL, ReturnURL, Charset, SignType, GatewayURL;

  static constexpr auto Fields() {
    using base::Field;
    using R = printableSettings;
    return std::make_tuple(Field("AppID", &R::AppID), Field("NotifyURL", &R::NotifyURL),
                           Field("ReturnURL", &R::ReturnURL), Field("Charset", &R::Charset),
                           Field("SignType", &R::SignType), Field("GatewayURL", &R::GatewayURL));
  }
};

bool isSpace(char c) { return c == '\n' || c == '\r' || c == ' ' || c == '\t'; }

// Lets a key be stored with line breaks or blanks in its Base64 body, since both keys pass through
// here before decoding.
std::string withoutSpace(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (!isSpace(c)) out += c;
  }
  return out;
}

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Standard Base64; on malformed input, what the whole groups before the fault hold.
std::string decodeLeniently(std::string_view text) {
  if (auto all = crypto::Base64Decode(text)) return *all;
  // A '=' is not counted, so the scan stops at padding as well as at a foreign character.
  size_t good = 0;
  while (good < text.size() && isBase64Char(text[good])) ++good;
  // Rounds down to whole groups of four: with 10 good characters, 10 / 4 * 4 = 8 are decoded,
  // which gives 6 bytes.
  if (auto part = crypto::Base64Decode(text.substr(0, good / 4 * 4))) return *part;
  return {};
}

// What we sign for Alipay: the first value of each name, texts as they are.
std::string signingText(const AliPayParams& params) {
  SignFields fields;
  for (const auto& [name, values] : params) {
    if (!values.empty()) fields.emplace_back(name, values.front());
  }
  // The result is used without a check, so this relies on SignText succeeding when
  // refuse_ambiguous is off.
  return *SignText(fields, {.refuse_ambiguous = false});
}

}  // namespace

// Never refuses a bad key. A channel with an unreadable private key can still verify
// notifications, and one with an unreadable public key can still sign orders. The body reads
// settings_, because the parameter has been moved from by then.
AliPayChannel::AliPayChannel(AliPaySettings settings, AliPayProduct product,
                             const base::Clock& clock)
    : settings_(std::move(settings)),
      product_(product),
      clock_(clock),
      private_key_(base::Fail("no key")),
      public_key_(base::Fail("no key")) {
  auto private_der = crypto::Base64Decode(withoutSpace(settings_.MerchantPrivateKey));
  // Empty text counts as no block at all. The flag lets rsaEncrypt tell text that gave no bytes
  // from bytes that are not a key.
  private_block_ok_ = private_der.has_value() && !private_der->empty();
  private_key_ = private_block_ok_ ? crypto::RsaKey::FromPkcs1Der(*private_der)
                                   : base::Result<crypto::RsaKey>(base::Fail("block空"));
  auto public_der = crypto::Base64Decode(withoutSpace(settings_.AlipayPublicKey));
  public_key_ = public_der && !public_der->empty()
                    ? crypto::RsaKey::FromPublicDer(*public_der)
                    : base::Result<crypto::RsaKey>(base::Fail("no PEM block found"));
}

base::Result<std::string> AliPayChannel::OrderNo() { return BuildOrderNo(); }

// Fails for every order number, so a payment's outcome comes only from Verify.
base::Result<QueryOutcome> AliPayChannel::Query(std::string_view) {
  return base::Fail("Unrealized");
}

// Copies the loggable fields into a type that has no place for a key, so a field added to
// AliPaySettings stays out of the log until it is added there too.
std::string AliPayChannel::printable() const {
  return base::Sprintf(
      "%+v", printableSettings{settings_.AppID, settings_.NotifyURL, settings_.ReturnURL,
                               settings_.Charset, settings_.SignType, settings_.GatewayURL});
}

// Read from the deployment settings at each call; the GatewayURL in the channel's own settings
// plays no part.
std::string AliPayChannel::gateway() { return configs::Deploy()->AlipayGateway; }

// Produces a signature, not a ciphertext: the raw bytes of an RSA signature over the SHA-256 hash
// of data. Sign turns them into Base64.
base::Result<std::string> AliPayChannel::rsaEncrypt(std::string_view data) const {
  if (!private_key_) {
    if (!private_block_ok_) {
      logs::Debug("block空");
      return base::Fail("block空");
    }
    logs::Debug(printable(), "无法还原私钥");
    return base::Fail("无法还原私钥");
  }
  return crypto::RsaSign(*private_key_, crypto::Hash::Sha256, data);
}

base::Result<std::string> AliPayChannel::Sign(const AliPayParams& params) const {
  auto signature = rsaEncrypt(signingText(params));
  if (!signature) return base::Fail(signature.error());
  return crypto::Base64Encode(*signature);
}

// The map gives each name one value in ascending order. The caller must remove sign and sign_type
// first, as Verify does, because they would otherwise become part of the text.
base::Result<std::string> AliPayChannel::GenAlipaySignString(
    const std::map<std::string, std::string>& check) {
  return SignText(SignFields(check.begin(), check.end()), {.recut_fields = kValuesAreText});
}

base::Status AliPayChannel::RSAVerify(std::string_view data, std::string_view sign) const {
  if (!public_key_) {
    logs::Error(printable(), "  Failed to parse RSA public key: %s\n", public_key_.error().Text());
    return base::Fail(public_key_.error());
  }
  // A malformed signature is not refused here but decodes to fewer bytes, or none, and RsaVerify
  // judges those.
  const std::string signature = decodeLeniently(sign);
  logs::Debugf("base decoder: %v, %v", std::string(sign), crypto::Hex(signature));
  auto st = crypto::RsaVerify(*public_key_, crypto::Hash::Sha256, data, signature);
  if (!st) logs::Error(printable(), "Verify sig error, reason: ", st.error().Text());
  return st;
}

// Writes every value of a name, while signingText signs just the first, so each name must hold one
// value for the query to match its signature.
std::string AliPayChannel::queryForm(const AliPayParams& params) {
  std::string out;
  for (const auto& [name, values] : params) {
    for (const std::string& value : values) {
      if (!out.empty()) out += '&';
      out += httpclient::QueryEscape(name) + "=" + httpclient::QueryEscape(value);
    }
  }
  return out;
}

// Builds everything the gateway needs for one order. The private key is first needed at Sign, so
// an unreadable key makes the whole call fail and no parameters are returned.
base::Result<AliPayChannel::signedOrder> AliPayChannel::signedParams(
    const UnifiedOrder& order) const {
  // Prices are held in fen and sent in yuan with two decimals: 600 becomes 6.00 and 123456 becomes
  // 1234.56.
  const std::string yuan = FenToYuan(order.OrderPrice);
  logs::Debug("支付宝商品金额(分)：", order.OrderPrice);
  logs::Debug("支付宝商品金额(元)：", yuan);
  const std::string biz = pkg::Json.Marshal(
      BizContent{order.Params.goodsname(), order.OrderNo, yuan, std::string(product_.ProductCode)});
  logs::Debug(biz);

  signedOrder out;
  out.notify_url = CallbackAddress(product_.Word, order.Params.appid());
  const base::LocalTime now = base::ToLocal(clock_.Now());
  AliPayParams& p = out.params;
  p["app_id"] = {settings_.AppID};
  p["method"] = {std::string(product_.Method)};
  // Left out altogether when empty, so it appears in neither the query nor the signed text.
  if (!settings_.ReturnURL.empty()) p["return_url"] = {settings_.ReturnURL};
  p["notify_url"] = {out.notify_url};
  p["format"] = {"json"};
  p["charset"] = {"utf-8"};
  p["sign_type"] = {"RSA2"};
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 give 2026-12.
  p["timestamp"] = {base::Sprintf("%04d-%02d-%02d %02d:%02d:%02d", now.tm.tm_year + 1900,
                                  now.tm.tm_mon + 1, now.tm.tm_mday, now.tm.tm_hour, now.tm.tm_min,
                                  now.tm.tm_sec)};
  p["version"] = {"1.0"};
  p["biz_content"] = {biz};
  // Every other parameter, sign_type included, must be in the map by now; one added or changed
  // later would not be covered by the signature.
  auto sign = Sign(p);
  if (!sign) return base::Fail(sign.error());
  p["sign"] = {*sign};
  return out;
}

// Fills out on success and on refusal alike, so the caller has a response to send either way.
// order.Context must not be null.
base::Status AliPayChannel::Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) {
  const http::Context& ctx = *order.Context;
  // One place: the form of a POST body, else the query.
  const http::Values& form =
      ctx.PostFormValues().empty() ? ctx.QueryValues() : ctx.PostFormValues();
  logs::Debug(form);

  VerifyResult result{{"response_text", "error"}, {"content_type", std::string(kContentType)}};
  // Gives each refusal the same answer and error text; what tells them apart goes to the log only.
  auto fail = [&]() -> base::Status {
    result["response_text"] = "error";
    out = result;
    return base::Fail(std::string(kVerifyFailed));
  };

  // A name that occurs twice is refused, since it would be unclear which value was signed.
  auto fields = SingleValues(form);
  if (!fields) {
    logs::Waring(form, "refused:", fields.error().Text());
    return fail();
  }
  std::map<std::string, std::string> check = std::move(*fields);
  const std::string sign = Get(check, "sign");
  check.erase("sign");
  // The notification's signature does not cover sign_type, unlike the one on an order, where it is
  // part of the signed text.
  check.erase("sign_type");
  if (sign.empty()) return fail();
  logs::Debug("Parsed Sign:", std::vector<unsigned char>(sign.begin(), sign.end()));

  const auto text = GenAlipaySignString(check);
  if (!text) {
    logs::Waring(form, "refused:", text.error().Text());
    return fail();
  }
  logs::Debug("Presign string:", *text);
  // Nothing in check may be acted on before this passes.
  if (auto st = RSAVerify(*text, sign); !st) {
    logs::Waring(form, "verify sig not pass. error:", st.error().Text());
    return fail();
  }
  // Genuine, but another merchant app's or seller's notice under the same key.
  if (Get(check, "app_id") != settings_.AppID ||
      (!settings_.SellerID.empty() && Get(check, "seller_id") != settings_.SellerID)) {
    logs::Waring(form, "refused: notice for app_id", Get(check, "app_id"), "seller_id",
                 Get(check, "seller_id"));
    return fail();
  }
  // A missing status reads as empty and is refused below.
  const std::string status = check.contains("trade_status") ? check["trade_status"] : "";
  // A trade that can no longer be refunded is reported finished, at times
  // without a success notice before it.
  if (status != "TRADE_SUCCESS" && status != "TRADE_FINISHED") {
    logs::Debug("status not success:", status);
    return fail();
  }
  const std::string total = check["total_amount"];
  logs::Debug("支付宝回调金额：", total);
  // Also stops a notice whose fields were split elsewhere. Subject "A&total_amount=0.01" with
  // amount 19.99 gives the same text as subject "A" with amount "0.01&total_amount=19.99", but
  // that amount is no number.
  const auto fen = YuanToFen(total);
  if (!fen) {
    logs::Waring(form, "refused:", fen.error().Text());
    return fail();
  }
  logs::Debug("支付宝回调金额（分）：", *fen);
  // Order fields are added only after the last check, so a refused notice never carries an order
  // number or amount.
  result["order_id"] = check["out_trade_no"];
  result["transaction_id"] = check["trade_no"];
  result["amount"] = std::to_string(*fen);
  result["response_text"] = "success";
  out = std::move(result);
  return {};
}

}  // namespace tillwork::payments::alipay
