// The H5-game channel: Unify checks the player's session (with Xiaomi unless it
// matches the one the game stored) and returns the signed order parameters for
// the client; Xiaomi reports the payment in the callback's query string.

#include <memory>

#include "configs/deploy.h"
#include "internal/dao/dao.h"
#include "internal/payments/orderno.h"
#include "internal/payments/toolbox.h"
#include "internal/payments/xiaomi/xiaomi.h"
#include "internal/payments/xiaomi/xiaomi_common.h"
#include "internal/pkg/pkg.h"
#include "logs/logs.h"
#include "platform/base/fields.h"
#include "platform/http/context.h"

namespace tillwork::payments::xiaomi {
namespace {

// Unify sends this text with the order and Verify demands the same text back, so changing it makes
// callbacks for orders placed under the old value fail.
constexpr std::string_view kCpUserInfo = "brovin_mih5";
constexpr std::string_view kSuccessAnswer = "{\"errcode\":200,\"errMsg\":\"success\"}";

// The two keys have separate jobs: AppKey signs the order parameters that Unify returns, while
// SecretKey signs the session query and checks the callback. Swapping them still compiles but
// gives signatures that do not match.
class MiH5Pay : public Payment {
 public:
  std::string AppId;
  std::string AppKey;     // secret
  std::string SecretKey;  // secret

  static constexpr auto Fields() {
    using base::Field;
    using R = MiH5Pay;
    // The setting "AppSecret" fills SecretKey; a JSON member called "SecretKey" does not reach it.
    return std::make_tuple(Field("AppId", &R::AppId, R"(json:"AppId")"),
                           Field("AppKey", &R::AppKey, R"(json:"AppKey")"),
                           Field("SecretKey", &R::SecretKey, R"(json:"AppSecret")"));
  }

  base::Result<std::string> OrderNo() override { return BuildOrderNo(); }
  base::Result<QueryOutcome> Query(std::string_view) override { return base::Fail("Unrealized"); }
  base::Status Unify(const UnifiedOrder& order, UnifyOutcome& out) override;
  base::Status Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) override;

 private:
  // Sorted name=value pairs; a callback's ambiguous text is an error, the
  // order we sign keeps its texts.
  static base::Result<std::string> getSignString(const xiaomi::Params& params,
                                                 bool refuse_ambiguous = true) {
    return SignText(
        SignFields(params.begin(), params.end()),
        {.keep_empty = true, .refuse_ambiguous = refuse_ambiguous, .recut_fields = kValuesAreText});
  }
  bool verifySession(const xiaomi::Params& params) const;
  // The message goes into the JSON without escaping, so it must hold no quotes, backslashes or
  // control characters.
  static std::string mih5fail(std::string_view message) {
    return "{\"status\":621,\"msg\":\"" + std::string(message) + "\"}";
  }
};

// A missing key and an empty value both come back as "", so callers need just one empty() check.
std::string extValue(const UnifiedOrder& order, const std::string& key) {
  const auto& ext = order.Params.ext();
  auto it = ext.find(key);
  return it == ext.end() ? "" : it->second;
}

// Signs the plain values with SecretKey and sends the same values escaped. A failed request, an
// answer that does not parse and one without errcode all give false, so the caller cannot tell an
// outage from a refused session.
bool MiH5Pay::verifySession(const xiaomi::Params& params) const {
  const std::string text = *getSignString(params, false);
  const std::string signature = xiaomi::HmacSha1Hex(SecretKey, text);
  const std::string address =
      configs::Deploy()->XiaomiSessionBase + "/api/biz/service/verifySession.do";
  // Values are escaped so that none can add parameters of its own; Xiaomi
  // checks the signature over the decoded values.
  std::string query;
  for (const auto& [k, v] : params) {
    query += k + "=" + httpclient::QueryEscape(v) + "&";
  }
  // The loop leaves a trailing '&', so the signature can be appended directly:
  // appId=..&session=..&uid=..&signature=... It is hex and needs no escaping, and it is not part
  // of the text it signs.
  query += "signature=" + signature;
  logs::Debug("请求Url:", address);
  auto rsp = xiaomi::Client().Get(address + "?" + query);
  if (!rsp) {
    logs::Error("请求错误:", rsp.error());
    return false;
  }
  logs::Debug("验证session返回:", rsp->body);
  auto answer = pkg::ParserByteToMap(rsp->body);
  if (!answer) return false;
  auto it = answer->find("errcode");
  // Comparing as text accepts errcode both as the number 200 and as the string "200".
  return it != answer->end() && pkg::AnyText(it->second) == "200";
}

base::Status MiH5Pay::Unify(const UnifiedOrder& order, UnifyOutcome& out) {
  const std::string account = extValue(order, "appAccountId");
  const std::string session = extValue(order, "session");
  const std::string user = extValue(order, "userid");
  // This runs before the database lookup and the remote check. It also keeps an empty session from
  // matching an empty stored one below.
  if (account.empty() || session.empty()) {
    logs::Info("appAccountId:", account);
    return base::Fail("缺失参数！");
  }
  xiaomi::Params params = {
      {"appId", AppId},
      {"appAccountId", account},
      {"session", session},
      {"cpOrderId", order.OrderNo},
      {"cpUserInfo", std::string(kCpUserInfo)},
      {"displayName", order.Params.goodsname()},
      {"feeValue", std::to_string(order.OrderPrice)},
  };
  // A match with the stored session short-circuits the condition, so no request is made. Otherwise
  // Xiaomi decides, and the account id travels there as "uid", not as "appAccountId".
  const std::string stored = dao::GetMongoUserField(user, "miH5_session");
  if (stored != session &&
      !verifySession({{"uid", account}, {"appId", AppId}, {"session", session}})) {
    return base::Fail("session 不合法!");
  }
  // The right side of an assignment is evaluated first, so the signed text is built from the seven
  // entries above before "sign" joins the map.
  params["sign"] = xiaomi::HmacSha1Hex(AppKey, *getSignString(params, false));
  out.Ext2 = std::move(params);
  return {};
}

// The result is handed out on failure too, because it carries the body to answer Xiaomi with. A
// refused callback gets two entries, content_type and response_text; a paid one gets five.
base::Status MiH5Pay::Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) {
  logs::Debug("miH5 verify begin");
  xiaomi::Params params = xiaomi::QueryParams(*order.Context);
  logs::Info("miH5回调参数:", params);
  VerifyResult result;
  result["content_type"] = xiaomi::kJsonContentType;
  std::string signature;
  // The signature does not cover itself, so it has to leave the map before the text is built.
  if (auto it = params.find("signature"); it != params.end()) {
    signature = it->second;
    params.erase(it);
  }
  const auto text = getSignString(params);
  if (!text) logs::Waring("miH5 callback refused:", text.error().Text());
  if (text) logs::Info("miH5待签名串:", *text);
  // A callback holding nothing but a signature is refused here, even if that signature would match
  // the empty text.
  if (params.empty() || !text ||
      !CheckSign("miH5", xiaomi::HmacSha1Hex(SecretKey, *text), signature)) {
    result["response_text"] = mih5fail("sign error");
    out = std::move(result);
    logs::Waring("miH5验证失败！", order.Context->QueryValues());
    return base::Fail("sign err");
  }
  // From here on the signature has matched, so Xiaomi is answered with success even where the
  // caller gets an error.
  result["response_text"] = kSuccessAnswer;
  // operator[] yields "" for an absent name, so a missing field fails these checks like a wrong
  // one. It can also add entries, which is harmless to the signature since the text is already
  // built.
  if (params["cpUserInfo"] != kCpUserInfo) {
    out = std::move(result);
    return base::Fail("cpUserInfo error[not brovin_mih5]");
  }
  if (params["orderStatus"] != "TRADE_SUCCESS") {
    out = std::move(result);
    return base::Fail("orderStatus error[not TRADE_SUCCESS]");
  }
  const auto fen = ParseFen(params["payFee"]);
  if (!fen) {
    out = std::move(result);
    logs::Error(fen.error(), params["cpOrderId"]);
    return std::unexpected(fen.error());
  }
  result["order_id"] = params["cpOrderId"];
  result["transaction_id"] = params["orderId"];
  result["amount"] = std::to_string(*fen);
  logs::Info("miH5验证成功！", params["cpOrderId"]);
  out = std::move(result);
  return {};
}

}  // namespace

// Returns null when the settings do not parse or a key check fails. AppId is not checked, so a
// missing one goes unnoticed here.
PaymentPtr newMiH5(std::string_view settings) {
  auto c = std::make_shared<MiH5Pay>();
  if (auto st = pkg::Json.Unmarshal(settings, *c); !st) {
    logs::Errorf("instance we chat error:%s", st.error().Text());
    return nullptr;
  }
  if (!KeysPresent({{"AppKey", c->AppKey}, {"AppSecret", c->SecretKey}})) return nullptr;
  return c;
}

}  // namespace tillwork::payments::xiaomi
