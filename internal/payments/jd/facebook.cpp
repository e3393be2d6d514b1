// The Facebook channel: it accepts orders and callbacks and does no work of its
// own.

#include <memory>

#include "internal/payments/jd/jd.h"
#include "internal/payments/orderno.h"
#include "internal/pkg/pkg.h"
#include "logs/logs.h"

namespace tillwork::payments::jd {
namespace {

class FaceBookPay : public Payment {
 public:
  std::string AppId;
  std::string AppKey;     // secret; not used
  std::string AppSecret;  // secret; not used

  // These names are the JSON keys that newFaceBook decodes; renaming one changes which settings
  // texts fill the member.
  static constexpr auto Fields() {
    using base::Field;
    using R = FaceBookPay;
    return std::make_tuple(Field("AppId", &R::AppId, R"(json:"app_id")"),
                           Field("AppKey", &R::AppKey, R"(json:"app_key")"),
                           Field("AppSecret", &R::AppSecret, R"(json:"app_secret")"));
  }

  base::Result<std::string> OrderNo() override { return BuildOrderNo(); }
  base::Result<QueryOutcome> Query(std::string_view) override { return base::Fail("Unrealized"); }

  base::Status Unify(const UnifiedOrder&, UnifyOutcome& out) override {
    // Clearing out keeps values left from an earlier call from passing as this order's answer.
    out = UnifyOutcome{};
    return {};
  }

  base::Status Verify(const VerifyOrder&, std::optional<VerifyResult>& out) override {
    // Success here comes with an empty out, so a caller must test out before reading an order or
    // an amount from it.
    out.reset();
    return {};
  }
};

}  // namespace

PaymentPtr newFaceBook(std::string_view settings) {
  auto c = std::make_shared<FaceBookPay>();
  // Settings that cannot be decoded give a null pointer, which the caller has to check before
  // using the channel.
  if (auto st = pkg::Json.Unmarshal(settings, *c); !st) {
    logs::Errorf("instance we chat error:%s", st.error().Text());
    return nullptr;
  }
  return c;
}

}  // namespace tillwork::payments::jd
