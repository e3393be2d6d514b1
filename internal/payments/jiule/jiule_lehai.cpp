// The LeHai channel: Unify posts a form order with signed headers, carrying the
// player's platform token and open id from the user stores; the platform calls
// back with a JSON body signed with an MD5 over the app secret.

#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "configs/configs.h"
#include "configs/deploy.h"
#include "internal/dao/dao.h"
#include "internal/payments/jiule/jiule.h"
#include "internal/payments/orderno.h"
#include "internal/payments/toolbox.h"
#include "internal/pkg/pkg.h"
#include "logs/logs.h"
#include "platform/base/clock.h"
#include "platform/base/fields.h"
#include "platform/http/context.h"
#include "platform/httpclient/client.h"
#include "platform/json/json.h"
#include "platform/redis/client.h"

namespace tillwork::payments::jiule {
namespace {

constexpr std::string_view kOrderPath = "/order/v1/generate";
constexpr std::string_view kJsonType = "application/json; charset=utf-8";

// The callback members that go into the signature, plus the signature itself. The paid amount is
// not among them and is read from the body separately in Verify.
struct lehaiCallBack {
  std::string AppKey;
  std::string OrderNo;
  std::string Custom;
  std::string Stime;
  std::string Sign;

  // Ties each member to its JSON name for the decoder. A member left out here would stay empty
  // after decoding.
  static constexpr auto Fields() {
    using base::Field;
    using R = lehaiCallBack;
    return std::make_tuple(Field("AppKey", &R::AppKey, R"(json:"appKey")"),
                           Field("OrderNo", &R::OrderNo, R"(json:"orderNo")"),
                           Field("Custom", &R::Custom, R"(json:"custom")"),
                           Field("Stime", &R::Stime, R"(json:"stime")"),
                           Field("Sign", &R::Sign, R"(json:"sign")"));
  }
};

// A field of the player's Redis hash, else of the player's MongoDB document.
std::string playerField(const std::string& user_id, const std::string& field,
                        std::string_view mongo_note) {
  std::string value;
  // Redis is only a shortcut: a client that is not set, a failed read and an empty value all end
  // in the MongoDB lookup below.
  if (std::shared_ptr<redis::Client> client = configs::RedisClient2.load()) {
    if (auto got = client->HGet("user_" + user_id, field)) value = std::move(*got);
  }
  if (!value.empty()) return value;
  logs::Info("userid:", user_id, mongo_note);
  return dao::GetMongoUserField(user_id, field);
}

// Local time as 2006-01-02 15:04:05.
std::string localStamp() {
  const base::LocalTime t = base::ToLocal(std::chrono::system_clock::now());
  char buf[32];
  // The result is 19 characters long, so the buffer has room to spare; strftime returns the length
  // without the terminator.
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &t.tm);
  return std::string(buf, n);
}

// A random version-4 UUID in its canonical hyphenated form.
std::string canonicalUUID() {
  // Cuts the text into groups of 8, 4, 4, 4 and the rest, which makes 12 for 32 hex digits. It
  // relies on at least 20 characters, as substr throws when it starts past the end.
  const std::string hex = pkg::GetUUID();
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

std::string callbackURL(const std::string& app_id) { return CallbackAddress("lehai", app_id); }

// Holds only the decoded settings, which Unify and Verify read but do not change.
class LeHai : public Payment {
 public:
  std::string AppKey;
  // Goes into the order signature and the callback check, but is never sent or logged here.
  std::string AppSecret;  // secret

  static constexpr auto Fields() {
    using base::Field;
    using R = LeHai;
    return std::make_tuple(Field("AppKey", &R::AppKey, R"(json:"app_key")"),
                           Field("AppSecret", &R::AppSecret, R"(json:"app_secret")"));
  }

  base::Result<std::string> OrderNo() override { return BuildOrderNo(); }
  // Orders cannot be looked up on this channel, so the callback is the only word of a payment.
  base::Result<QueryOutcome> Query(std::string_view) override { return base::Fail("Unrealized"); }
  base::Status Unify(const UnifiedOrder& order, UnifyOutcome& out) override;
  base::Status Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) override;
  // LeHai takes whole yuan.
  base::Status Carries(uint32_t price) const override { return FitsUnit(price, 100, "yuan"); }
};

// Checks the price, collects the player's token and open id, signs and posts the form, then hands
// the platform's answer back in Ext2. Errors are logged and returned with the outcome untouched.
base::Status LeHai::Unify(const UnifiedOrder& order, UnifyOutcome& out) {
  const auto& p = order.Params;
  const auto deploy = configs::Deploy();
  // Second guard behind Carries: a price with fen is never offered.
  if (auto st = Carries(order.OrderPrice); !st) {
    logs::Error(order.OrderNo, st.error().Text());
    return st;
  }
  // Only the value 1 selects the test address; the keys and the signing stay the same.
  const std::string url =
      (p.isdebug() == 1 ? deploy->LehaiTestBase : deploy->LehaiBase) + std::string(kOrderPath);
  const std::string user_id = ExtValue(p, "userid");
  const std::string token = playerField(user_id, "lh_token", " mongo 取 lh_token");
  const std::string open_id = playerField(user_id, "lh_openid", " lh mongo 取 lh_openid");

  // In key order: the body and the signature list them so.
  const std::map<std::string, std::string> fields = {
      {"accessToken", token},
      {"openId", open_id},
      {"orderNo", order.OrderNo},
      {"money", std::to_string(order.OrderPrice / 100)},
      {"feeType", "1"},
      {"payType", "1"},
      {"payBackUrl", callbackURL(p.appid())},
      {"description", p.goodsname()},
      {"custom", order.OrderNo + "|" + std::to_string(order.OrderPrice)},
  };
  // Copied from the sorted map, so accessToken is the first pair. The masking for the log below
  // depends on that.
  std::vector<std::pair<std::string, std::string>> pairs(fields.begin(), fields.end());
  const std::string body = httpclient::EncodeForm(pairs);
  // The player's token stays out of the log.
  pairs.front().second.clear();
  logs::Debug("乐海请求参数:", httpclient::EncodeForm(pairs));

  // Timestamp and nonce are made once and used both in the signature and in the headers. Making
  // them again for the headers would break the match.
  const std::string timestamp = localStamp();
  const std::string nonce = canonicalUUID();
  std::string values;
  // The signature takes the raw values in key order, without names, separators or form encoding.
  // For 600 fen the money part is "6", while custom keeps the fen after its bar.
  for (const auto& [k, v] : fields) values += v;
  const std::string signed_part = AppKey + timestamp + nonce;
  // The token is the first value, so cutting its length off the front keeps it out of the log. The
  // secret is not part of this text yet.
  logs::Debug("乐海待签名源串:", values.substr(token.size()) + signed_part);
  // The full source is the values, the app key, the timestamp, the nonce and the secret, in that
  // order. Any change of order gives another digest.
  const std::string sign = pkg::GetMD5ToLow(values + signed_part + AppSecret);

  httpclient::Client& client = ProviderClient();
  auto rsp =
      client.Post(url, "application/x-www-form-urlencoded", body,
                  {{"AppKey", AppKey}, {"Timestamp", timestamp}, {"Nonce", nonce}, {"Sign", sign}});
  if (!rsp) {
    logs::Error(rsp.error().Text());
    return std::unexpected(rsp.error());
  }
  auto answer = pkg::ParserByteToMapString(rsp->body);
  if (!answer) {
    logs::Error(order.OrderNo, "乐海下单出错！", answer.error().Text());
    return std::unexpected(answer.error());
  }
  // The parsed answer is passed on as it came, with no member examined here.
  out.Ext2 = std::move(*answer);
  return {};
}

base::Status LeHai::Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) {
  lehaiCallBack cb;
  if (auto st = json::Unmarshal(order.Context->Body(), cb); !st) {
    logs::Error(st.error().Text());
    return st;
  }
  const std::string local =
      pkg::GetMD5ToLow(cb.AppKey + cb.OrderNo + cb.Custom + AppSecret + cb.Stime);

  VerifyResult result{{"content_type", std::string(kJsonType)}};
  const size_t bar = cb.Custom.find('|');
  if (cb.Sign != local || bar == std::string::npos) {
    logs::Debug("lehai sign err");
    result["response_text"] = R"({"code":1})";
    out = std::move(result);
    return base::Fail("sign err");
  }
  // The amount is the price in "custom", which the signature covers. A
  // "money" field (yuan, unsigned) that a notice may carry must agree with it.
  const size_t end = cb.Custom.find('|', bar + 1);
  const std::string amount =
      cb.Custom.substr(bar + 1, end == std::string::npos ? std::string::npos : end - bar - 1);
  if (auto fields = pkg::ParserByteToMapString(order.Context->Body())) {
    if (auto money = fields->find("money"); money != fields->end()) {
      const auto fen = YuanToFen(money->second);
      if (!fen || std::to_string(*fen) != amount) {
        logs::Waring("lehai callback refused: money ", money->second, " is not the price ", amount);
        result["response_text"] = R"({"code":1})";
        out = std::move(result);
        return base::Fail("money does not agree");
      }
    }
  }
  result["order_id"] = cb.Custom.substr(0, bar);
  result["amount"] = amount;
  result["response_text"] = R"({"code":0})";
  out = std::move(result);
  return {};
}

}  // namespace

// Callers must expect a null pointer, which stands for settings that do not decode or that lack
// the app secret.
PaymentPtr newLeHai(std::string_view settings) {
  auto c = std::make_shared<LeHai>();
  if (auto st = pkg::Json.Unmarshal(settings, *c); !st) {
    logs::Errorf("instance we chat error:%s", st.error().Text());
    return nullptr;
  }
  // Without the secret neither orders nor callbacks could be signed properly, so no instance is
  // given. The app key is not checked here.
  if (!KeysPresent({{"app_secret", c->AppSecret}})) return nullptr;
  return c;
}

}  // namespace tillwork::payments::jiule
