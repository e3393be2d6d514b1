#pragma once

// The virtual-payment calls of the mini-game channels: the balance query and
// the coin deduction, each signed twice ("sig" with the mini-game's app key,
// "mp_sig" with the player's session key), and the stores they read the access
// token and session keys from. Log lines made here never carry the app key,
// the access token or a session key.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/pkg/pkg.h"
#include "platform/base/error.h"
#include "platform/base/fields.h"

namespace tillwork::payments::minigame {

inline constexpr std::string_view kMidasBalancePath = "/cgi-bin/midas/getbalance";
inline constexpr std::string_view kMidasSandboxBalancePath = "/cgi-bin/midas/sandbox/getbalance";
inline constexpr std::string_view kMidasPayPath = "/cgi-bin/midas/pay";
inline constexpr std::string_view kMidasSandboxPayPath = "/cgi-bin/midas/sandbox/pay";

// Production only when env is exactly "0".
std::string_view midasBalancePath(std::string_view env);
std::string_view midasPayPath(std::string_view env);

// The deduction path of this deployment: the sandbox only in test mode
// (sand_box on), never by what a client or a push says.
std::string_view midasDeploymentPayPath();

// The WeChat API's base address (a deployment setting).
std::string wechatAPIBase();

// One coin is 10 fen.
inline constexpr int64_t kFenPerCoin = 10;

// A request to the virtual-payment API; empty texts and zeros are left out.
struct MiniGame {
  std::string Openid;
  std::string Appid;
  std::string OfferId;
  int64_t Ts = 0;  // Unix seconds
  std::string ZoneId;
  std::string Pf;
  std::string UserIp;
  int64_t Amt = 0;  // coins
  std::string BillNo;
  std::string PayItem;
  std::string AppRemark;
  std::string Sig;
  std::string AccessToken;  // secret
  std::string MpSig;

  static constexpr auto Fields() {
    using base::Field;
    using R = MiniGame;
    return std::make_tuple(
        Field("Openid", &R::Openid, R"(json:"openid,omitempty")"),
        Field("Appid", &R::Appid, R"(json:"appid,omitempty")"),
        Field("OfferId", &R::OfferId, R"(json:"offer_id,omitempty")"),
        Field("Ts", &R::Ts, R"(json:"ts,omitempty")"),
        Field("ZoneId", &R::ZoneId, R"(json:"zone_id,omitempty")"),
        Field("Pf", &R::Pf, R"(json:"pf,omitempty")"),
        Field("UserIp", &R::UserIp, R"(json:"user_ip,omitempty")"),
        Field("Amt", &R::Amt, R"(json:"amt,omitempty")"),
        Field("BillNo", &R::BillNo, R"(json:"bill_no,omitempty")"),
        Field("PayItem", &R::PayItem, R"(json:"pay_item,omitempty")"),
        Field("AppRemark", &R::AppRemark, R"(json:"app_remark,omitempty")"),
        Field("Sig", &R::Sig, R"(json:"sig,omitempty")"),
        Field("AccessToken", &R::AccessToken, R"(json:"access_token,omitempty")"),
        Field("MpSig", &R::MpSig, R"(json:"mp_sig,omitempty")"));
  }
};

// A mini-game channel's settings as logged: without the secret and the app key.
struct miniSettingsForLog {
  std::string AppId, OfferId;
  static constexpr auto Fields() {
    using base::Field;
    return std::make_tuple(Field("AppId", &miniSettingsForLog::AppId),
                           Field("OfferId", &miniSettingsForLog::OfferId));
  }
};

// The debug lines of a signing; the friend-pay twin names them differently.
struct miniSignLabels {
  std::string_view A = "小游戏下单待签名串A：%v";
  std::string_view B = "小游戏下单待签名串B: %v";
};

// Fills Sig and MpSig of a balance request. app_id is the settings' one (signed
// into mp_sig), app_secret the app key.
void miniOrderSign(MiniGame& record, std::string_view app_id, std::string_view app_secret,
                   std::string_view access_token, std::string_view path,
                   std::string_view session_key, const miniSignLabels& labels = {});

// The balance call: POSTs body to address?access_token=token and decodes the
// JSON object answer into texts.
[[nodiscard]] base::Result<std::map<std::string, std::string>> miniOrder(
    const std::string& address, std::string_view access_token, std::string_view body,
    std::string_view order_no);

// The deduction call: as miniOrder, the answer's values kept as decoded.
[[nodiscard]] base::Result<pkg::AnyMap> miniCallback(const std::string& address,
                                                     std::string_view access_token,
                                                     std::string_view body);

// Completes a deduction request: adds "mp_sig" over the signed keys (in the
// given order) and "access_token", and removes "sign", "env" and "userid".
[[nodiscard]] base::Status miniCallbackSign(std::string_view access_token,
                                            std::string_view session_key,
                                            std::map<std::string, std::string>& params,
                                            const std::vector<std::string>& signed_keys,
                                            std::string_view path);

// The mini-game's access token, stored on Redis database 8 under the app id;
// the empty text (logged) when it cannot be read.
std::string miniAccessToken(std::string_view app_id);

// The player's session key: Redis database 2, hash "user_" + user id, field
// "min_session_key", else the player document. With log_mongo an info line
// precedes the document read. Empty when neither has one.
std::string miniSessionKey(std::string_view user_id, bool log_mongo);

// A copy of a request map without its access token, for log lines.
std::map<std::string, std::string> miniLoggable(std::map<std::string, std::string> params);

// {"status":<status>,"msg":<msg>} with msg a JSON string.
std::string miniAnswer(int status, std::string_view msg);
// A decoded value in its default form, "<nil>" when the key is absent.
std::string miniAnyText(const pkg::AnyMap& m, const std::string& key);
// A decoded object as map[k:v ...] in key order.
std::string miniMapText(const pkg::AnyMap& m);

// Seconds since the Unix epoch.
int64_t miniUnixNow();
// A decimal integer (an optional sign, then digits); 0 when it is no number or
// out of range.
int64_t miniAtoiOrZero(std::string_view s);

}  // namespace tillwork::payments::minigame
