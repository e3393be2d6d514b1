/*
 * Signs and sends the balance query and the coin deduction, and fetches the access token and
 * session key both of them need. A caller reads these with miniAccessToken and miniSessionKey,
 * signs with miniOrderSign or miniCallbackSign, then posts with miniOrder or miniCallback. The
 * path given to the signing must be the one in the posted address, because it is signed as
 * org_loc. A signed field changed after the signing no longer matches its signature.
 */
#include "internal/payments/minigame/minigame_midas.h"

#include <charconv>
#include <chrono>
#include <memory>

#include "configs/configs.h"
#include "configs/deploy.h"
#include "internal/dao/dao.h"
#include "internal/payments/toolbox.h"
#include "logs/logs.h"
#include "platform/base/format.h"
#include "platform/httpclient/client.h"
#include "platform/json/json.h"

namespace tillwork::payments::minigame {
namespace {

httpclient::Client& midasClient() { return ProviderClient(); }

// The token is escaped because a '+' or '&' in it would otherwise change the query. The address
// must come without a query of its own, as "?access_token=" is appended as it stands.
base::Result<httpclient::Response> midasPost(const std::string& address,
                                             std::string_view access_token,
                                             std::string_view content_type, std::string_view body) {
  return midasClient().Post(address + "?access_token=" + httpclient::QueryEscape(access_token),
                            content_type, std::string(body));
}

}  // namespace

std::string_view midasBalancePath(std::string_view env) {
  return env == "0" ? kMidasBalancePath : kMidasSandboxBalancePath;
}

std::string_view midasPayPath(std::string_view env) {
  return env == "0" ? kMidasPayPath : kMidasSandboxPayPath;
}

// With no configuration loaded the condition is false, which gives the production path.
std::string_view midasDeploymentPayPath() {
  const auto cfg = configs::Config.load();
  return cfg && cfg->SandBox ? kMidasSandboxPayPath : kMidasPayPath;
}

std::string wechatAPIBase() { return configs::Deploy()->WechatAPIBase; }

// Sig has to be computed first because it is part of the text MpSig signs. The app ids may differ:
// Sig covers record.Appid, MpSig the app_id argument. Ts, OfferId, Openid, Pf and ZoneId must hold
// their final values before the call.
void miniOrderSign(MiniGame& record, std::string_view app_id, std::string_view app_secret,
                   std::string_view access_token, std::string_view path,
                   std::string_view session_key, const miniSignLabels& labels) {
  const std::string ts = std::to_string(record.Ts);
  auto textA = [&](std::string_view secret) {
    return "appid=" + record.Appid + "&offer_id=" + record.OfferId + "&openid=" + record.Openid +
           "&pf=" + record.Pf + "&ts=" + ts + "&zone_id=" + record.ZoneId +
           "&org_loc=" + std::string(path) + "&method=POST&secret=" + std::string(secret);
  };
  record.Sig = pkg::HmacSha256(app_secret, textA(app_secret));
  auto textB = [&](std::string_view token, std::string_view key) {
    return "access_token=" + std::string(token) + "&appid=" + std::string(app_id) +
           "&offer_id=" + record.OfferId + "&openid=" + record.Openid + "&pf=" + record.Pf +
           "&sig=" + record.Sig + "&ts=" + ts + "&zone_id=" + record.ZoneId +
           "&org_loc=" + std::string(path) + "&method=POST&session_key=" + std::string(key);
  };
  record.MpSig = pkg::HmacSha256(session_key, textB(access_token, session_key));
  // The key parts are left out of the logged texts.
  logs::Debugf(labels.A, textA(""));
  logs::Debug(record.Sig);
  logs::Debugf(labels.B, textB("", ""));
}

// The HTTP status and errcode are not looked at here. A refusal whose body is a JSON object comes
// back as a successful Result, so the caller has to read errcode itself.
base::Result<std::map<std::string, std::string>> miniOrder(const std::string& address,
                                                           std::string_view access_token,
                                                           std::string_view body,
                                                           std::string_view order_no) {
  auto rsp = midasPost(address, access_token, "application/json;charset=UTF-8", body);
  if (!rsp) {
    logs::Error(order_no, "小游戏下单出错！", rsp.error().Text());
    return std::unexpected(rsp.error());
  }
  auto answer = pkg::ParserByteToMapString(rsp->body);
  if (!answer) {
    logs::Error(order_no, "小游戏下单出错！", answer.error().Text());
    return std::unexpected(answer.error());
  }
  return answer;
}

// Unlike miniOrder this logs nothing on failure and leaves that to the caller.
base::Result<pkg::AnyMap> miniCallback(const std::string& address, std::string_view access_token,
                                       std::string_view body) {
  // The client reads the whole answer or fails the call, so there is no
  // separate read failure.
  auto rsp = midasPost(address, access_token, "application/json", body);
  if (!rsp) return std::unexpected(rsp.error());
  return pkg::ParserByteToMap(rsp->body);
}

base::Status miniCallbackSign(std::string_view access_token, std::string_view session_key,
                              std::map<std::string, std::string>& params,
                              const std::vector<std::string>& signed_keys, std::string_view path) {
  std::string pairs;
  // A key missing from params is signed with an empty value: amt and ts with only amt=12 present
  // give "amt=12&ts=". If "sig" is listed, it must be in params before the call.
  for (const std::string& k : signed_keys) {
    if (!pairs.empty()) pairs += '&';
    auto it = params.find(k);
    pairs += k + "=" + (it == params.end() ? std::string() : it->second);
  }
  logs::Debug("miwait:", pairs);
  auto textB = [&](std::string_view token, std::string_view key) {
    return "access_token=" + std::string(token) + "&" + pairs + "&org_loc=" + std::string(path) +
           "&method=POST&session_key=" + std::string(key);
  };
  logs::Debug("米大师待签名串B:", textB("", ""));
  params["mp_sig"] = pkg::HmacSha256(session_key, textB(access_token, session_key));
  params["access_token"] = std::string(access_token);
  params.erase("sign");
  params.erase("env");
  params.erase("userid");
  return {};
}

// The empty text covers a missing client, a failed read and an empty stored value alike, so
// callers cannot tell them apart.
std::string miniAccessToken(std::string_view app_id) {
  std::shared_ptr<redis::Client> client = configs::RedisClient.load();
  if (!client) {
    logs::Error("redis client is not set up");
    return "";
  }
  auto token = client->Get(app_id);
  if (!token) {
    logs::Error(token.error().Text());
    return "";
  }
  return *token;
}

std::string miniSessionKey(std::string_view user_id, bool log_mongo) {
  std::string key;
  if (std::shared_ptr<redis::Client> client = configs::RedisClient2.load()) {
    // A Redis error is dropped without a log line and treated like a missing or empty field: the
    // lookup goes on to the player document.
    auto got = client->HGet("user_" + std::string(user_id), "min_session_key");
    if (got) key = std::move(*got);
  }
  if (!key.empty()) return key;
  if (log_mongo) logs::Info("userid:", user_id, " minigame mongo 取 min_session_key");
  return dao::GetMongoUserField(std::string(user_id), "min_session_key");
}

std::map<std::string, std::string> miniLoggable(std::map<std::string, std::string> params) {
  params.erase("access_token");
  return params;
}

std::string miniAnswer(int status, std::string_view msg) {
  return "{\"status\":" + std::to_string(status) +
         ",\"msg\":" + json::Serialize(json::Value::String(std::string(msg)), false) + "}";
}

// An absent errcode becomes "<nil>", which differs from "0", so comparing the text with "0" does
// not take a missing code for success.
std::string miniAnyText(const pkg::AnyMap& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? "<nil>" : pkg::AnyText(it->second);
}

std::string miniMapText(const pkg::AnyMap& m) {
  std::string out = "map[";
  for (auto it = m.begin(); it != m.end(); ++it) {
    if (it != m.begin()) out += ' ';
    out += it->first + ":" + pkg::AnyText(it->second);
  }
  return out + "]";
}

int64_t miniUnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// from_chars takes a leading '-' but no '+', so the plus is stripped first and "+-5" is rejected
// by hand. The end check rejects trailing text: "+12" gives 12, "-7" gives -7, "12a" gives 0. A
// real 0 looks the same as a bad number.
int64_t miniAtoiOrZero(std::string_view s) {
  const bool plus = s.starts_with('+');
  if (plus) s.remove_prefix(1);
  if (s.empty() || (plus && s.starts_with('-'))) return 0;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

}  // namespace tillwork::payments::minigame
