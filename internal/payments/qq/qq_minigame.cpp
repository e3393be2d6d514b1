// The QQ mini-game channel. Unify fetches a fresh access token and places a
// pre-pay request signed with the player's session key; Verify checks the
// JSON notification's signature, keyed with the app secret.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <system_error>
#include <vector>

#include "configs/configs.h"
#include "configs/deploy.h"
#include "internal/dao/dao.h"
#include "internal/payments/minigame/minigame_midas.h"
#include "internal/payments/orderno.h"
#include "internal/payments/qq/qq.h"
#include "internal/payments/toolbox.h"
#include "internal/pkg/pkg.h"
#include "logs/logs.h"
#include "platform/base/format.h"
#include "platform/http/context.h"
#include "platform/httpclient/client.h"
#include "platform/json/json.h"
#include "platform/redis/client.h"

namespace tillwork::payments::qq {

using minigame::kFenPerCoin;
using minigame::miniAtoiOrZero;
namespace {

constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";
constexpr std::string_view kTokenPath = "/api/getToken";
constexpr std::string_view kPrePayPath = "/api/json/openApiPay/GamePrePay";
constexpr int64_t kFenPerCoin = 10;

// A JSON number in plain decimal notation, as short as reads back the same.
std::string plainNumber(double v) {
  // Room for any finite double in fixed notation: the largest has 309 digits before the point, and
  // the smallest need well over 300 after it.
  char buf[400];
  // The fixed format keeps exponents out, so 1700000000 prints as those ten digits and not as
  // 1.7e+09, which would change the signed text.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return "";
  return std::string(buf, end);
}

httpclient::Client& qqClient() { return ProviderClient(); }

// Read from the deploy settings at each call, so reloaded settings apply from the next request on.
std::string qqBase() { return configs::Deploy()->QQMiniGameBase; }

// The player's session key: Redis database 2, else the player document.
std::string qqSessionKey(const std::string& user_id) {
  std::string key;
  // The loaded shared_ptr keeps the client alive for this lookup even if the global is replaced
  // meanwhile. No client, a failed read and an empty value all lead to the player document.
  if (std::shared_ptr<redis::Client> client = configs::RedisClient2.load()) {
    if (auto got = client->HGet("user_" + user_id, "min_session_key")) key = std::move(*got);
  }
  if (!key.empty()) return key;
  logs::Info("userid:", user_id, " qqminigame mongo 取 min_session_key");
  // May come back empty as well, so the caller has to check.
  return dao::GetMongoUserField(user_id, "min_session_key");
}

// Body of the pre-pay request. Unify spells the signed parameters out by hand, so a JSON name
// changed here must be changed there too, or the signature no longer covers what is sent. Empty
// and zero members are left out of the JSON. The record is also logged whole, so no secret may be
// put in it.
struct QQMiniGame {
  std::string Openid;
  std::string Appid;
  int64_t Ts = 0;
  std::string ZoneId;
  std::string Pf;
  int64_t Amt = 0;  // coins
  std::string BillNo;
  std::string GoodId;
  int64_t GoodNum = 0;
  std::string AppRemark;
  std::string Sig;
  std::string AccessToken;  // never filled: the token travels in the query

  static constexpr auto Fields() {
    using base::Field;
    using R = QQMiniGame;
    return std::make_tuple(
        Field("Openid", &R::Openid, R"(json:"openid,omitempty")"),
        Field("Appid", &R::Appid, R"(json:"appid,omitempty")"),
        Field("Ts", &R::Ts, R"(json:"ts,omitempty")"),
        Field("ZoneId", &R::ZoneId, R"(json:"zone_id,omitempty")"),
        Field("Pf", &R::Pf, R"(json:"pf,omitempty")"),
        Field("Amt", &R::Amt, R"(json:"amt,omitempty")"),
        Field("BillNo", &R::BillNo, R"(json:"bill_no,omitempty")"),
        Field("GoodId", &R::GoodId, R"(json:"goodid,omitempty")"),
        Field("GoodNum", &R::GoodNum, R"(json:"good_num,omitempty")"),
        Field("AppRemark", &R::AppRemark, R"(json:"app_remark,omitempty")"),
        Field("Sig", &R::Sig, R"(json:"sig,omitempty")"),
        Field("AccessToken", &R::AccessToken, R"(json:"access_token,omitempty")"));
  }
};

struct QQAccessTokenRsp {
  std::string AccessToken;  // secret
  // Defaults to 0, so an answer without an errcode counts as a success, and the token itself
  // decides.
  int64_t Errcode = 0;
  std::string ErrMsg;
  int64_t ExpiresIn = 0;

  static constexpr auto Fields() {
    using base::Field;
    using R = QQAccessTokenRsp;
    return std::make_tuple(Field("AccessToken", &R::AccessToken, R"(json:"access_token")"),
                           Field("Errcode", &R::Errcode, R"(json:"errcode")"),
                           Field("ErrMsg", &R::ErrMsg, R"(json:"errMsg")"),
                           Field("ExpiresIn", &R::ExpiresIn, R"(json:"expires_in")"));
  }

  // The answer as logged: without the token.
  struct loggable {
    int64_t Errcode = 0;
    std::string ErrMsg;
    int64_t ExpiresIn = 0;
    static constexpr auto Fields() {
      using base::Field;
      return std::make_tuple(Field("Errcode", &loggable::Errcode),
                             Field("ErrMsg", &loggable::ErrMsg),
                             Field("ExpiresIn", &loggable::ExpiresIn));
    }
  };
  // Filled by position, so the order here must follow the member order of loggable.
  loggable forLog() const { return {Errcode, ErrMsg, ExpiresIn}; }
};

// Its only state is the settings decoded by newQQminigame. Unify and Verify read them and keep
// nothing between calls.
class QQMiniGamePay : public Payment {
 public:
  std::string AppId;
  std::string AppSecret;  // secret

  static constexpr auto Fields() {
    using base::Field;
    using R = QQMiniGamePay;
    return std::make_tuple(Field("AppId", &R::AppId, R"(json:"appid")"),
                           Field("AppSecret", &R::AppSecret, R"(json:"app_secret")"));
  }

  base::Result<std::string> OrderNo() override { return BuildOrderNo(); }
  base::Result<QueryOutcome> Query(std::string_view) override { return base::Fail("Unrealized"); }
  base::Status Unify(const UnifiedOrder& order, UnifyOutcome& out) override;
  // Coins of 10 fen: a remainder could not be paid.
  base::Status Carries(uint32_t price) const override {
    // Unify divides and drops the rest: 605 fen would be ordered as 60 coins and reported back by
    // Verify as 600 fen, which no longer matches the price.
    return FitsUnit(price, static_cast<uint32_t>(kFenPerCoin), "coins of 10 fen");
  }
  base::Status Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) override;
};

// A fresh access token; empty (logged) when none could be had.
std::string GetQQAccessToken(const QQMiniGamePay& settings) {
  // The address contains the app secret, so it must not be logged. Both values are escaped because
  // they come from the settings and could hold characters with a meaning in a query.
  const std::string url =
      qqBase() + std::string(kTokenPath) +
      "?grant_type=client_credential&appid=" + httpclient::QueryEscape(settings.AppId) +
      "&secret=" + httpclient::QueryEscape(settings.AppSecret);
  auto rsp = qqClient().Get(url);
  if (!rsp) {
    logs::Error(rsp.error().Text());
    return "";
  }
  // The body itself carries the token, so only its decoded record is logged.
  QQAccessTokenRsp token;
  if (auto st = json::Unmarshal(rsp->body, token); !st) {
    logs::Debug(st.error().Text());
    return "";
  }
  logs::Debug("QQminigame--------- :", token.forLog());
  // A refusal arrives as a decodable answer with a non-zero errcode, so it is told apart here and
  // not by the transport check above.
  if (token.Errcode != 0) {
    logs::Error("qqminigameErr:", token.forLog());
    return "";
  }
  return token.AccessToken;
}

// Signs first, then fetches a token, then posts; each step returns at its first failure. out is
// written only when the provider answers errcode 0, so on failure the caller finds it as it was.
base::Status QQMiniGamePay::Unify(const UnifiedOrder& order, UnifyOutcome& out) {
  logs::Debug("QQminigame order begin");
  const protocol::UnifiedOrder& rpc = order.Params;
  QQMiniGame req;
  req.Openid = ExtValue(rpc, "openid");
  req.Appid = ExtValue(rpc, "appid");
  req.Ts = miniAtoiOrZero(ExtValue(rpc, "ts"));
  req.ZoneId = ExtValue(rpc, "zone_id");
  req.Pf = "qq_m_qq-2001-android-2011";
  // Whole coins by integer division, so 600 fen become 60. Prices with a remainder must have been
  // refused by Carries before this point.
  req.Amt = order.OrderPrice / kFenPerCoin;
  req.BillNo = order.OrderNo;
  req.GoodId = ExtValue(rpc, "goodsid");
  req.GoodNum = 1;
  req.AppRemark = "pay";
  const std::string user_id = ExtValue(rpc, "userid");
  logs::Debug("userid:", user_id);
  logs::Debugf("QQ小游戏下单参数:%v", req);

  // The names stand in ascending byte order, which is part of what is signed: app_remark comes
  // before appid and good_num before goodid, because '_' sorts below 'i'. A new parameter has to
  // go in at its sorted place. The values are not escaped.
  const std::string params = "amt=" + std::to_string(req.Amt) + "&app_remark=" + req.AppRemark +
                             "&appid=" + req.Appid + "&bill_no=" + req.BillNo +
                             "&good_num=" + std::to_string(req.GoodNum) + "&goodid=" + req.GoodId +
                             "&openid=" + req.Openid + "&pf=" + req.Pf +
                             "&ts=" + std::to_string(req.Ts) + "&zone_id=" + req.ZoneId;

  const std::string session_key = qqSessionKey(user_id);
  // Checked before the token is fetched, so a player without a session key costs no call to the
  // provider.
  if (session_key.empty()) {
    logs::Waring("小游戏下单 sessionKey is empty:", order.OrderNo);
    return base::Fail("sessionKey is empty");
  }

  // Only the path is escaped. The key is a parameter so that the same text can be logged without
  // it.
  auto signing = [&](std::string_view key) {
    return "POST&" + httpclient::QueryEscape(kPrePayPath) + "&" + params +
           "&session_key=" + std::string(key);
  };
  logs::Debugf("QQ小游戏下单待签名串A:%v", signing(""));  // without the key
  // The session key is used twice: as the HMAC key and as the last part of the signed text.
  req.Sig = pkg::HmacSha256(session_key, signing(session_key));
  logs::Debug("QQ小游戏签名:", req.Sig);

  // Fetched anew for every order; nothing here caches it.
  const std::string token = GetQQAccessToken(*this);
  if (token.empty()) {
    logs::Waring("小游戏下单 accessToken is nil", order.OrderNo);
    return base::Fail("accessToken is nil");
  }

  // Must come after Sig is set, as the body carries the signature.
  const std::string body = pkg::Json.Marshal(req);
  logs::Debug(body);
  auto rsp = qqClient().Post(
      qqBase() + std::string(kPrePayPath) + "?access_token=" + httpclient::QueryEscape(token),
      "application/json;charset=UTF-8", body);
  if (!rsp) {
    logs::Error(order.OrderNo, "QQ小游戏下单出错！", rsp.error().Text());
    return std::unexpected(rsp.error());
  }
  // Values become text here, which is why errcode is compared with "0" below.
  auto answer = pkg::ParserByteToMapString(rsp->body);
  if (!answer) {
    logs::Error(order.OrderNo, "QQ小游戏下单出错！", answer.error().Text());
    return std::unexpected(answer.error());
  }
  const std::map<std::string, std::string>& a = *answer;
  logs::Debug(a);
  auto code = a.find("errcode");
  // Success has to be stated: an answer without an errcode is treated as a failure.
  if (code != a.end() && code->second == "0") {
    logs::Info("小游戏下单成功！", order.OrderNo);
    out.Ext2 = a;
    return {};
  }
  logs::Waring(order.OrderNo, "QQ小游戏下单失败:", a);
  auto msg = a.find("errmsg");
  // Without an errmsg the error text is empty, though the status is still a failure.
  return base::Fail(msg == a.end() ? std::string() : msg->second);
}

// Needs a non-null order.Context. The members of the body are turned into text, signed the way the
// provider signs them and compared with "sig". out is filled on both outcomes, since the provider
// expects an answer to a rejected notification too.
base::Status QQMiniGamePay::Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) {
  const http::Context& c = *order.Context;
  pkg::AnyMap members;
  // An unreadable body does not return early. It leaves no members, so "ts" and "amt" are missing
  // and the ordinary signature error is answered.
  if (auto decoded = pkg::ParserByteToMap(c.Body())) {
    members = std::move(*decoded);
  } else {
    logs::Error(decoded.error().Text());
  }

  // "ts" and "amt" must be numbers; they are signed in plain decimal.
  bool numbers_ok = true;
  std::map<std::string, std::string> printed;
  for (const auto& [k, v] : members) {
    if (k == "ts" || k == "amt") {
      // A quoted "60" is refused too: the kind must be a number, not merely text that looks like
      // one.
      if (v.kind() != json::Value::Kind::Number || !std::isfinite(v.AsDouble())) {
        numbers_ok = false;
        continue;
      }
      printed[k] = plainNumber(v.AsDouble());
    } else {
      printed[k] = pkg::AnyText(v);
    }
  }
  // The loop only sees members that are present, so absent ones are caught here.
  if (!members.contains("ts") || !members.contains("amt")) numbers_ok = false;
  logs::Debugf("QQ小游戏回调参数: %v", printed);

  std::string pairs;
  for (const auto& [k, v] : printed) {  // a std::map is in ascending byte order
    // "sig" cannot cover itself, and empty values are left out of the signed text.
    if (k == "sig" || v.empty()) continue;
    pairs += "&" + k + "=" + v;
  }
  // The request path is part of the signed text, so serving the notification under another path
  // changes the expected signature. The secret is appended last, outside the sorted pairs.
  auto signing = [&](std::string_view secret) {
    return "POST&" + httpclient::QueryEscape(c.Path()) + pairs +
           "&AppSecret=" + std::string(secret);
  };
  logs::Debug("QQ小游戏签名:", signing(""));  // without the secret
  const std::string expected = pkg::HmacSha256(AppSecret, signing(AppSecret));
  auto sig = printed.find("sig");
  // A matching signature is not enough by itself: the two numbers must be well formed as well.
  const bool genuine = numbers_ok && sig != printed.end() && sig->second == expected;

  VerifyResult result{{"content_type", std::string(kJsonContentType)}};
  if (!genuine) {
    result["response_text"] = "{\"code\":-1,\"msg\":\"sign error!\"}";
    out = std::move(result);
    return base::Fail("sign error");
  }
  const int64_t coins = miniAtoiOrZero(printed["amt"]);
  // Tested by division before multiplying, because signed overflow is undefined. The largest count
  // that fits is 922337203685477580; one more coin is reported as amount "0".
  const bool fits = coins <= std::numeric_limits<int64_t>::max() / kFenPerCoin &&
                    coins >= std::numeric_limits<int64_t>::min() / kFenPerCoin;
  // Back from coins to fen, the unit of order prices: 60 coins become "600".
  result["amount"] = std::to_string(fits ? coins * kFenPerCoin : 0);
  // A notification without a bill_no still succeeds, with an empty order id.
  result["order_id"] = printed.contains("bill_no") ? printed["bill_no"] : "";
  result["response_text"] = "{\"code\":0,\"msg\":\"successs\"}";
  out = std::move(result);
  return {};
}

}  // namespace

// Returns null when the settings do not decode or lack the app secret, so callers must test the
// pointer. The app id is not checked here.
PaymentPtr newQQminigame(std::string_view settings) {
  auto c = std::make_shared<QQMiniGamePay>();
  if (auto st = pkg::Json.Unmarshal(settings, *c); !st) {
    logs::Errorf("instance we chat error:%s", st.error().Text());
    return nullptr;
  }
  // Both the token request and the check of notifications depend on this secret, so no channel is
  // handed out without it.
  if (!KeysPresent({{"app_secret", c->AppSecret}})) return nullptr;
  return c;
}

}  // namespace tillwork::payments::qq
