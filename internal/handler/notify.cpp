#include "internal/handler/notify.h"

#include "corvel/context.h"
#include "internal/caches/caches.h"
#include "internal/constants/constants.h"
#include "internal/pkg/pkg.h"
#include "logs/logs.h"
#include "tillkit/protocol/text.h"
#include "zozuvud/zozuvud.h"

namespace tillwork::handler {

base::ConcurrentMap<std::string, OrderNotify> notifyMap;
base::ConcurrentMap<std::string, OrderActive> orderMap;

namespace {

const char kDeliverFailed[] = "游戏发货失败";

// The order is marked 3 (not reachable) or 4 (refused); a delivered order is
// never touched by these.
void MarkFailed(const protocol::VerifyOrder& verify, int status) {
  (void)dao::UpdateOrderByStatus(verify.orderno(), verify.transactionid(), status);
}

base::Status Delivered(const protocol::VerifyOrder& verify) {
  auto done = dao::UpdateOrderSuccess(verify.orderno());
  if (!done) logs::Error("已发货但是数据库状态更新失败:", verify.orderno());
  logs::Debug("success:", verify.orderno());
  return {};
}

base::Status NotifyRpc(const dao::Apps& app, const protocol::VerifyOrder& verify) {
  protocol::ReplyCommon reply;
  base::Status called = base::Fail("connection is shut down");
  if (auto client = zozuvud::Client) {
    called = client->Call(corvel::Context::Background(), app.NotifyURL, &verify, &reply);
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
  return Delivered(verify);
}

base::Status NotifyHttp(const dao::Apps& app, const protocol::VerifyOrder& verify) {
  auto answer = pkg::HttpPost(app.NotifyURL, "application/json; charset=utf-8", protocol::Json(verify));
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
  return Delivered(verify);
}

}  // namespace

base::Status NotifyDeliver(const dao::Apps& app, const protocol::VerifyOrder& verify) {
  if (app.NotifyType == "1") return NotifyRpc(app, verify);
  return NotifyHttp(app, verify);
}

void SetNotifyMap(const dao::Apps& app, const protocol::VerifyOrder& verify) {
  notifyMap.Store(verify.orderno(), OrderNotify{verify, app, 0});
}

void Notify() {
  notifyMap.Range([](const std::string& order_no, const OrderNotify& entry) {
    if (NotifyDeliver(entry.Apps, entry.Verify)) {
      notifyMap.Delete(order_no);
      return true;
    }
    // The failure filed a fresh entry; this one replaces it with its count.
    if (entry.Number == 2) {
      notifyMap.Delete(order_no);
    } else {
      OrderNotify next = entry;
      ++next.Number;
      notifyMap.Store(order_no, std::move(next));
    }
    return true;
  });
}

void OrderQuery() {
  orderMap.Range([](const std::string& order_no, const OrderActive& entry) {
    auto channel = caches::GetAppPaymentStruct(entry.AppID, entry.PayType);
    if (!channel) {
      orderMap.Delete(order_no);
      logs::Error(channel.error(), order_no);
      return true;
    }
    auto paid = (*channel)->Query(order_no);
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
  auto sched = std::make_unique<cron::Scheduler>(clock);
  (void)sched->AddFunc("0 */15 * * * ?", [] { Notify(); });
  (void)sched->AddFunc("0 */5 * * * ?", [] { OrderQuery(); });
  return sched;
}

void CronNotify() {
  // Lives for the process; never stopped.
  static cron::Scheduler* sched = NewNotifyScheduler(base::SystemClock()).release();
  sched->Start();
}

}  // namespace tillwork::handler
