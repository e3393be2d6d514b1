// The client-signed channel: Unify calls no one but signs the order's
// parameters for the game client, which pays with them; Vivo reports the
// payment as the trade API channel's does.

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

// Takes the same settings keys as the trade API channel and checks callbacks with the same
// VerifyTrade, but an order here yields only a signed parameter map.
class NewVivoPay2 : public Payment {
 public:
  std::string StoreId;  // not used
  std::string AppId;
  std::string AppKey;  // secret

  static constexpr auto Fields() {
    using base::Field;
    using R = NewVivoPay2;
    return std::make_tuple(Field("StoreId", &R::StoreId, R"(json:"storeId")"),
                           Field("AppId", &R::AppId, R"(json:"appId")"),
                           Field("AppKey", &R::AppKey, R"(json:"app_key")"));
  }

  base::Result<std::string> OrderNo() override { return BuildOrderNo(); }
  base::Result<QueryOutcome> Query(std::string_view) override { return base::Fail("Unrealized"); }
  base::Status Unify(const UnifiedOrder& order, UnifyOutcome& out) override;
  base::Status Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) override {
    return vivo::VerifyTrade(*order.Context, AppKey, out);
  }
};

// Success means that the parameters are signed, not that Vivo knows the order. The one failure
// path is a sign text that cannot be built, and it leaves out untouched.
base::Status NewVivoPay2::Unify(const UnifiedOrder& order, UnifyOutcome& out) {
  logs::Debug("新VIVO2下单");
  const std::string notify_url = vivo::CallbackAddress("newVivo2", order.Params.appid());
  const auto& ext = order.Params.ext();
  // Looks a key up without inserting it. A missing one becomes an empty text, which is still
  // signed and handed to the client.
  auto value = [&ext](const char* key) {
    auto it = ext.find(key);
    return it == ext.end() ? std::string() : it->second;
  };
  // The amount is the text vivo::Fen gives: 600 fen reads 600, but 1234567 fen reads 1.234567e+06.
  // The client has to pass it on unchanged, because the signature covers the characters and not
  // the number.
  vivo::Params params = {
      {"appId", AppId},
      {"cpOrderNumber", order.OrderNo},
      {"orderAmount", vivo::Fen(order.OrderPrice)},
      {"productName", value("subject")},
      {"productDesc", value("body")},
      {"notifyUrl", notify_url},
  };
  // Signed in ascending key order with empty values kept.
  const auto text = vivo::SignText(vivo::Fields(params.begin(), params.end()));
  if (!text) {
    logs::Error(order.OrderNo, text.error().Text());
    return std::unexpected(text.error());
  }
  logs::Debugf("新vivo2下单待签名串:%v", *text);
  // Added after the sign text is built, so the signature does not cover itself. The client
  // receives seven entries: the six signed ones and this.
  params["sign"] = vivo::Sign(*text, AppKey);
  out.Ext = UnifyExt{{"callbackurl", notify_url}};
  out.Ext2 = std::move(params);
  return {};
}

}  // namespace

// Returns null when the settings do not parse or the app_key check fails; an empty AppId is not
// noticed here.
PaymentPtr newNewVivo2(std::string_view settings) {
  auto c = std::make_shared<NewVivoPay2>();
  if (auto st = pkg::Json.Unmarshal(settings, *c); !st) {
    logs::Errorf("instance we chat error:%s", st.error().Text());
    return nullptr;
  }
  if (!KeysPresent({{"app_key", c->AppKey}})) return nullptr;
  return c;
}

}  // namespace tillwork::payments::vivo
