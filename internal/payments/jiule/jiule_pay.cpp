// The JiuLe channel: Unify posts a multipart order, signed with an MD5 that
// covers the app key, to the order service of the game named in the order; the
// platform calls back with a form signed the same way.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/payments/jiule/jiule.h"
#include "internal/payments/orderno.h"
#include "internal/payments/toolbox.h"
#include "internal/pkg/pkg.h"
#include "logs/logs.h"
#include "platform/base/fields.h"
#include "platform/http/context.h"
#include "platform/httpclient/client.h"

namespace tillwork::payments::jiule {
namespace {

// Appended as is to the base address from getYLUrl; for an unknown game the URL is this bare path
// and the post fails in the client.
constexpr std::string_view kOrderPath = "/Thirdapi/getmarketorderby";

// name=value pairs in key order joined by '&'; the pair "appkey" is shown with
// its value when show_key is set and without it otherwise.
base::Result<std::string> signText(const std::map<std::string, std::string>& fields, bool show_key,
                                   bool refuse_ambiguous = true) {
  // std::map yields names in bytewise ascending order and that becomes the order of the signed
  // text, so appkey stands among the other names and not at an end.
  SignFields signed_fields;
  for (const auto& [k, v] : fields) {
    signed_fields.emplace_back(k, k == "appkey" && !show_key ? std::string() : v);
  }
  // keep_empty leaves a pair without a value in the text as "name=", which is also how the blanked
  // key shows up in the log. Unify turns refuse_ambiguous off because its own goods name may hold
  // '&', as in "60 gems & more".
  return SignText(signed_fields, {.keep_empty = true, .refuse_ambiguous = refuse_ambiguous});
}

// Unify and Verify only read these settings, so an instance carries nothing over from one order to
// the next.
class JiuLePay : public Payment {
 public:
  std::string AppKey;  // secret
  std::string ThirdId;
  // These hold base addresses, not ids: getYLUrl returns GameId0 for "-1" and GameId1 to GameId9
  // for "1" to "9".
  std::string GameId0, GameId1, GameId2, GameId3, GameId4, GameId5, GameId6, GameId7, GameId8,
      GameId9;

  static constexpr auto Fields() {
    using base::Field;
    using R = JiuLePay;
    return std::make_tuple(Field("AppKey", &R::AppKey, R"(json:"app_key")"),
                           Field("ThirdId", &R::ThirdId, R"(json:"third_id")"),
                           Field("GameId0", &R::GameId0, R"(json:"game_id_0")"),
                           Field("GameId1", &R::GameId1, R"(json:"game_id_1")"),
                           Field("GameId2", &R::GameId2, R"(json:"game_id_2")"),
                           Field("GameId3", &R::GameId3, R"(json:"game_id_3")"),
                           Field("GameId4", &R::GameId4, R"(json:"game_id_4")"),
                           Field("GameId5", &R::GameId5, R"(json:"game_id_5")"),
                           Field("GameId6", &R::GameId6, R"(json:"game_id_6")"),
                           Field("GameId7", &R::GameId7, R"(json:"game_id_7")"),
                           Field("GameId8", &R::GameId8, R"(json:"game_id_8")"),
                           Field("GameId9", &R::GameId9, R"(json:"game_id_9")"));
  }

  base::Result<std::string> OrderNo() override { return BuildOrderNo(); }
  base::Result<QueryOutcome> Query(std::string_view) override { return base::Fail("Unrealized"); }
  base::Status Unify(const UnifiedOrder& order, UnifyOutcome& out) override;
  base::Status Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) override;

 private:
  // The base address of the game's order service; empty for an unknown game.
  std::string getYLUrl(const std::string& game_id) const {
    // The match is on exact text, so "0" does not lead to GameId0 but falls through to the empty
    // result.
    if (game_id == "-1") return GameId0;
    const std::string* games[] = {&GameId1, &GameId2, &GameId3, &GameId4, &GameId5,
                                  &GameId6, &GameId7, &GameId8, &GameId9};
    // The length test keeps "10" from being taken for game 1. For "3" the index is '3' - '1' = 2,
    // which is GameId3.
    if (game_id.size() == 1 && game_id[0] >= '1' && game_id[0] <= '9') {
      return *games[game_id[0] - '1'];
    }
    return "";
  }
};

// Fills out only once the answer has been accepted; on every failure the caller's outcome is left
// as it was.
base::Status JiuLePay::Unify(const UnifiedOrder& order, UnifyOutcome& out) {
  const auto& p = order.Params;
  const std::string game_id = ExtValue(p, "jl_game_id");
  const int64_t millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  // A game id of "-1" is sent and signed as "1", while getYLUrl below still gets the "-1" and
  // picks GameId0. The price goes out unconverted: 600 becomes "600".
  std::map<std::string, std::string> fields = {
      {"uid", ExtValue(p, "jl_uid")},
      {"mid", p.goodstag()},
      {"name", p.goodsname()},
      {"price", std::to_string(order.OrderPrice)},
      {"third_orderid", order.OrderNo},
      {"game_id", game_id == "-1" ? "1" : game_id},
      {"ip", p.clientip()},
      {"thirdid", ThirdId},
      {"randstr", pkg::GetMD5ToLow(std::to_string(millis))},
  };
  // The key is in the map only while the text is signed. It must be erased before the parts are
  // built or it would be sent, and sign is added last because it cannot cover itself.
  fields["appkey"] = AppKey;
  logs::Debug("永乐签名源串:", *signText(fields, false, false));
  const std::string sign = pkg::GetMD5ToLow(*signText(fields, true, false));
  fields.erase("appkey");
  fields["sign"] = sign;

  const std::string url = getYLUrl(game_id) + std::string(kOrderPath);
  logs::Debug("url:", url);
  std::vector<httpclient::MultipartField> parts;
  for (const auto& [k, v] : fields) parts.push_back({.name = k, .value = v});

  httpclient::Client& client = ProviderClient();
  auto rsp = client.PostMultipart(url, parts);
  // Only a failed transfer ends here. The HTTP status is not looked at, so a 500 whose body has
  // status 1 still counts as an accepted order.
  if (!rsp) {
    logs::Error(order.OrderNo, "永乐下单出错！", rsp.error().Text());
    return std::unexpected(rsp.error());
  }
  logs::Debug("永乐下单返回:", rsp->body);
  std::map<std::string, std::string> answer;
  // An unreadable body is only logged; answer then stays empty and the missing status below gives
  // the ordinary failure.
  if (auto m = pkg::ParserByteToMapString(rsp->body)) {
    answer = std::move(*m);
  } else {
    logs::Error(m.error().Text());
  }
  auto status = answer.find("status");
  if (status == answer.end() || status->second != "1") return base::Fail("下单失败");
  logs::Debug("永乐下单成功");
  out.Ext2 = std::move(answer);
  return {};
}

base::Status JiuLePay::Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) {
  std::map<std::string, std::string> fields =
      CallbackFields(order.Context->PostFormValues(), "jiule");
  logs::Debug("久乐回调请求参数:", fields);
  const std::string sign = fields["sign"];
  fields.erase("sign");
  fields["appkey"] = AppKey;
  const auto text = signText(fields, true);
  if (!text) logs::Waring("jiule callback refused:", text.error().Text());
  if (text) logs::Debug("久乐签名源串:", *signText(fields, false));

  VerifyResult result;
  if (!text || !CheckSign("jiule", pkg::GetMD5ToLow(*text), sign)) {
    result["response_text"] = "error";
    out = std::move(result);
    return base::Fail("sign err");
  }
  result["response_text"] = "ok";
  // Where the notice carries a status, a genuine notice of a payment that did
  // not go through is acknowledged, but pays nothing.
  if (auto status = fields.find("status"); status != fields.end() && status->second != "1") {
    logs::Waring("jiule notice not paid:", fields["third_orderid"], " status:", status->second);
    out = std::move(result);
    return base::Fail("status err");
  }
  result["order_id"] = fields["third_orderid"];
  // The notice carries no transaction id of the platform's.
  result["transaction_id"] = "";
  const auto fen = ParseFen(fields["amount"]);
  if (!fen) {
    logs::Waring("jiule amount refused:", fen.error().Text());
    result["response_text"] = "error";
    out = std::move(result);
    return std::unexpected(fen.error());
  }
  result["amount"] = std::to_string(*fen);
  out = std::move(result);
  return {};
}

}  // namespace

// Returns null both for settings that do not decode and for settings that fail the check on
// app_key; third_id and the game addresses are not checked here.
PaymentPtr newJiule(std::string_view settings) {
  auto c = std::make_shared<JiuLePay>();
  if (auto st = pkg::Json.Unmarshal(settings, *c); !st) {
    logs::Errorf("instance we chat error:%s", st.error().Text());
    return nullptr;
  }
  if (!KeysPresent({{"app_key", c->AppKey}})) return nullptr;
  return c;
}

}  // namespace tillwork::payments::jiule
