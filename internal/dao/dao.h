#pragma once

// The data layer: game servers, billing points, App Store products and channel
// settings from MySQL, orders in one table per month, and one field of a
// player document from MongoDB. Every statement is built on the shared handle
// `db::Obj` with values passed as arguments; the layer keeps no state.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/base/fields.h"
#include "platform/base/format.h"

namespace tillwork::dao {

// Order status values.
inline constexpr int StatusCreated = 0;
inline constexpr int StatusVerifyFailed = 1;
inline constexpr int StatusPaid = 2;
inline constexpr int StatusNotifyFailed = 3;
inline constexpr int StatusRefused = 4;
inline constexpr int StatusDelivered = 5;
// A verified payment whose amount differs from the order's price: the order is
// not paid and nobody is notified; a later notice with the right amount pays it.
inline constexpr int StatusAmountFailed = 6;

// One row of a monthly order table.
struct Orders {
  std::string OrderID;
  std::string PlatformID;
  std::string OutTradeNo;
  std::string Attach;
  std::string AppID;
  std::string PayType;
  std::string MchID;
  std::string GoodsTag;
  uint32_t Price = 0;
  std::string GoodsName;
  std::string OpenID;
  uint32_t IsDebug = 0;
  std::string StartTime;
  std::string EndTime;
  std::string Date;
  int64_t Status = 0;
  uint32_t RealMoney = 0;

  static constexpr auto Fields() {
    using base::Field;
    return std::make_tuple(
        Field("OrderID", &Orders::OrderID, R"(json:"orderid" sql:"orderid")"),
        Field("PlatformID", &Orders::PlatformID, R"(json:"platform_id" sql:"platform_id")"),
        Field("OutTradeNo", &Orders::OutTradeNo, R"(json:"out_trade_no" sql:"out_trade_no")"),
        Field("Attach", &Orders::Attach, R"(json:"attach" sql:"attach")"),
        Field("AppID", &Orders::AppID, R"(json:"appid" sql:"appid")"),
        Field("PayType", &Orders::PayType, R"(json:"pay_type" sql:"pay_type")"),
        Field("MchID", &Orders::MchID, R"(json:"mchid" sql:"mchid")"),
        Field("GoodsTag", &Orders::GoodsTag, R"(json:"goodstag" sql:"goodstag")"),
        Field("Price", &Orders::Price, R"(json:"price" sql:"price")"),
        Field("GoodsName", &Orders::GoodsName, R"(json:"goodsname" sql:"goodsname")"),
        Field("OpenID", &Orders::OpenID, R"(json:"openid" sql:"openid")"),
        Field("IsDebug", &Orders::IsDebug, R"(json:"isdebug" sql:"isdebug")"),
        Field("StartTime", &Orders::StartTime, R"(json:"starttime" sql:"starttime")"),
        Field("EndTime", &Orders::EndTime, R"(json:"endtime" sql:"endtime")"),
        Field("Date", &Orders::Date, R"(json:"date" sql:"date")"),
        Field("Status", &Orders::Status, R"(json:"status" sql:"status")"),
        Field("RealMoney", &Orders::RealMoney, R"(json:"real_money" sql:"real_money")"));
  }
};

// A game server (table "apps", columns in this order).
struct Apps {
  std::string AppID;
  std::string AppName;
  std::string NotifyURL;  // an HTTP address or an RPC "service.method"
  int64_t Status = 0;
  std::string AppKey;  // secret
  std::string CreateTime;
  std::string NotifyType;  // "1": notify over RPC
  std::string MchID;

  static constexpr auto Fields() {
    using base::Field;
    return std::make_tuple(
        Field("AppID", &Apps::AppID, R"(json:"appid" sql:"appid")"),
        Field("AppName", &Apps::AppName, R"(json:"app_name" sql:"app_name")"),
        Field("NotifyURL", &Apps::NotifyURL, R"(json:"notify_url" sql:"notify_url")"),
        Field("Status", &Apps::Status, R"(json:"status" sql:"status")"),
        Field("AppKey", &Apps::AppKey, R"(json:"app_key" sql:"app_key")"),
        Field("CreateTime", &Apps::CreateTime, R"(json:"create_time" sql:"create_time")"),
        Field("NotifyType", &Apps::NotifyType, R"(json:"notify_type" sql:"notify_type")"),
        Field("MchID", &Apps::MchID, R"(json:"mchid" sql:"mchid")"));
  }
};

// A billing point (table "mch_goods"); Price in fen.
struct MchGoods {
  std::string GoodsTag;
  std::string MchID;
  std::string GoodsName;
  int64_t Price = 0;
  int64_t Status = 0;
  std::string CreateTime;
  std::string UpdateTime;

  static constexpr auto Fields() {
    using base::Field;
    return std::make_tuple(
        Field("GoodsTag", &MchGoods::GoodsTag, R"(json:"goodstag" sql:"goodstag")"),
        Field("MchID", &MchGoods::MchID, R"(json:"mchid" sql:"mchid")"),
        Field("GoodsName", &MchGoods::GoodsName, R"(json:"goodsname" sql:"goodsname")"),
        Field("Price", &MchGoods::Price, R"(json:"price" sql:"price")"),
        Field("Status", &MchGoods::Status, R"(json:"status" sql:"status")"),
        Field("CreateTime", &MchGoods::CreateTime, R"(json:"create_time" sql:"create_time")"),
        Field("UpdateTime", &MchGoods::UpdateTime, R"(json:"update_time" sql:"update_time")"));
  }
};

// An App Store product (table "appstore_goods"); ID is not read.
struct AppstoreGoods {
  int64_t ID = 0;
  std::string AppstoreTag;
  int64_t Price = 0;
  std::string Mchid;
  std::string CreateTime;
  std::string UpdateTime;

  static constexpr auto Fields() {
    using base::Field;
    return std::make_tuple(
        Field("ID", &AppstoreGoods::ID, R"(json:"id" sql:"id")"),
        Field("AppstoreTag", &AppstoreGoods::AppstoreTag,
              R"(json:"appstore_tag" sql:"appstore_tag")"),
        Field("Price", &AppstoreGoods::Price, R"(json:"price" sql:"price")"),
        Field("Mchid", &AppstoreGoods::Mchid, R"(json:"mchid" sql:"mchid")"),
        Field("CreateTime", &AppstoreGoods::CreateTime, R"(json:"create_time" sql:"create_time")"),
        Field("UpdateTime", &AppstoreGoods::UpdateTime, R"(json:"update_time" sql:"update_time")"));
  }
};

// One app's settings for one channel (table "payment").
struct Payments {
  int64_t ID = 0;
  std::string Payment;  // the channel's settings as JSON; holds secrets
  std::string PayType;
  std::string Remark;
  int64_t Status = 0;

  static constexpr auto Fields() {
    using base::Field;
    return std::make_tuple(
        Field("ID", &Payments::ID, R"(json:"id" sql:"id")"),
        Field("Payment", &Payments::Payment, R"(json:"payment" sql:"payment")"),
        Field("PayType", &Payments::PayType, R"(json:"pay_type" sql:"pay_type")"),
        Field("Remark", &Payments::Remark, R"(json:"remark" sql:"remark")"),
        Field("Status", &Payments::Status, R"(json:"status" sql:"status")"));
  }
};

[[nodiscard]] base::Result<Apps> GetApps(const std::string& appid);
[[nodiscard]] base::Result<MchGoods> GetMchGoods(const std::string& mchid,
                                                 const std::string& goodstag);
[[nodiscard]] base::Result<AppstoreGoods> GetAppstoreGoods(const std::string& mchid,
                                                           const std::string& tag);
[[nodiscard]] base::Result<Payments> GetAppPayment(const std::string& appid,
                                                   const std::string& payType);
// Every channel row some app uses, without its settings text.
[[nodiscard]] base::Result<std::vector<Payments>> GetLinkedPayments();

// The kind of "orderID err:<number>": a number that names no month table.
const base::Error& ErrOrderNumber();

// Orders are found in the table their number names ("order_" and its first
// four characters, which must be digits); other numbers are refused with
// "orderID err:<number>" before any statement. An absent row fails with an
// error of the kind mysql::ErrNoRows(); any error of neither kind is the
// database's own failure.
[[nodiscard]] base::Result<Orders> GetOrder(const std::string& orderID);
// Whether an error of GetOrder, GetApps or GetAppPayment is the database's
// failure rather than a row that does not exist.
bool IsDatabaseFailure(const base::Error& e);
// Searches only the current month's table.
[[nodiscard]] base::Result<Orders> GetOrderByTranscation(const std::string& transactionID);
// Inserts into the table the order number names.
[[nodiscard]] base::Status SaveOrder(const Orders& order);
// Sets status, platform_id and endtime; the rows changed. The status may
// replace only: 1 → 0 or 1; 6 → 0, 1 or 6; anything else → anything but 5 (2 is
// written only by the holder of the order's delivery claim, see MarkPaid).
[[nodiscard]] base::Result<int64_t> UpdateOrderByStatus(const std::string& orderID,
                                                        const std::string& transactionID,
                                                        int64_t status);
// Sets status 5 and endtime whatever the status was; the rows changed.
[[nodiscard]] base::Result<int64_t> UpdateOrderSuccess(const std::string& orderID);

// The paid mark of an order, in table "order_paid": one row per order that a
// verified callback paid, naming the pay type and the channel's transaction id
// (NULL when the channel gave none). The pair (pay type, transaction id) is a
// unique key, so one transaction pays at most one order, whatever month table
// the orders live in. The row also holds the delivery claim: the time until
// which one callback owns the order's delivery.
enum class PaidClaim {
  Claimed,          // this callback delivers: the row is new, or its claim had lapsed
  Held,             // another callback's claim on this order and transaction runs
  TransactionUsed,  // the transaction id already paid another order
  PaidOtherwise,    // the order was paid by another transaction or pay type
  Delivered,        // the game server took the order; its status 5 is not yet written
};
struct PaidMark {
  PaidClaim Claim = PaidClaim::Held;
  std::string OrderID;  // TransactionUsed: the order the transaction paid
  int64_t Changed = 0;  // Claimed: the order rows the paid mark changed
};
// Records the transaction as paying this order and claims its delivery until
// now + lease and, when this call holds the claim, the paid mark of the order
// (status 2 with the transaction id and endtime, as UpdateOrderByStatus writes
// it) in one transaction: both are stored, or neither. An error is the
// database's failure, or a number that names no month table.
[[nodiscard]] base::Result<PaidMark> MarkPaid(const std::string& orderID,
                                              const std::string& payType,
                                              const std::string& transactionID,
                                              std::chrono::milliseconds lease);
// The delivery claim of an order already paid, for a delivery that is not a
// callback's (a repair, a retry): Claimed when no claim runs, whatever
// transaction paid the order. An order without a paid mark gets one with the
// given pay type and transaction id (an order paid before the marks existed).
// Never PaidOtherwise.
[[nodiscard]] base::Result<PaidMark> ClaimDelivery(const std::string& orderID,
                                                   const std::string& payType,
                                                   const std::string& transactionID,
                                                   std::chrono::milliseconds lease);
// Records on the order's paid mark that the game server took the order while
// its status 5 could not be written: no claim is given for it until
// ClearDelivered, and MarkPaid and ClaimDelivery answer Delivered.
[[nodiscard]] base::Status MarkDelivered(const std::string& orderID);
// Ends MarkDelivered once status 5 is written.
[[nodiscard]] base::Status ClearDelivered(const std::string& orderID);
// Whether every table the service writes exists; the error names the one
// missing.
[[nodiscard]] base::Status CheckTables();

// The text field of the player document in "user_redis" whose "_id" is the
// user id printed in its default form (so 1001 and "1001" find the same one);
// the empty text when the document or the field is absent, or the read fails
// (logged).
std::string getMongoUserField(const std::string& uid, std::string_view field);
template <class T>
std::string GetMongoUserField(const T& uid, std::string_view field) {
  return getMongoUserField(base::ToText(uid), field);
}

// The clock that stamps endtime and picks the current month; null restores the
// system clock. For tests.
void SetClockForTest(const base::Clock* clock);

}  // namespace tillwork::dao
