// The in-app payment channel: orders need nothing up front; Huawei reports a
// payment in a POST form signed with its RSA key.

#include <memory>

#include "internal/payments/huawei/huawei.h"
#include "internal/payments/huawei/huawei_common.h"
#include "internal/payments/orderno.h"
#include "internal/pkg/pkg.h"
#include "logs/logs.h"
#include "platform/base/fields.h"

namespace tillwork::payments::huawei {
namespace {

class HWPAY : public Payment {
 public:
  std::string AppId;   // not used
  std::string CpId;    // not used
  std::string PubKey;  // Huawei's notification key

  static constexpr auto Fields() {
    using base::Field;
    using R = HWPAY;
    return std::make_tuple(Field("AppId", &R::AppId, R"(json:"app_id")"),
                           Field("CpId", &R::CpId, R"(json:"cp_id")"),
                           Field("PubKey", &R::PubKey, R"(json:"pub_key")"));
  }

  base::Result<std::string> OrderNo() override { return BuildOrderNo(); }
  base::Result<QueryOutcome> Query(std::string_view) override { return base::Fail("Unrealized"); }
  base::Status Unify(const UnifiedOrder&, UnifyOutcome&) override { return {}; }
  base::Status Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) override {
    static constexpr huawei::NotifyTexts kTexts{"huawei verify begin", "华为支付成功！", true};
    return huawei::VerifyNotification(*order.Context, PubKey, kTexts, out);
  }
};

}  // namespace

PaymentPtr newHW(std::string_view settings) {
  auto c = std::make_shared<HWPAY>();
  if (auto st = pkg::Json.Unmarshal(settings, *c); !st) {
    logs::Errorf("instance we chat error:%s", st.error().Text());
    return nullptr;
  }
  return c;
}

}  // namespace tillwork::payments::huawei
