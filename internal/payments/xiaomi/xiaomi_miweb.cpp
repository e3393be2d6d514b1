// The web-game channel: Unify places the order at the web-game platform with an
// MD5-signed form; the platform reports the payment as a signed JSON body whose
// "extend" carries the order number and price that Unify sent.

#include <chrono>
#include <cstdio>
#include <memory>

#include "configs/deploy.h"
#include "internal/payments/orderno.h"
#include "internal/payments/toolbox.h"
#include "internal/payments/xiaomi/xiaomi.h"
#include "internal/payments/xiaomi/xiaomi_common.h"
#include "internal/pkg/pkg.h"
#include "logs/logs.h"
#include "platform/base/fields.h"
#include "platform/http/context.h"
#include "platform/json/json.h"

namespace tillwork::payments::xiaomi {
namespace {

// The platform's answer to an order.
struct MiWebXiaDan {
  // Starts at 0, so an answer that leaves it unset is not mistaken for 200.
  int64_t Code = 0;
  std::map<std::string, std::string> Data;
  int64_t Timestamp = 0;

  static constexpr auto Fields() {
    using base::Field;
    using R = MiWebXiaDan;
    return std::make_tuple(Field("Code", &R::Code, R"(json:"code")"),
                           Field("Data", &R::Data, R"(json:"data")"),
                           Field("Timestamp", &R::Timestamp, R"(json:"timestamp")"));
  }
};

// A notification value as signed: numbers exactly as written.
std::string valueText(const json::Value& v) {
  // The signature covers text, so each value needs one fixed spelling. The number 6.00 stays
  // "6.00" rather than turning into 6, and the string "600" and the number 600 give the same text.
  // Lists and objects go in as serialized JSON.
  switch (v.kind()) {
    case json::Value::Kind::Null:
      return "<nil>";
    case json::Value::Kind::Bool:
      return v.AsBool() ? "true" : "false";
    case json::Value::Kind::Number:
    case json::Value::Kind::String:
      return v.Text();
    default:
      return json::Serialize(v, false);
  }
}

// One secret serves both directions: it is appended to the sorted text before hashing, in Unify
// for the order and in Verify for the notification.
class MiWebPay : public Payment {
 public:
  std::string AppId;
  std::string GameId;
  std::string AppSecret;  // secret

  static constexpr auto Fields() {
    using base::Field;
    using R = MiWebPay;
    // The setting "SecretKey" fills AppSecret, the reverse of the H5 channel, where "AppSecret"
    // fills SecretKey. Settings of one channel therefore do not fit the other.
    return std::make_tuple(Field("AppId", &R::AppId, R"(json:"AppId")"),
                           Field("GameId", &R::GameId, R"(json:"GameId")"),
                           Field("AppSecret", &R::AppSecret, R"(json:"SecretKey")"));
  }

  base::Result<std::string> OrderNo() override { return BuildOrderNo(); }
  base::Result<QueryOutcome> Query(std::string_view) override { return base::Fail("Unrealized"); }
  base::Status Unify(const UnifiedOrder& order, UnifyOutcome& out) override;
  base::Status Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) override;
};

// key=value& for every entry in ascending key order, the last '&' kept; an
// ambiguous text is refused when checking a notification.
base::Result<std::string> signText(const xiaomi::Params& params, bool refuse_ambiguous = true) {
  auto text = SignText(
      SignFields(params.begin(), params.end()),
      {.keep_empty = true, .refuse_ambiguous = refuse_ambiguous, .recut_fields = kValuesAreText});
  // For a=1 and b=2 the text is "a=1&b=2&", and the secret follows directly. An empty text stays
  // empty instead of becoming a lone '&'.
  if (text && !text->empty()) *text += '&';
  return text;
}

// A player without "mitoken" is not refused here; the order goes out with an empty token. The
// outcome is filled only at the end, so a failure returns without touching it.
base::Status MiWebPay::Unify(const UnifiedOrder& order, UnifyOutcome& out) {
  const auto& ext = order.Params.ext();
  auto token = ext.find("mitoken");
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // The price stands in "price" and again in "extend", for example "2612211234567003|600". Verify
  // takes both order number and amount from "extend", so its layout must change in both places
  // together.
  xiaomi::Params params = {
      {"token", token == ext.end() ? "" : token->second},
      {"timeStamp",
       std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now).count())},
      {"appId", AppId},
      {"gameId", GameId},
      {"currency", "1"},
      {"amount", "1"},
      {"price", std::to_string(order.OrderPrice)},
      {"sname", order.Params.goodsname()},
      {"extend", order.OrderNo + "|" + std::to_string(order.OrderPrice)},
  };
  // The player's token stays out of the log.
  xiaomi::Params shown = params;
  shown.erase("token");
  logs::Debug("miWeb 下单参数:", shown);
  // The name is put back with an empty value so that the logged text keeps the shape of the signed
  // one and shows "token=&". It is for reading only; its hash would differ.
  shown["token"] = "";
  logs::Debug("miWeb待签名串:", *signText(shown, false));
  // The right side is evaluated before "sign" is inserted, so the signature does not cover itself.
  // The secret is added only inside the hash call and is not in the text logged above.
  params["sign"] = pkg::GetMD5ToLow(*signText(params, false) + AppSecret);

  // Form-encoded, so that no value can add fields of its own.
  const std::vector<std::pair<std::string, std::string>> form(params.begin(), params.end());
  // The signature was made over the plain values, and the encoding is applied afterwards, to the
  // sign as well.
  auto rsp =
      xiaomi::Client().Post(configs::Deploy()->XiaomiWebGameBase + "/v2/platform/pay",
                            "application/x-www-form-urlencoded", httpclient::EncodeForm(form));
  if (!rsp) {
    logs::Error(order.OrderNo, "miWeb下单出错！", rsp.error());
    return std::unexpected(rsp.error());
  }
  MiWebXiaDan answer;
  // Strict decoding fails on a "data" member that is not a text, such as a number, instead of
  // converting it.
  if (auto st = json::Unmarshal(rsp->body, answer, json::Mode::Strict); !st) {
    logs::Error(order.OrderNo, "miWeb下单出错！", st.error());
    return st;
  }
  logs::Debug("miWeb 下单请求返回:", rsp->body);
  if (answer.Code != 200) {
    logs::Info("miWeb订单状态错误!", answer);
    return base::Fail("miWeb下单Code！=200");
  }
  // The code alone is not enough, since the caller needs the platform's order id. The whole data
  // map is then passed on, including entries such as a pay URL.
  if (!answer.Data.contains("orderId")) {
    logs::Error("miWeb返回的数据出错！", answer);
    return base::Fail("miWeb返回的orderId为空!");
  }
  out.Ext2 = std::move(answer.Data);
  return {};
}

// An undecodable body leaves out empty, so there is no answer to send. Later failures do fill it,
// with code 400 for a bad signature and code 200 once the signature has matched.
base::Status MiWebPay::Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) {
  const std::string& body = order.Context->Body();
  logs::Info(body);
  auto decoded = json::Value::Parse(body);
  // The map below holds one value per name, so with a repeated name only one of the values would
  // be signed and read. Such a body is treated like one that cannot be decoded.
  if (auto unique = UniqueJsonKeys(body); decoded && !unique) {
    decoded = base::Fail(unique.error());
  } else if (decoded && decoded->kind() != json::Value::Kind::Object) {
    decoded = base::Fail(base::Sprintf("json: cannot decode %s into map", decoded->KindName()));
  }
  if (!decoded) {
    std::printf("%s\n", decoded.error().Text().c_str());
    std::fflush(stdout);
    return base::Fail("error decode");
  }
  logs::Info(*decoded);
  xiaomi::Params params;
  for (const auto& [k, v] : decoded->Members()) params.insert_or_assign(k, valueText(v));
  logs::Debug("miweb返回参数:", *decoded);

  std::string sign;
  // A missing sign leaves the string empty, and the notification then fails the signature check.
  if (auto it = params.find("sign"); it != params.end()) {
    sign = it->second;
    params.erase(it);
  }
  const auto text = signText(params);
  if (text) logs::Debug(*text);
  if (!text) logs::Waring("miweb callback refused:", text.error().Text());
  VerifyResult result;
  result["content_type"] = xiaomi::kJsonContentType;
  if (!text || !CheckSign("miweb", pkg::GetMD5ToLow(*text + AppSecret), sign)) {
    result["response_text"] = "{\"code\": 400}";
    out = std::move(result);
    logs::Error("miWeb 签名验证错误！", *decoded);
    return base::Fail("miWeb 签名验证错误！");
  }
  // The signature has matched, so the platform gets code 200 even if status or "extend" is refused
  // below.
  result["response_text"] = "{\"code\": 200}";
  if (params["status"] != "TRADE_SUCCESS") {
    out = std::move(result);
    logs::Info("返回的status不成功！", params);
    return base::Fail("返回的status不成功！");
  }
  const std::string& extend = params["extend"];
  const size_t bar = extend.find('|');
  if (bar == std::string::npos) {
    out = std::move(result);
    logs::Waring("miWeb订单信息获取不全！", *decoded);
    return base::Fail("订单信息获取不全！");
  }
  const size_t next = extend.find('|', bar + 1);
  // Takes the part between the first and second bar. For "2612211234567003|600|x" bar is 16 and
  // next is 20, so three characters from 17 give "600". Without a second bar npos is passed on as
  // the length and the rest of the text is taken.
  const auto fen = ParseFen(
      std::string_view(extend).substr(bar + 1, next == std::string::npos ? next : next - bar - 1));
  if (!fen) {
    out = std::move(result);
    logs::Error(fen.error(), *decoded);
    return std::unexpected(fen.error());
  }
  // Order number and amount come from the signed "extend"; the notification's own price member is
  // not read.
  result["order_id"] = extend.substr(0, bar);
  result["amount"] = std::to_string(*fen);
  result["transaction_id"] = params["orderId"];
  out = std::move(result);
  return {};
}

}  // namespace

// Only the secret is required. AppId and GameId may be missing, and null is returned for settings
// that do not parse.
PaymentPtr newMiWeb(std::string_view settings) {
  auto c = std::make_shared<MiWebPay>();
  if (auto st = pkg::Json.Unmarshal(settings, *c); !st) {
    logs::Errorf("instance we chat error:%s", st.error().Text());
    return nullptr;
  }
  if (!KeysPresent({{"SecretKey", c->AppSecret}})) return nullptr;
  return c;
}

}  // namespace tillwork::payments::xiaomi
