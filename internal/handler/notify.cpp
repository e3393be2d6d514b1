#include "internal/handler/notify.h"

#include <atomic>
#include <charconv>
#include <mutex>

#include "corvel/context.h"
#include "internal/caches/caches.h"
#include "internal/constants/constants.h"
#include "internal/pkg/pkg.h"
#include "logs/logs.h"
#include "platform/httpclient/client.h"
#include "tillkit/protocol/text.h"
#include "zozuvud/zozuvud.h"

namespace tillwork::handler {

base::ConcurrentMap<std::string, OrderNotify> notifyMap;
base::ConcurrentMap<std::string, OrderActive> orderMap;

namespace {

const char kDeliverFailed[] = "游戏发货失败";

// Atomic because it may be set while notifications on other threads read it.
std::atomic<int64_t> notifyTimeoutMs{kDefaultNotifyTimeout.count()};

// One client for every HTTP notification: its connections stay open between
// notifications. Never destroyed, so a notification still running at exit
// does not outlive it.
httpclient::Client& notifyClient() {
  static httpclient::Client* client = new httpclient::Client();
  return *client;
}

// The order is marked 3 (not reachable) or 4 (refused); a delivered order is
// never touched by these.
void MarkFailed(const protocol::VerifyOrder& verify, int status) {
  (void)dao::UpdateOrderByStatus(verify.orderno(), verify.transactionid(), status);
}

// Status 5, or the order filed for the retry timer to write it.
base::Status writeStatus5(const dao::Apps& app, const protocol::VerifyOrder& verify) {
  const std::string& order_no = verify.orderno();
  auto done = dao::UpdateOrderSuccess(order_no);
  if (!done) {
    logs::Error("已发货但是数据库状态更新失败:", order_no);
    notifyMap.Store(order_no, OrderNotify{verify, app, 0, true});
    // Kept on the paid mark too, so that a restart does not notify it again.
    (void)dao::MarkDelivered(order_no);
    return base::Fail(done.error());
  }
  // A delivery by any road ends the order's pending retry.
  notifyMap.Delete(order_no);
  return {};
}

base::Status Delivered(const dao::Apps& app, const protocol::VerifyOrder& verify) {
  (void)writeStatus5(app, verify);
  logs::Debug("success:", verify.orderno());
  return {};
}

base::Status NotifyRpc(const dao::Apps& app, const protocol::VerifyOrder& verify) {
  protocol::ReplyCommon reply;
  base::Status called = base::Fail("connection is shut down");
  if (auto client = zozuvud::Client) {
    auto ctx = corvel::Context::Background().WithDeadline(std::chrono::system_clock::now() +
                                                          NotifyTimeout());
    called = client->Call(ctx, app.NotifyURL, &verify, &reply);
  }
  if (!called) {
    SetNotifyMap(app, verify);
    logs::Error("通知发货失败:", called.error());
    MarkFailed(verify, 3);
    return called;
  }
  if (reply.status() != 0) {
    SetNotifyMap(app, verify);
    logs::Error("已通知但是发货失败:", nullptr);
    MarkFailed(verify, 4);
    return base::Fail(kDeliverFailed);
  }
  return Delivered(app, verify);
}

base::Status NotifyHttp(const dao::Apps& app, const protocol::VerifyOrder& verify) {
  httpclient::Request req;
  req.method = "POST";
  req.url = app.NotifyURL;
  req.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  req.body = protocol::Json(verify);
  req.timeout = NotifyTimeout();
  auto rsp = notifyClient().Do(req);
  auto answer =
      rsp ? pkg::ParserByteToMap(rsp->body) : base::Result<pkg::AnyMap>(base::Fail(rsp.error()));
  if (!answer) {
    SetNotifyMap(app, verify);
    MarkFailed(verify, 3);
    logs::Error("通知发货失败:", answer.error());
    return base::Fail(answer.error());
  }
  auto status = answer->find("status");
  bool accepted = status != answer->end() && status->second.kind() == json::Value::Kind::Number &&
                  status->second.AsDouble() == 0;
  if (!accepted) {
    SetNotifyMap(app, verify);
    MarkFailed(verify, 4);
    logs::Error("已通知但是发货失败:", nullptr);
    return base::Fail(kDeliverFailed);
  }
  return Delivered(app, verify);
}

}  // namespace

std::chrono::milliseconds NotifyTimeout() {
  return std::chrono::milliseconds(notifyTimeoutMs.load());
}

void SetNotifyTimeout(std::chrono::milliseconds timeout) { notifyTimeoutMs.store(timeout.count()); }

base::Result<std::chrono::milliseconds> ParseNotifyTimeout(std::string_view text) {
  if (text.empty()) return kDefaultNotifyTimeout;
  int64_t seconds = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The end pointer must reach the end of the text, which refuses "10s" and "1.5"; from_chars
  // itself takes no leading space or plus sign. A number too large for the type sets ec, and "-5"
  // parses but falls to the range check.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || seconds <= 0 || seconds > 3600) {
    return base::Fail("notify_timeout: not a whole number of seconds from 1 to 3600");
  }
  return std::chrono::milliseconds(seconds * 1000);
}

base::Status NotifyDeliver(const dao::Apps& app, const protocol::VerifyOrder& verify) {
  if (app.NotifyType == "1") return NotifyRpc(app, verify);
  return NotifyHttp(app, verify);
}

void SetNotifyMap(const dao::Apps& app, const protocol::VerifyOrder& verify) {
  notifyMap.Store(verify.orderno(), OrderNotify{verify, app, 0, false});
}

bool DeliveredPending(const std::string& order_no) {
  auto entry = notifyMap.Load(order_no);
  return entry && entry->Delivered;
}

base::Status WriteDelivered(const dao::Apps& app, const protocol::VerifyOrder& verify) {
  if (auto st = writeStatus5(app, verify); !st) return st;
  (void)dao::ClearDelivered(verify.orderno());
  return {};
}

namespace {

// A retry that did not deliver: counted, and dropped after the third.
void retryFailed(const std::string& order_no, const OrderNotify& entry) {
  if (entry.Number == 2) {
    notifyMap.Delete(order_no);
    return;
  }
  OrderNotify next = entry;
  ++next.Number;
  notifyMap.Store(order_no, std::move(next));
}

void retry(const std::string& order_no, const OrderNotify& entry) {
  if (entry.Delivered) {
    (void)WriteDelivered(entry.Apps, entry.Verify);
    return;
  }
  auto order = dao::GetOrder(order_no);
  if (!order) {
    logs::Error(order.error());
    if (dao::IsDatabaseFailure(order.error())) {
      retryFailed(order_no, entry);
    } else {
      notifyMap.Delete(order_no);
    }
    return;
  }
  if (order->Status == dao::StatusDelivered) {
    notifyMap.Delete(order_no);
    return;
  }
  auto mark = dao::ClaimDelivery(order_no, order->PayType, order->PlatformID, 2 * NotifyTimeout());
  if (!mark) {
    retryFailed(order_no, entry);
    return;
  }
  switch (mark->Claim) {
    case dao::PaidClaim::Claimed:
      break;
    case dao::PaidClaim::Held:
    case dao::PaidClaim::PaidOtherwise:
      // Another delivery of the order runs: it ends this entry or files it anew.
      return;
    case dao::PaidClaim::Delivered:
      (void)WriteDelivered(entry.Apps, entry.Verify);
      return;
    case dao::PaidClaim::TransactionUsed:
      logs::Error("retry dropped: the transaction paid another order, orderid:", order_no,
                  " paid orderid:", mark->OrderID);
      notifyMap.Delete(order_no);
      return;
  }
  // Delivered while the claim was being taken.
  if (auto now = dao::GetOrder(order_no); now && now->Status == dao::StatusDelivered) {
    notifyMap.Delete(order_no);
    return;
  }
  // Success ends the entry; a failure filed a fresh one, replaced with the count.
  if (!NotifyDeliver(entry.Apps, entry.Verify)) retryFailed(order_no, entry);
}

}  // namespace

void Notify() {
  notifyMap.Range([](const std::string& order_no, const OrderNotify& entry) {
    retry(order_no, entry);
    return true;
  });
}

void OrderQuery() {
  // Every branch deletes the entry, so an order is queried once whatever the outcome.
  orderMap.Range([](const std::string& order_no, const OrderActive& entry) {
    auto channel = caches::GetAppPaymentStruct(entry.AppID, entry.PayType);
    if (!channel) {
      orderMap.Delete(order_no);
      logs::Error(channel.error(), order_no);
      return true;
    }
    auto paid = (*channel)->Query(order_no);
    // A price of 0 is taken as not paid, the same as a failed query.
    if (!paid || paid->Price == 0) {
      orderMap.Delete(order_no);
      return true;
    }
    if (paid->Price == entry.Price) {
      auto app = dao::GetApps(entry.AppID);
      if (!app) {
        orderMap.Delete(order_no);
        logs::Error("not find apps");
        return true;
      }
      protocol::VerifyOrder verify;
      verify.set_status(0);
      verify.set_msg(constants::ErrorMsg.at(constants::CodeOK));
      verify.set_orderno(order_no);
      verify.set_transactionid(paid->TransactionID);
      verify.set_price(static_cast<uint32_t>(paid->Price));
      auto st = NotifyDeliver(*app, verify);
      // Deleting after a failed delivery loses nothing: NotifyDeliver has by then filed the order
      // in notifyMap, where the retries go on.
      orderMap.Delete(order_no);
      if (!st) logs::Error(st.error());
      return true;
    }
    logs::Error("金额错误:", order_no);
    orderMap.Delete(order_no);
    return true;
  });
}

std::unique_ptr<cron::Scheduler> NewNotifyScheduler(const base::Clock& clock) {
  // The first of the six fields is seconds: the retry pass runs every 15 minutes and the query
  // pass every 5, both at second 0.
  auto sched = std::make_unique<cron::Scheduler>(clock);
  (void)sched->AddFunc("0 */15 * * * ?", [] { Notify(); });
  (void)sched->AddFunc("0 */5 * * * ?", [] { OrderQuery(); });
  return sched;
}

namespace {
std::mutex cronMu;
std::unique_ptr<cron::Scheduler> cronJobs;
}  // namespace

void CronNotify() {
  std::lock_guard lock(cronMu);
  // A second call while the jobs exist does nothing, so passes are not doubled. After
  // StopCronNotify the pointer is empty and the jobs can be started anew.
  if (cronJobs) return;
  cronJobs = NewNotifyScheduler(base::SystemClock());
  cronJobs->Start();
}

void StopCronNotify() {
  std::unique_ptr<cron::Scheduler> jobs;
  {
    std::lock_guard lock(cronMu);
    // Taken out under the lock but stopped after it is released, so waiting for a running pass
    // does not hold up other callers. If nothing was started, the pointer is null and there is
    // nothing to stop.
    jobs = std::move(cronJobs);
  }
  if (jobs) jobs->Stop();
}

}  // namespace tillwork::handler
