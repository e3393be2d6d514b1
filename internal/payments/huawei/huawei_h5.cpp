// The H5 cashier channel: Unify hands the page the cashier's parameters signed
// with the merchant's key; the payment notification is checked as in-app.

#include <memory>

#include "configs/configs.h"
#include "configs/deploy.h"
#include "internal/payments/huawei/huawei.h"
#include "internal/payments/huawei/huawei_common.h"
#include "internal/payments/orderno.h"
#include "internal/payments/toolbox.h"
#include "internal/pkg/pkg.h"
#include "logs/logs.h"
#include "platform/base/fields.h"
#include "platform/base/format.h"

namespace tillwork::payments::huawei {
namespace {

// The cashier parameters that the signature covers, ascending.
constexpr std::string_view kSignedKeys[] = {
    "amount",      "applicationID", "country",    "currency", "merchantId", "productDesc",
    "productName", "requestId",     "sdkChannel", "url",      "urlver"};

// One instance holds the settings of one merchant application. Neither Unify nor Verify changes
// its members; what belongs to a single order goes out through their out parameters.
class HWH5PAY : public Payment {
 public:
  std::string AppId;
  std::string CpId;  // not used
  // Used twice: Verify checks notifications against it, and Unify sends it to the page as
  // publicKey.
  std::string PubKey;
  // Signs the cashier parameters in Unify and is not among the values handed to the page.
  std::string PriKey;     // secret
  std::string AppSecret;  // not used; secret
  std::string MerchantId;

  // Ties each member to its JSON name for the Unmarshal call in newHWH5. The names must match the
  // stored settings letter for letter, including app_sercret.
  static constexpr auto Fields() {
    using base::Field;
    using R = HWH5PAY;
    return std::make_tuple(Field("AppId", &R::AppId, R"(json:"app_id")"),
                           Field("CpId", &R::CpId, R"(json:"cp_id")"),
                           Field("PubKey", &R::PubKey, R"(json:"pub_key")"),
                           Field("PriKey", &R::PriKey, R"(json:"pri_key")"),
                           Field("AppSecret", &R::AppSecret, R"(json:"app_sercret")"),
                           Field("MerchantId", &R::MerchantId, R"(json:"merchant_id")"));
  }

  base::Result<std::string> OrderNo() override { return BuildOrderNo(); }
  // This channel cannot look up an order, so the call fails for every order number.
  base::Result<QueryOutcome> Query(std::string_view) override { return base::Fail("Unrealized"); }
  base::Status Unify(const UnifiedOrder& order, UnifyOutcome& out) override;
  base::Status Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) override {
    static constexpr huawei::NotifyTexts kTexts{"huaweih5 verify begin", "华为H5回调验证成功！",
                                                false};
    // The shared check dereferences nothing but the request context, so order.Context must be set.
    // The false in kTexts means a bad amount is logged with the order number instead of the whole
    // map.
    return huawei::VerifyNotification(*order.Context, PubKey, kTexts, out);
  }
};

base::Status HWH5PAY::Unify(const UnifiedOrder& order, UnifyOutcome& out) {
  // serviceCatalog, merchantName and publicKey go to the page but are not in kSignedKeys, so the
  // signature does not cover them. A new parameter that has to be signed needs an entry in both
  // places.
  UnifyExt2 params{
      {"productName", order.Params.goodsname()},
      {"productDesc", order.Params.goodsname()},
      {"applicationID", AppId},
      {"requestId", order.OrderNo},
      {"amount", FenToYuan(order.OrderPrice)},
      {"merchantId", MerchantId},
      {"serviceCatalog", "X6"},
      {"merchantName", configs::Deploy()->HuaweiMerchantName},
      {"sdkChannel", "3"},
      {"urlver", "2"},
      {"url", CallbackAddress("huaweih5", order.Params.appid())},
      {"currency", "CNY"},
      {"country", "CN"},
      {"publicKey", PubKey},
  };
  // GetSignDate keeps the order of the list, so kSignedKeys itself must stay ascending; the text
  // starts with amount and ends with urlver. Passing false permits an '&' inside a value such as
  // the goods name, and that is why the result is dereferenced without a check.
  const std::string text = *huawei::GetSignDate(
      params, std::vector<std::string>(std::begin(kSignedKeys), std::end(kSignedKeys)), false);
  logs::Debug(text);
  auto sign = pkg::RsaSignWithSha256(text, PriKey);
  if (!sign) {
    logs::Error(order.OrderNo, "华为H5下单出错！", sign.error());
    return base::Fail(sign.error());
  }
  // Added only after the text has been signed. out is filled last, so a signing failure leaves
  // Ext2 untouched.
  params["sign"] = std::move(*sign);
  out.Ext2 = std::move(params);
  return {};
}

}  // namespace

PaymentPtr newHWH5(std::string_view settings) {
  auto c = std::make_shared<HWH5PAY>();
  // Settings that do not decode give a null pointer, which the factory passes on as no instance.
  if (auto st = pkg::Json.Unmarshal(settings, *c); !st) {
    logs::Errorf("instance we chat error:%s", st.error().Text());
    return nullptr;
  }
  return c;
}

}  // namespace tillwork::payments::huawei
