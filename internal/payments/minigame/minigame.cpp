// The mini-game coin channel. Unify asks for the player's coin balance and
// tells the game where its client posts the deduction; Verify signs that post
// anew with the service's keys and asks for the coins to be deducted, whose
// answer decides whether the order is paid.

#include "internal/payments/minigame/minigame.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <memory>

#include "configs/configs.h"
#include "internal/dao/dao.h"
#include "internal/payments/minigame/minigame_midas.h"
#include "internal/payments/orderno.h"
#include "internal/payments/toolbox.h"
#include "logs/logs.h"
#include "platform/base/format.h"
#include "platform/http/context.h"
#include "platform/json/json.h"

namespace tillwork::payments::minigame {
namespace {

constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

// Coins in fen, as a decimal; 0 when the product does not fit.
std::string coinsToFen(std::string_view amt) {
  // Dividing the limits, rather than multiplying first, finds an overflow before it can happen. At
  // 10 fen a coin, "60" gives "600", while a count above 922337203685477580 gives "0".
  const int64_t coins = miniAtoiOrZero(amt);
  if (coins > std::numeric_limits<int64_t>::max() / kFenPerCoin ||
      coins < std::numeric_limits<int64_t>::min() / kFenPerCoin) {
    return "0";
  }
  return std::to_string(coins * kFenPerCoin);
}

class MiniGamePay : public Payment {
 public:
  std::string AppId;
  std::string SecretKey;  // secret; not read
  std::string AppSecret;  // secret: the app key
  std::string OfferId;    // not read

  static constexpr auto Fields() {
    using base::Field;
    using R = MiniGamePay;
    return std::make_tuple(Field("AppId", &R::AppId, R"(json:"appid")"),
                           Field("SecretKey", &R::SecretKey, R"(json:"secret")"),
                           Field("AppSecret", &R::AppSecret, R"(json:"app_secret")"),
                           Field("OfferId", &R::OfferId, R"(json:"offer_id")"));
  }

  base::Result<std::string> OrderNo() override { return BuildOrderNo(); }
  base::Result<QueryOutcome> Query(std::string_view) override { return base::Fail("Unrealized"); }
  base::Status Unify(const UnifiedOrder& order, UnifyOutcome& out) override;
  base::Status Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) override;
  // Coins of 10 fen: a remainder could not be deducted.
  base::Status Carries(uint32_t price) const override {
    // Verify divides the stored price by the same unit. A price of 605 fen would leave 5 that no
    // coin covers, so it is refused before an order is made.
    return FitsUnit(price, kFenPerCoin, "coins of 10 fen");
  }

 private:
  // Passes on only the two identifiers, which keeps both secrets out of the logged settings.
  miniSettingsForLog forLog() const { return {AppId, OfferId}; }
};

// Fills the request, signs it with the app key and the player's session key, and posts it. The
// provider's answer reaches the game through Ext2 whether the balance query succeeded or not.
base::Status MiniGamePay::Unify(const UnifiedOrder& order, UnifyOutcome& out) {
  logs::Debug("minigame order begin");
  const protocol::UnifiedOrder& rpc = order.Params;
  const std::string env = ExtValue(rpc, "env");

  MiniGame req;
  req.Openid = ExtValue(rpc, "openid");
  req.ZoneId = ExtValue(rpc, "zone_id");
  req.Appid = ExtValue(rpc, "appid");
  req.OfferId = ExtValue(rpc, "offer_id");
  req.Ts = miniUnixNow();
  req.Pf = "android";
  logs::Debugf("小游戏下单参数:%v", req);
  logs::Debugf("配置参数::%v", forLog());

  const std::string token = miniAccessToken(AppId);
  const std::string user_id = ExtValue(rpc, "userid");
  logs::Debug("userid:", user_id);
  const std::string session_key = miniSessionKey(user_id, true);
  // Signing needs the session key, so the call ends here without contacting the provider and
  // without touching out.
  if (session_key.empty()) {
    logs::Waring("小游戏下单 sessionKey is empty:", order.OrderNo);
    return base::Fail("sessionKey is empty");
  }

  const std::string_view path = midasBalancePath(env);
  // Signing comes after every field is set and before the body is marshalled, so the body carries
  // whatever signing left in req. The same path is used for the signature and for the address.
  miniOrderSign(req, AppId, AppSecret, token, path, session_key);
  const std::string body = pkg::Json.Marshal(req);
  logs::Debug(body);

  auto answer_map = miniOrder(wechatAPIBase() + std::string(path), token, body, order.OrderNo);
  if (!answer_map) return std::unexpected(answer_map.error());
  const std::map<std::string, std::string>& a = *answer_map;
  // Looks up without inserting; an absent key reads as empty. An answer with no errcode is
  // therefore treated as a failure.
  auto field = [&](const std::string& key) {
    auto it = a.find(key);
    return it == a.end() ? std::string() : it->second;
  };
  const std::string errcode = field("errcode");
  if (errcode == "0") {
    out.Ext = UnifyExt{{"callbackurl", CallbackAddress("minigame", rpc.appid())}};
    out.Ext2 = a;
    logs::Debug(a);
    logs::Info("小游戏下单成功！", order.OrderNo);
    return {};
  }
  logs::Error("parm:", body, " appid:", AppId);
  UnifyExt ext;
  // Only these two codes are repeated in Ext, the ones Verify reports as mpSign and session key
  // errors. For any other failure Ext is set but empty.
  if (errcode == "90010" || errcode == "90009") ext["errcode"] = errcode;
  logs::Debug(a);
  logs::Waring(order.OrderNo, "小游戏下单失败！", a);
  out.Ext = std::move(ext);
  out.Ext2 = a;
  return base::Fail(field("errmsg"));
}

base::Status MiniGamePay::Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) {
  out.reset();
  const http::Values& form = order.Context->PostFormValues();
  std::map<std::string, std::string> params;
  std::vector<std::string> keys;
  for (const auto& [k, v] : form) {
    if (!params.emplace(k, v).second) continue;  // first value wins
    if (k != "userid" && k != "sign" && k != "env") keys.push_back(k);
  }
  params["ts"] = std::to_string(miniUnixNow());
  logs::Debugf("小游戏回调参数: %v", miniLoggable(params));

  // The deduction is for the stored order's own player and price: a client
  // naming another player or amount is refused.
  VerifyResult refused{{"content_type", std::string(kJsonContentType)}};
  auto refuse = [&](const std::string& why) -> base::Status {
    logs::Waring("minigame deduction refused:", why, " bill_no:", params["bill_no"]);
    refused["response_text"] = miniAnswer(621, why);
    out = std::move(refused);
    return base::Fail(why);
  };
  auto stored = dao::GetOrder(params["bill_no"]);
  if (!stored || stored->OrderID.empty()) return refuse("order not found");
  if (stored->PayType != "minigame") return refuse("order of another pay type");
  // The order's player names the session key that signs the deduction, and
  // the provider takes coins only from the openid that session key is for.
  if (params.contains("userid") && params["userid"] != stored->OpenID) {
    return refuse("userid is not the order's");
  }
  const std::string amt = std::to_string(stored->Price / kFenPerCoin);
  if (params.contains("amt") && params["amt"] != amt) return refuse("amt is not the order's");
  if (!params.contains("amt")) keys.push_back("amt");
  params["amt"] = amt;
  // Production or sandbox is the deployment's, whatever the client's "env".
  const std::string_view path = midasDeploymentPayPath();
  params["pf"] = "android";

  std::sort(keys.begin(), keys.end());
  auto textA = [&](std::string_view secret) {
    std::string text;
    for (const std::string& k : keys) text += k + "=" + params[k] + "&";
    return text + "org_loc=" + std::string(path) + "&method=POST&secret=" + std::string(secret);
  };
  logs::Debug("米大师待签名串A: ", textA(""));
  params["sig"] = pkg::HmacSha256(AppSecret, textA(AppSecret));
  if (std::find(keys.begin(), keys.end(), "sig") == keys.end()) keys.push_back("sig");
  std::sort(keys.begin(), keys.end());

  const std::string token = miniAccessToken(AppId);
  const std::string session_key = miniSessionKey(stored->OpenID, false);
  if (session_key.empty()) return base::Fail("min_session_key is nil");

  (void)miniCallbackSign(token, session_key, params, keys, path);
  logs::Debug("请求下单参数:", miniLoggable(params));
  const std::string body = pkg::Json.Marshal(params);

  auto got = miniCallback(wechatAPIBase() + std::string(path), token, body);
  if (!got) {
    out = VerifyResult{{"response_text", miniAnswer(621, got.error().Text())}};
    return std::unexpected(got.error());
  }
  const pkg::AnyMap& a = *got;
  logs::Debugf("米大师返回参数: %v", miniMapText(a));
  const std::string code = miniAnyText(a, "errcode");
  const std::string errmsg = miniAnyText(a, "errmsg");

  VerifyResult result{{"content_type", std::string(kJsonContentType)}};
  // 90012: this bill was deducted before. Every deduction made here is of the
  // stored order's own number and price (above), so it is this order's
  // payment, whose delivery an earlier call may not have finished.
  if (code == "0" || code == "90012") {
    result["response_text"] =
        code == "0" ? miniAnswer(0, "done") : miniAnswer(122, "充值已经到账，请到游戏背包确认！");
    result["amount"] = coinsToFen(params["amt"]);
    result["order_id"] = params["bill_no"];
    result["openid"] = params["openid"];
    out = std::move(result);
    return {};
  }
  const auto logged = miniLoggable(params);
  if (code == "90009") {
    result["response_text"] = miniAnswer(90009, "mpSign err");
    logs::Info("mpSign err,订单信息:", logged, " 返回请求参数:", miniMapText(a));
  } else if (code == "90013") {
    result["response_text"] = miniAnswer(121, "扣除余额失败，虚拟币余额不足！");
    logs::Info("虚拟币余额不足,订单信息:", logged, " 返回请求参数:", miniMapText(a));
  } else if (code == "90010") {
    result["response_text"] = miniAnswer(90010, "sessiongKey err");
    logs::Info("sessiongKey err,订单信息:", logged, " 返回请求参数:", miniMapText(a));
  } else {
    result["response_text"] = miniAnswer(621, errmsg);
    logs::Waring(form, " 米大师回调无效的订单！", miniMapText(a));
  }
  out = std::move(result);
  return base::Fail(errmsg);
}

}  // namespace

// Returns null for settings that do not parse or lack app_secret, the key of the first signature.
// The other settings are not demanded here.
PaymentPtr newMinigame(std::string_view settings) {
  auto c = std::make_shared<MiniGamePay>();
  if (auto st = pkg::Json.Unmarshal(settings, *c); !st) {
    logs::Errorf("instance we chat error:%s", st.error().Text());
    return nullptr;
  }
  if (!KeysPresent({{"app_secret", c->AppSecret}})) return nullptr;
  return c;
}

}  // namespace tillwork::payments::minigame
