#include "internal/dao/dao.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "configs/configs.h"
#include "db/db.h"
#include "db/sb.h"
#include "logs/logs.h"
#include "platform/mongo/database.h"

namespace tillwork::dao {
namespace {

using base::Fail;
using base::Sprintf;

// Null means the system clock. The pointer is not owned, so a clock set here must outlive its use.
std::atomic<const base::Clock*> test_clock{nullptr};

base::LocalTime now() {
  const base::Clock* c = test_clock.load();
  return base::ToLocal((c != nullptr ? c : &base::SystemClock())->Now());
}

// "2006-01-02 15:04:05"
std::string dateTime(const base::LocalTime& t) {
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &t.tm);
  return buf;
}

// The month table of the current local time: "order_" and YYMM.
std::string currentOrderTable() {
  // tm_year counts from 1900 and tm_mon from 0: March 2025 is 125 and 2, which gives "order_2503".
  base::LocalTime t = now();
  return Sprintf("order_%02d%02d", (t.tm.tm_year + 1900) % 100, t.tm.tm_mon + 1);
}

// The month table an order number names; only four leading digits name one.
base::Result<std::string> orderTable(const std::string& orderID) {
  // The length test comes first, so the loop never reads past a short number. "2503123" gives
  // "order_2503", while "25a3123" is refused. MarkPaid puts this name into its statement text, so
  // nothing but digits may pass from the number into it.
  bool digits = orderID.size() >= 4;
  for (size_t k = 0; digits && k < 4; ++k) digits = orderID[k] >= '0' && orderID[k] <= '9';
  if (!digits)
    return Fail(base::Error::OfKind(Sprintf("orderID err:%s", orderID), ErrOrderNumber()));
  return "order_" + orderID.substr(0, 4);
}

// Milliseconds since the epoch, independent of the time zone, so leases can be compared as plain
// integers. Uses the same clock as now().
int64_t nowMillis() {
  const base::Clock* c = test_clock.load();
  auto t = (c != nullptr ? c : &base::SystemClock())->Now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The order table's columns in field order, joined by ",".
const std::string& orderColumns() {
  // Built once on first use from the "sql" tags. Because scanAll walks the same Fields(), a field
  // added to Orders joins both the column list and the scan targets, but the month tables must
  // have the column too.
  static const std::string columns = [] {
    std::string s;
    base::ForEachFieldDesc<Orders>([&](const auto& desc) {
      if (!s.empty()) s += ',';
      s += desc.Key("sql");
    });
    return s;
  }();
  return columns;
}

// Reads the single row into every field of the record, in field order.
template <class R>
base::Status scanAll(mysql::Row& row, R& record) {
  // Unpacks the field descriptions into one Scan call with a target per field. The statement must
  // therefore select exactly the record's fields, in the order of Fields().
  return std::apply([&](const auto&... desc) { return row.Scan(desc.Get(record)...); },
                    R::Fields());
}

// The table and the condition become statement text; only arg is passed as a value. The scan error
// is handed on as it is, so that GetOrder can keep its kind.
base::Result<Orders> readOrder(const std::string& table, const std::string& where,
                               const std::string& arg) {
  mysql::Row row = db::Select(orderColumns()).From(table).Where(where).Limit(1).QueryRow(arg);
  Orders order;
  if (auto st = scanAll(row, order); !st) return Fail(st.error());
  return order;
}

// The part of a settings row that may be logged; it has no member for the settings text.
struct paymentView {
  int64_t ID = 0;
  std::string PayType;
  std::string Remark;
  int64_t Status = 0;

  static constexpr auto Fields() {
    using base::Field;
    return std::make_tuple(Field("ID", &paymentView::ID), Field("PayType", &paymentView::PayType),
                           Field("Remark", &paymentView::Remark),
                           Field("Status", &paymentView::Status));
  }
};

}  // namespace

void SetClockForTest(const base::Clock* clock) { test_clock.store(clock); }

// One shared object marks the kind: orderTable attaches it and IsDatabaseFailure tests for it.
const base::Error& ErrOrderNumber() {
  static const base::Error kind = base::Error::Sentinel("orderID err");
  return kind;
}

// Works by kind, not by text, so it suits only errors that carry their kind on, as GetOrder's do.
// The "not found" errors of GetApps and GetMchGoods are built from text alone.
bool IsDatabaseFailure(const base::Error& e) {
  return !e.Is(mysql::ErrNoRows()) && !e.Is(ErrOrderNumber());
}

base::Result<Apps> GetApps(const std::string& appid) {
  mysql::Row row = db::Select("*").From("apps").Where("appid=?").Limit(1).QueryRow(appid);
  Apps app;
  if (auto st = scanAll(row, app); !st) {
    return Fail(base::Error::OfKind(
        Sprintf("apps not found:%s, appid:%s", st.error().Text(), appid), st.error()));
  }
  return app;
}

base::Result<MchGoods> GetMchGoods(const std::string& mchid, const std::string& goodstag) {
  mysql::Row row = db::Select("goodstag,mchid,goodsname,price,status,create_time,update_time")
                       .From("mch_goods")
                       .Where("mchid =? and goodstag=?")
                       .Limit(1)
                       .QueryRow(mchid, goodstag);
  MchGoods goods;
  if (auto st = scanAll(row, goods); !st) {
    return Fail(
        Sprintf("mch goods not found:%s, mchid:%s, %s", st.error().Text(), mchid, goodstag));
  }
  logs::Debug(goods);
  return goods;
}

base::Result<AppstoreGoods> GetAppstoreGoods(const std::string& mchid, const std::string& tag) {
  mysql::Row row = db::Select("appstore_tag,price,mchid,create_time,update_time")
                       .From("appstore_goods")
                       .Where("mchid =? and appstore_tag=?")
                       .Limit(1)
                       .QueryRow(mchid, tag);
  AppstoreGoods goods;
  // Targets are listed by hand because ID is not selected: scanAll would offer six targets for
  // five columns.
  if (auto st =
          row.Scan(goods.AppstoreTag, goods.Price, goods.Mchid, goods.CreateTime, goods.UpdateTime);
      !st) {
    return Fail(Sprintf("mch goods not found:%s, mchid:%s, %s", st.error().Text(), mchid, tag));
  }
  logs::Debug(goods);
  return goods;
}

base::Result<Payments> GetAppPayment(const std::string& appid, const std::string& payType) {
  mysql::Row row = db::Select("p.id,p.payment,p.pay_type,p.status,p.remark")
                       .From(Sprintf("%s as ap, %s as p", "apps_payment_relation", "payment"))
                       .Where("ap.paymentid= p.id and ap.appid=? and p.pay_type=?")
                       .Limit(1)
                       .QueryRow(appid, payType);
  Payments p;
  auto st = row.Scan(p.ID, p.Payment, p.PayType, p.Status, p.Remark);
  if (st) {
    logs::Debug(nullptr);
  } else {
    logs::Debug(st.error());
    return Fail(base::Error::OfKind(
        Sprintf("app payment found error:%s, appid:%s, %s", st.error().Text(), appid, payType),
        st.error()));
  }
  // The settings text holds the channel's keys: never logged.
  logs::Debugf("%+v", paymentView{p.ID, p.PayType, p.Remark, p.Status});
  return p;
}

base::Result<std::vector<Payments>> GetLinkedPayments() {
  // DISTINCT folds a channel row linked to several apps into one result. The settings text is not
  // selected, so Payment stays empty in the records returned.
  auto rows = db::Select("DISTINCT p.id,p.pay_type,p.status,p.remark")
                  .From(Sprintf("%s as ap, %s as p", "apps_payment_relation", "payment"))
                  .Where("ap.paymentid= p.id")
                  .QueryAllRow();
  if (!rows) return Fail(rows.error());
  std::vector<Payments> out;
  while (rows->Next()) {
    Payments p;
    // One unreadable row fails the whole call; the rows already gathered are dropped.
    if (auto st = rows->Scan(p.ID, p.PayType, p.Status, p.Remark); !st) return Fail(st.error());
    out.push_back(std::move(p));
  }
  return out;
}

base::Result<Orders> GetOrder(const std::string& orderID) {
  auto table = orderTable(orderID);
  if (!table) return Fail(table.error());
  auto order = readOrder(*table, "orderid=?", orderID);
  if (!order) {
    // Adds the order number to the text but keeps the kind of the cause, which lets
    // IsDatabaseFailure tell an absent order from a failed read.
    return Fail(base::Error::OfKind(
        Sprintf("order not found:%s, orderid:%s", order.error().Text(), orderID), order.error()));
  }
  return order;
}

base::Result<Orders> GetOrderByTranscation(const std::string& transactionID) {
  // The transaction id names no month, so the table comes from the clock: on 1 April 2025 this
  // searches "order_2504", not "order_2503".
  auto order = readOrder(currentOrderTable(), "platform_id=?", transactionID);
  if (!order) {
    return Fail(Sprintf("order not found:%s, transcation:%s", order.error().Text(), transactionID));
  }
  return order;
}

base::Status SaveOrder(const Orders& order) {
  logs::Debug(order);
  auto table = orderTable(order.OrderID);
  if (!table) return Fail(table.error());
  db::SBValues values;
  // Each field becomes a column named by its "sql" tag. Empty texts and zeros are written as such,
  // not left out.
  base::ForEachField(order, [&](const auto& desc, const auto& value) {
    values.Add(std::string(desc.Key("sql")), db::Value(value));
  });
  db::SBResult r = db::Insert().Table(*table).Value(std::move(values)).Exec();
  if (!r.Success) return Fail(r.Msg);
  return {};
}

namespace {

// `where` is statement text with one placeholder, filled by orderID. A condition that matches no
// row is not an error: the result is then 0, which is how a caller sees that a status was not
// replaced.
base::Result<int64_t> updateOrder(const std::string& orderID, db::SBValues values,
                                  const char* where) {
  auto table = orderTable(orderID);
  if (!table) return Fail(table.error());
  db::SBResult r = db::Update().Table(*table).Value(std::move(values)).Where(where).Exec(orderID);
  if (!r.Success) {
    logs::Error(r.Msg);
    return Fail(r.Msg);
  }
  return r.Affected;
}

}  // namespace

base::Result<int64_t> UpdateOrderByStatus(const std::string& orderID,
                                          const std::string& transactionID, int64_t status) {
  // Which statuses the new one may replace: a failed callback never undoes a
  // payment. Of verified callbacks of one order, only the holder of the order's
  // delivery claim (MarkPaid) writes 2, so 2 may replace 2 (a paid order whose
  // delivery never started).
  // A differing amount never un-pays an order either.
  const char* where = "orderid = ? and status != 5";
  if (status == StatusVerifyFailed) where = "orderid = ? and status in (0,1)";
  if (status == StatusAmountFailed) where = "orderid = ? and status in (0,1,6)";
  db::SBValues values;
  values.Add("status", status);
  values.Add("platform_id", transactionID);
  values.Add("endtime", dateTime(now()));
  return updateOrder(orderID, std::move(values), where);
}

// Has no status condition and leaves platform_id as it was.
base::Result<int64_t> UpdateOrderSuccess(const std::string& orderID) {
  db::SBValues values;
  values.Add("status", StatusDelivered);
  values.Add("endtime", dateTime(now()));
  return updateOrder(orderID, std::move(values), "orderid = ? ");
}

namespace {

// notify_until of an order the game server took before its status 5 was
// written: a claim that never lapses.
constexpr int64_t kDeliveredMark = INT64_MAX;

// Takes the order's delivery claim on the statements of transaction `run`.
// byTransaction: only for this order paid by this pay type and transaction
// (callbacks); otherwise for this order whatever paid it.
base::Result<PaidMark> claimPaid(const db::Tx& run, const std::string& orderID,
                                 const std::string& payType, const std::string& transactionID,
                                 std::chrono::milliseconds lease, bool byTransaction) {
  const int64_t now = nowMillis();
  const int64_t until = now + lease.count();
  db::Value tx = transactionID.empty() ? db::Value(nullptr) : db::Value(transactionID);
  // A conflict on either key changes the row only when it is this order (paid
  // by this transaction) and its claim has lapsed: 1 row is a new mark, 2 a
  // renewed claim, 0 no claim. A delivered mark never lapses.
  const char* insert =
      byTransaction
          ? "INSERT INTO order_paid (orderid, pay_type, transaction_id, notify_until) VALUES "
            "(?,?,?,?) ON DUPLICATE KEY UPDATE notify_until = IF(orderid = VALUES(orderid) AND "
            "pay_type = VALUES(pay_type) AND transaction_id <=> VALUES(transaction_id) AND "
            "notify_until < ?, VALUES(notify_until), notify_until)"
          : "INSERT INTO order_paid (orderid, pay_type, transaction_id, notify_until) VALUES "
            "(?,?,?,?) ON DUPLICATE KEY UPDATE notify_until = IF(orderid = VALUES(orderid) AND "
            "notify_until < ?, VALUES(notify_until), notify_until)";
  auto claimed = run.Exec(
      insert, {db::Value(orderID), db::Value(payType), tx, db::Value(until), db::Value(now)});
  if (!claimed) return Fail(claimed.error());
  if (claimed->rows_affected > 0) return PaidMark{PaidClaim::Claimed, orderID, 0};
  // Only when no claim was made: why not.
  auto rows = run.Select(
      "SELECT orderid, pay_type, transaction_id, notify_until FROM order_paid WHERE orderid = ? OR "
      "(pay_type = ? AND transaction_id = ?)",
      {db::Value(orderID), db::Value(payType), tx});
  if (!rows) return Fail(rows.error());
  PaidMark mark{PaidClaim::Held, orderID, 0};
  bool delivered = false;
  for (const auto& row : *rows) {
    if (row.Get("orderid") != orderID)
      return PaidMark{PaidClaim::TransactionUsed, row.Get("orderid"), 0};
    delivered = row.GetInt64("notify_until") == kDeliveredMark;
    if (byTransaction &&
        (row.Get("pay_type") != payType || row.Get("transaction_id") != transactionID)) {
      mark.Claim = PaidClaim::PaidOtherwise;
    }
  }
  if (delivered) mark.Claim = PaidClaim::Delivered;
  return mark;
}

base::Result<int64_t> execPaid(std::string_view sql, const db::Values& args) {
  auto handle = db::Obj.load();
  if (!handle) return Fail("database is not connected");
  auto done = handle->Exec(sql, args);
  if (!done) {
    logs::Error(done.error());
    return Fail(done.error());
  }
  return done->rows_affected;
}

}  // namespace

base::Result<PaidMark> ClaimDelivery(const std::string& orderID, const std::string& payType,
                                     const std::string& transactionID,
                                     std::chrono::milliseconds lease) {
  if (auto table = orderTable(orderID); !table) return Fail(table.error());
  auto handle = db::Obj.load();
  if (!handle) return Fail("database is not connected");
  PaidMark mark;
  auto done = handle->Transact([&](const db::Tx& tx) -> base::Status {
    auto claimed = claimPaid(tx, orderID, payType, transactionID, lease, false);
    if (!claimed) return Fail(claimed.error());
    mark = std::move(*claimed);
    return {};
  });
  if (!done) {
    logs::Error(done.error());
    return Fail(done.error());
  }
  return mark;
}

base::Status MarkDelivered(const std::string& orderID) {
  auto done = execPaid("UPDATE order_paid SET notify_until = ? WHERE orderid = ?",
                       {db::Value(kDeliveredMark), db::Value(orderID)});
  if (!done) return Fail(done.error());
  return {};
}

base::Status ClearDelivered(const std::string& orderID) {
  auto done =
      execPaid("UPDATE order_paid SET notify_until = 0 WHERE orderid = ? AND notify_until = ?",
               {db::Value(orderID), db::Value(kDeliveredMark)});
  if (!done) return Fail(done.error());
  return {};
}

base::Status CheckTables() {
  auto handle = db::Obj.load();
  if (!handle) return Fail("database is not connected");
  auto found = handle->SelectOne(
      "SELECT COUNT(*) AS n FROM information_schema.tables WHERE table_schema = DATABASE() AND "
      "table_name = ?",
      {db::Value("order_paid")});
  if (!found) return Fail(Sprintf("checking table order_paid: %s", found.error().Text()));
  if (found->GetInt64("n") == 0) {
    return Fail("missing table order_paid: apply internal/dao/schema.sql");
  }
  return {};
}

base::Result<PaidMark> MarkPaid(const std::string& orderID, const std::string& payType,
                                const std::string& transactionID, std::chrono::milliseconds lease) {
  auto table = orderTable(orderID);
  if (!table) return Fail(table.error());
  auto handle = db::Obj.load();
  if (!handle) return Fail("database is not connected");
  // The paid mark as UpdateOrderByStatus writes status 2.
  const std::string update = "UPDATE `" + *table +
                             "` SET `status` = ?, `platform_id` = ?, `endtime` = ? "
                             "WHERE orderid = ? and status != 5";
  PaidMark mark;
  auto done = handle->Transact([&](const db::Tx& tx) -> base::Status {
    auto claimed = claimPaid(tx, orderID, payType, transactionID, lease, true);
    if (!claimed) return Fail(claimed.error());
    mark = std::move(*claimed);
    if (mark.Claim != PaidClaim::Claimed) return {};
    auto paid = tx.Exec(update, {db::Value(int64_t{StatusPaid}), db::Value(transactionID),
                                 db::Value(dateTime(now())), db::Value(orderID)});
    if (!paid) return Fail(paid.error());
    mark.Changed = paid->rows_affected;
    return {};
  });
  if (!done) {
    logs::Error(done.error());
    return Fail(done.error());
  }
  return mark;
}

std::string getMongoUserField(const std::string& uid, std::string_view field) {
  auto handle = configs::MongoUser.load();
  if (!handle) {
    logs::Error("[user_mongo]获取用户索引失败:", uid, " ", field,
                base::Error("mongodb is not connected"));
    return "";
  }
  auto doc = handle->FindOneById("user_redis", uid, field);
  if (!doc) {
    // An absent document is an ordinary outcome and is not logged; other read errors are.
    if (!doc.error().Is(mongo::ErrNotFound())) {
      logs::Error("[user_mongo]获取用户索引失败:", uid, " ", field, doc.error());
    }
    return "";
  }
  // The document can exist without the field, which also gives the empty text.
  auto it = doc->find(std::string(field));
  return it == doc->end() ? "" : it->second;
}

}  // namespace tillwork::dao
