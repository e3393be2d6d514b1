// The mini-game friend-pay channel. Unify signs the parameters with which the
// game client starts a friend payment and asks for the player's coin balance;
// Verify, on a copy bound to one deliver push, asks for the coins to be
// deducted, whose answer decides whether the order is paid.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "configs/configs.h"
#include "internal/dao/dao.h"
#include "internal/payments/friendpay.h"
#include "internal/payments/minigame/minigame_midas.h"
#include "internal/payments/orderno.h"
#include "internal/payments/qq/qq.h"
#include "internal/payments/toolbox.h"
#include "internal/pkg/pkg.h"
#include "logs/logs.h"
#include "platform/base/format.h"
#include "platform/json/json.h"
#include "utils/utils.h"

namespace tillwork::payments::qq {

using minigame::kFenPerCoin;
using minigame::midasBalancePath;
using minigame::midasDeploymentPayPath;
using minigame::miniAccessToken;
using minigame::miniAnswer;
using minigame::miniAnyText;
using minigame::miniAtoiOrZero;
using minigame::miniCallback;
using minigame::miniCallbackSign;
using minigame::MiniGame;
using minigame::miniLoggable;
using minigame::miniMapText;
using minigame::miniOrder;
using minigame::miniOrderSign;
using minigame::miniSessionKey;
using minigame::miniSignLabels;
using minigame::miniUnixNow;
using minigame::wechatAPIBase;
namespace {

constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

// For each field in order: its JSON key up to the first comma, and its value
// in the default printed form.
template <class R>
std::map<std::string, std::string> structToMap(const R& record) {
  std::map<std::string, std::string> out;
  // Numbers become text here because Ext2 maps text to text: a BuyQuantity of 60 is stored as "60"
  // under "buyQuantity".
  base::ForEachField(record, [&](const auto& desc, const auto& value) {
    out[std::string(base::TagKeyName(desc.Key("json")))] = base::ToText(value);
  });
  return out;
}

constexpr miniSignLabels kFriendSignLabels{"小游戏代付下单待签名串A：%v",
                                           "小游戏代付下单待签名串B: %v"};

// Unify needs only the settings and can run on the shared instance. Verify also needs a push and
// its order, so the caller first calls SetParm and then runs Verify on the copy it returns; on an
// unbound instance Verify refuses.
class MiniGameFriendPay : public Payment, public FriendPayBinder {
 public:
  std::string AppId;
  std::string SecretKey;  // secret; not read
  std::string AppSecret;  // secret: the app key
  std::string OfferId;
  // Bound for one callback on a copy (SetParm); never on the cached instance.
  std::optional<payments::WXBusiDeliverCallbackData> WXBusiDeliverCallbackData;
  std::optional<dao::Orders> Order;

  static constexpr auto Fields() {
    using base::Field;
    using R = MiniGameFriendPay;
    return std::make_tuple(Field("AppId", &R::AppId, R"(json:"appid")"),
                           Field("SecretKey", &R::SecretKey, R"(json:"secret")"),
                           Field("AppSecret", &R::AppSecret, R"(json:"app_secret")"),
                           Field("OfferId", &R::OfferId, R"(json:"offer_id")"));
  }

  base::Result<std::string> OrderNo() override { return BuildOrderNo(); }
  base::Result<QueryOutcome> Query(std::string_view) override { return base::Fail("Unrealized"); }
  base::Status Unify(const UnifiedOrder& order, UnifyOutcome& out) override;
  // Coins of 10 fen: a remainder could not be deducted.
  base::Status Carries(uint32_t price) const override {
    return FitsUnit(price, kFenPerCoin, "coins of 10 fen");
  }
  base::Status Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) override;

  PaymentPtr SetParm(const dao::Orders& order,
                     const payments::WXBusiDeliverCallbackData& push) const override {
    // Each callback gets its own copy, settings included, so concurrent callbacks cannot overwrite
    // each other's order or push.
    auto copy = std::make_shared<MiniGameFriendPay>(*this);
    copy->Order = order;
    copy->WXBusiDeliverCallbackData = push;
    return copy;
  }

 private:
  // Passes on only the two identifiers, which keeps both secrets out of the log line in Unify.
  minigame::miniSettingsForLog forLog() const { return {AppId, OfferId}; }
};

base::Status MiniGameFriendPay::Unify(const UnifiedOrder& order, UnifyOutcome& out) {
  const protocol::UnifiedOrder& rpc = order.Params;
  const std::string user_id = ExtValue(rpc, "userid");
  const std::string session_key = miniSessionKey(user_id, true);
  // The session key signs both the client's parameters and the balance request, so nothing can be
  // built without it. This return, like a failed request below, leaves out untouched.
  if (session_key.empty()) {
    logs::Waring("小游戏代付下单 sessionKey is empty:", order.OrderNo);
    return base::Fail("sessionKey is empty");
  }
  // Made before the balance request, but handed to the caller only once an answer has arrived.
  const UnifyExt2 friend_params =
      structToMap(GetMiniFriendSign(OfferId, order.OrderNo, AppId, order.OrderPrice, session_key));

  const std::string_view path = midasBalancePath(ExtValue(rpc, "env"));
  MiniGame req;
  req.Openid = ExtValue(rpc, "openid");
  req.ZoneId = ExtValue(rpc, "zone_id");
  req.Appid = ExtValue(rpc, "appid");
  req.OfferId = ExtValue(rpc, "offer_id");
  req.Ts = miniUnixNow();
  req.Pf = "android";
  logs::Debugf("小游戏代付下单参数:%v", req);
  logs::Debugf("配置参数::%v", forLog());

  const std::string token = miniAccessToken(AppId);
  logs::Debug("userid:", user_id);
  // The request's own fields are filled before signing and the body is serialized after it.
  // Changing a field in between would send something other than what was signed.
  miniOrderSign(req, AppId, AppSecret, token, path, session_key, kFriendSignLabels);
  const std::string body = pkg::Json.Marshal(req);
  logs::Debug(body);

  auto answer_map = miniOrder(wechatAPIBase() + std::string(path), token, body, order.OrderNo);
  if (!answer_map) return std::unexpected(answer_map.error());
  const std::map<std::string, std::string>& a = *answer_map;
  auto code = a.find("errcode");
  // Both maps are set before the code is judged, so the caller receives them for a refused order
  // too.
  out.Ext = a;
  out.Ext2 = friend_params;
  // Only the text "0" counts as success; an answer without errcode is handled as a failure.
  if (code != a.end() && code->second == "0") {
    logs::Info("小游戏代付下单成功！", order.OrderNo);
    return {};
  }
  logs::Error("parm:", body, " appid:", AppId);
  logs::Debug(a);
  logs::Waring(order.OrderNo, "小游戏代付下单失败！", a);
  auto msg = a.find("errmsg");
  return base::Fail(msg == a.end() ? std::string() : msg->second);
}

base::Status MiniGameFriendPay::Verify(const VerifyOrder&, std::optional<VerifyResult>& out) {
  out.reset();
  if (!WXBusiDeliverCallbackData || !Order) {
    out = VerifyResult{{"content_type", std::string(kJsonContentType)},
                       {"response_text", miniAnswer(621, "no deliver push")}};
    return base::Fail("no deliver push");
  }
  const BusiDeliverCallbackData& p = WXBusiDeliverCallbackData->MiniGame.BusiDeliverCallbackData;

  // The push is not signed: it may at most start the deduction of the stored
  // order's own player (whose session key signs it, so the provider takes
  // coins only from that player's openid) for its own price, on this
  // deployment's side.
  const std::string_view path = midasDeploymentPayPath();
  const bool production = path == minigame::kMidasPayPath;
  std::string refused;
  if (p.OutTradeNo != Order->OrderID) {
    refused = "push is not for the order";
  } else if (p.Amount != std::to_string(Order->Price)) {
    refused = "amount is not the order's";
  } else if ((p.Env == "0") != production) {
    refused = production ? "sandbox push on a production deployment"
                         : "production push on a sandbox deployment";
  }
  if (!refused.empty()) {
    logs::Waring("friend pay push refused:", refused, " order:", Order->OrderID);
    out = VerifyResult{{"content_type", std::string(kJsonContentType)},
                       {"response_text", miniAnswer(621, refused)}};
    return base::Fail(refused);
  }

  std::map<std::string, std::string> params{
      {"amt", std::to_string(Order->Price / kFenPerCoin)},
      {"appid", AppId},
      {"bill_no", Order->OrderID},
      {"offer_id", OfferId},
      {"openid", p.Openid},
      {"pf", "android"},
      {"ts", std::to_string(miniUnixNow())},
      {"zone_id", p.ZoneId},
  };
  std::vector<std::string> keys;
  for (const auto& [k, v] : params) keys.push_back(k);  // already in ascending order
  logs::Debugf("小游戏代付回调参数: %v", params);

  auto textA = [&](std::string_view secret) {
    std::string text;
    for (const std::string& k : keys) text += k + "=" + params[k] + "&";
    return text + "org_loc=" + std::string(path) + "&method=POST&secret=" + std::string(secret);
  };
  logs::Debug("米大师待签名串A: ", textA(""));  // without the app key
  params["sig"] = pkg::HmacSha256(AppSecret, textA(AppSecret));
  keys.push_back("sig");
  std::sort(keys.begin(), keys.end());

  const std::string token = miniAccessToken(AppId);
  const std::string session_key = miniSessionKey(Order->OpenID, false);
  if (session_key.empty()) {
    logs::Waring("小游戏回调sessionKey is empty", params);
    out = VerifyResult{{"content_type", std::string(kJsonContentType)},
                       {"response_text", miniAnswer(621, "sessionKey is empty")}};
    return base::Fail("sessionKey is empty");
  }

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
  VerifyResult result{{"content_type", std::string(kJsonContentType)}};
  // 90012: this bill was deducted before. The deduction above is always of
  // the bound order's own number and price, so it is this order's payment,
  // whose delivery an earlier push may not have finished.
  const std::string code = miniAnyText(a, "errcode");
  if (code == "0" || code == "90012") {
    // amt is a tenth of a parsed int64, so ten times it fits.
    result["amount"] = std::to_string(miniAtoiOrZero(params["amt"]) * kFenPerCoin);
    result["order_id"] = params["bill_no"];
    result["response_text"] = miniAnswer(0, "done");
    out = std::move(result);
    return {};
  }
  const std::string errmsg = miniAnyText(a, "errmsg");
  logs::Waring(" 代付-米大师回调无效的订单:", miniMapText(a));
  result["response_text"] = miniAnswer(621, errmsg);
  out = std::move(result);
  return base::Fail(errmsg);
}

}  // namespace

MiniFriendOrder GetMiniFriendSign(std::string_view offer_id, std::string_view order_no,
                                  std::string_view app_id, uint32_t price_fen,
                                  std::string_view session_key) {
  MiniFriendOrder o;
  o.Mode = "game";
  o.Env = 0;
  o.CurrencyType = "CNY";
  o.Platform = "android";
  // Whole division: 600 fen give 60 coins, and 605 would also give 60. Carries exists to turn away
  // such a price beforehand.
  o.BuyQuantity = price_fen / kFenPerCoin;
  o.ZoneId = "1";
  // Carried so that the client need not fill it; the deliver push must echo it.
  o.OutTradeNo = std::string(order_no);
  o.NonceStr = utils::Md5Sum(order_no);
  o.TimeStamp = miniUnixNow();

  // These repeat the values set on o above as text. A change to Mode, Env, CurrencyType, Platform
  // or ZoneId must be made here too, or the signature no longer matches the parameters the client
  // sends.
  std::vector<std::string> texts{
      std::string(app_id),           "game",    "0", std::string(offer_id), "CNY",
      std::to_string(o.BuyQuantity), "android", "1", std::string(order_no), o.NonceStr,
      std::to_string(o.TimeStamp)};
  // Sorted by value, not by field name, and joined without separators. In byte order digits
  // precede capitals and capitals precede small letters, so "0", "1", "60", "CNY", "android",
  // "game" is the relative order for 60 coins.
  std::sort(texts.begin(), texts.end());
  std::string joined;
  for (const std::string& t : texts) joined += t;
  o.Signature = pkg::HmacSha256(session_key, joined);
  // The session key serves only as the HMAC key and is not among the texts logged here.
  logs::Infof("vecparam:%+v", texts);
  logs::Infof("value:%s ,vecparam:%+v", joined, texts);
  return o;
}

// Returns null for settings that do not parse or that lack app_secret, the key Verify signs with.
// The other settings are not checked here.
PaymentPtr newMinigameFriend(std::string_view settings) {
  auto c = std::make_shared<MiniGameFriendPay>();
  if (auto st = pkg::Json.Unmarshal(settings, *c); !st) {
    logs::Errorf("instance we chat error:%s", st.error().Text());
    return nullptr;
  }
  if (!KeysPresent({{"app_secret", c->AppSecret}})) return nullptr;
  return c;
}

}  // namespace tillwork::payments::qq
