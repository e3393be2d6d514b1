// The trade API channel: Unify places the order with a signed form and the
// amount in fen; Vivo reports the payment as a signed form and takes text
// answers.

#include <memory>

#include "internal/payments/orderno.h"
#include "internal/payments/toolbox.h"
#include "internal/payments/vivo/vivo.h"
#include "internal/payments/vivo/vivo_common.h"
#include "internal/pkg/pkg.h"
#include "logs/logs.h"
#include "platform/base/fields.h"
#include "platform/http/context.h"

namespace tillwork::payments::vivo {
namespace {

// Holds the channel's settings and nothing about single orders, so Unify and Verify work from
// their arguments and these three strings. Query fails for every order number.
class NewVivoPay : public Payment {
 public:
  std::string StoreId;
  std::string AppId;
  std::string AppKey;  // secret

  // Ties the members to the keys of the settings JSON that newNewVivo unmarshals. The spellings
  // differ in style, storeId and appId beside app_key, and have to match the settings text
  // exactly.
  static constexpr auto Fields() {
    using base::Field;
    using R = NewVivoPay;
    return std::make_tuple(Field("StoreId", &R::StoreId, R"(json:"storeId")"),
                           Field("AppId", &R::AppId, R"(json:"appId")"),
                           Field("AppKey", &R::AppKey, R"(json:"app_key")"));
  }

  base::Result<std::string> OrderNo() override { return BuildOrderNo(); }
  base::Result<QueryOutcome> Query(std::string_view) override { return base::Fail("Unrealized"); }
  base::Status Unify(const UnifiedOrder& order, UnifyOutcome& out) override;
  // order.Context must not be null, as it is dereferenced here.
  base::Status Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) override {
    return vivo::VerifyTrade(*order.Context, AppKey, out);
  }
};

// Signs, posts, then checks the answer. out is written only after respCode 200, so a failed order
// leaves it as the caller passed it.
base::Status NewVivoPay::Unify(const UnifiedOrder& order, UnifyOutcome& out) {
  logs::Debug("新VIVO下单");
  const std::string notify_url = vivo::CallbackAddress("newVivo", order.Params.appid());
  const std::string& goods = order.Params.goodsname();
  // One list feeds both the sign text and the form, so the time and amount sent are the very texts
  // that were signed. signMethod and signature join the form afterwards: ten signed fields make
  // twelve sent ones.
  const vivo::Fields signed_fields = {
      {"appId", AppId},
      {"cpId", StoreId},
      {"cpOrderNumber", order.OrderNo},
      {"extInfo", "brovin_newVivo"},
      {"notifyUrl", notify_url},
      {"orderAmount", vivo::Fen(order.OrderPrice)},
      {"orderDesc", goods},
      {"orderTime", vivo::GetCurYMDSMS()},
      {"orderTitle", goods},
      {"version", "1.0.0"},
  };
  const auto text = vivo::SignText(signed_fields);
  if (!text) {
    logs::Error(order.OrderNo, text.error().Text());
    return std::unexpected(text.error());
  }
  logs::Debugf("新vivo下单待签名串:%v", *text);
  vivo::Params form(signed_fields.begin(), signed_fields.end());
  form["signMethod"] = "MD5";
  form["signature"] = vivo::Sign(*text, AppKey);

  auto answer =
      vivo::PostOrder("/vcoin/trade", form, order.OrderNo, "新VIVO下单出错！", "新VIVO下单出错！");
  if (!answer) return std::unexpected(answer.error());
  logs::Debugf("新vivo下单返回数据:%v", *answer);
  // Compared as text. A missing code is refused like a wrong one, and so is an answer that is no
  // JSON, since it counts as empty.
  if (payments::Get(*answer, "respCode") != "200") {
    logs::Waring(order.OrderNo, "新VIVO下单失败！", *answer);
    return base::Fail("新VIVO下单失败！");
  }
  out.Ext = UnifyExt{{"callbackurl", notify_url}};
  out.Ext2 = std::move(*answer);
  logs::Info("新VIVO下单成功！", order.OrderNo);
  return {};
}

}  // namespace

// Returns null when the settings do not parse or the app_key check fails. StoreId and AppId are
// not checked here, so a channel can exist with either one empty.
PaymentPtr newNewVivo(std::string_view settings) {
  auto c = std::make_shared<NewVivoPay>();
  if (auto st = pkg::Json.Unmarshal(settings, *c); !st) {
    logs::Errorf("instance we chat error:%s", st.error().Text());
    return nullptr;
  }
  if (!KeysPresent({{"app_key", c->AppKey}})) return nullptr;
  return c;
}

}  // namespace tillwork::payments::vivo
