#include "internal/caches/caches.h"

#include <string>

#include "internal/payments/factory.h"
#include "logs/logs.h"
#include "platform/base/concurrent_map.h"

namespace tillwork::caches {
namespace {

base::ConcurrentMap<std::string, payments::PaymentPtr> appPaymentStruct;
base::ConcurrentMap<std::string, dao::Payments> appPaymentConfig;
base::ConcurrentMap<std::string, dao::MchGoods> mchGoodsConfig;
// Made at start like the others; nothing reads or writes it.
[[maybe_unused]] base::ConcurrentMap<std::string, dao::AppstoreGoods> appstoreGoodsConfig;

// App "1001" and pay type "minigame" give "1001_minigame".
std::string Key(std::string_view a, std::string_view b) {
  std::string k(a);
  k += '_';
  k += b;
  return k;
}

// The settings row as logged: every field but the settings text.
struct PaymentsLine {
  int64_t ID;
  std::string PayType, Remark;
  int64_t Status;
  static constexpr auto Fields() {
    return std::make_tuple(
        base::Field("ID", &PaymentsLine::ID), base::Field("PayType", &PaymentsLine::PayType),
        base::Field("Remark", &PaymentsLine::Remark), base::Field("Status", &PaymentsLine::Status));
  }
};

}  // namespace

const base::Error& ErrNoInstance() {
  static const base::Error kind = base::Error::Sentinel("the payment has no instance");
  return kind;
}

bool IsDatabaseFailure(const base::Error& e) {
  return dao::IsDatabaseFailure(e) && !e.Is(ErrNoInstance());
}

base::Result<payments::PaymentPtr> GetAppPaymentStruct(std::string_view app_id,
                                                       std::string_view pay_type) {
  std::string key = Key(app_id, pay_type);
  if (auto cached = appPaymentStruct.Load(key)) return *cached;
  auto row = GetAppPaymentConfig(app_id, pay_type);
  if (!row) return base::Fail(row.error());
  logs::Debugf("%+v", PaymentsLine{row->ID, row->PayType, row->Remark, row->Status});
  auto instance = payments::NewPayment(pay_type, row->Payment);
  if (!instance || !*instance) {
    return base::Fail(base::Error::OfKind("the payment has no instance", ErrNoInstance()));
  }
  appPaymentStruct.Store(key, *instance);
  return *instance;
}

base::Result<dao::Payments> GetAppPaymentConfig(std::string_view app_id,
                                                std::string_view pay_type) {
  std::string key = Key(app_id, pay_type);
  if (auto cached = appPaymentConfig.Load(key)) return *cached;
  // Friend pay shares the mini-game settings.
  std::string_view read_type =
      pay_type == "minigame_friend" ? std::string_view("minigame") : pay_type;
  auto row = dao::GetAppPayment(std::string(app_id), std::string(read_type));
  if (row) {
    logs::Debug(nullptr);
  } else {
    logs::Debug(row.error());
    return base::Fail(row.error());
  }
  appPaymentConfig.Store(key, *row);
  return *row;
}

base::Result<dao::MchGoods> GetMchGoods(std::string_view mch_id, std::string_view goods_tag) {
  std::string key = Key(mch_id, goods_tag);
  if (auto cached = mchGoodsConfig.Load(key)) return *cached;
  auto row = dao::GetMchGoods(std::string(mch_id), std::string(goods_tag));
  if (!row) return base::Fail(row.error());
  mchGoodsConfig.Store(key, *row);
  return *row;
}

}  // namespace tillwork::caches
