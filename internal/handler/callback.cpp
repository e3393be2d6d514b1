/*
 * Answers a payment notice from a channel and carries the paid order to the game server. CallBack
 * finds the app and its channel, lets the channel verify the notice, compares the amount with the
 * stored order, then claims and marks the order paid before notifying. An AnswerAction created at
 * the start logs the request and sends the answer when CallBack returns, whichever way that
 * happens. A status of 500 asks the provider to send again, while 200 carries the channel's own
 * text, or "fail" if it was never asked. The claim taken by dao::MarkPaid must come before
 * NotifyDeliver, because it keeps simultaneous duplicates from notifying twice.
 */
#include "internal/handler/callback.h"

#include <charconv>
#include <map>
#include <vector>

#include "configs/configs.h"
#include "internal/caches/caches.h"
#include "internal/constants/constants.h"
#include "internal/handler/notify.h"
#include "internal/handler/times.h"
#include "internal/payments/callback_peer.h"
#include "internal/payments/friendpay.h"
#include "internal/pkg/pkg.h"
#include "logs/logs.h"
#include "platform/http/context.h"

namespace tillwork::handler {
namespace {

using Answer = std::map<std::string, std::string>;

std::string LowerCase(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is required: std::tolower is undefined for negative values, which a
  // plain char may hold for non-ASCII bytes.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Get(const payments::VerifyResult& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// Decimal text as a number, 0 when it is not one.
int64_t Number(const std::string& t) {
  int64_t n = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), n);
  // The whole text must be digits with an optional minus sign: "600" gives 600, while "6.00" and
  // "600 " stop early and give 0.
  if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size()) return 0;
  return n;
}

std::map<std::string, std::vector<std::string>> Grouped(const http::Values& values) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [k, v] : values) out[k].push_back(v);
  return out;
}

// Writes the answer however the handler ends: status 200, or 500 once the
// core's own step failed (`failed`).
class AnswerAction {
 public:
  // Keeps a reference to the answer, not a copy, so whatever CallBack stores later is what gets
  // sent. The map must therefore be declared before this object and outlive it.
  AnswerAction(http::Context& c, const Answer& answer, bool test_mode)
      : c_(c), answer_(answer), test_mode_(test_mode) {}
  ~AnswerAction() {
    if (test_mode_) return;
    http::Values form = c_.QueryValues();
    form.insert(form.end(), c_.PostFormValues().begin(), c_.PostFormValues().end());
    logs::Infof(
        "回调请求,c.Context.Request.Host:%v,c.Request.URL.Path:%v,c.Request.Method:%v,c.Request."
        "Header:%v,c.Request.Body: %v,c.Request.Form: %v,回调返回:%v",
        c_.Host(), c_.Path(), c_.Method(), Grouped(c_.Headers()), "",
        pkg::BodyForLog(base::Sprintf("%v", Grouped(form))), answer_);
    // Both keys must still be in the map here. A destructor is noexcept by default, so an
    // exception from at() would end the process. CallBack only overwrites the two values and never
    // erases them.
    c_.SetHeader("Content-Type", answer_.at("content_type"));
    c_.Data(failed ? 500 : 200, "", answer_.at("response_text"));
  }

  // Changes only the status code. Once the channel's text has replaced the default answer, the
  // `fail` lambda must be used instead, as it also restores the text.
  bool failed = false;

 private:
  http::Context& c_;
  const Answer& answer_;
  bool test_mode_;
};

}  // namespace

void addUserRecharge(const dao::Orders& order) {
  auto redis = configs::RedisClient.load();
  if (!redis) return;
  std::string key = order.MchID + "_" + LocalDate8();
  // Asked before the increment, because HINCRBY creates a missing key and the day's first delivery
  // could no longer be recognised. Two orders of 600 by one player leave 1200 in that player's
  // field, with the expiry set by the first.
  auto existed = redis->Exists({key});
  auto added = redis->HIncrBy(key, order.OpenID, static_cast<int64_t>(order.Price));
  if (!added) logs::Error("redis设置累计充值金额错误:", added.error());
  if (existed && *existed == 0) {
    (void)redis->Expire(key, std::chrono::seconds(SecondsToMidnight() + 1));
  }
}

namespace {

protocol::VerifyOrder Notification(const std::string& order_no, const std::string& transaction_id,
                                   uint32_t amount, const std::string& openid) {
  protocol::VerifyOrder verify;
  verify.set_status(0);
  verify.set_msg(constants::ErrorMsg.at(constants::CodeOK));
  verify.set_orderno(order_no);
  verify.set_transactionid(transaction_id);
  verify.set_price(amount);
  verify.set_openid(openid);
  return verify;
}

// Whether an order of another app may be paid on this app's route: both apps
// use the same channel settings row, as a provider whose callback address
// serves several apps does. An error is the database's failure.
base::Result<bool> SharedSettings(const std::string& route_app, const std::string& order_app,
                                  const std::string& pay_type) {
  auto route = caches::GetAppPaymentConfig(route_app, pay_type);
  if (!route) {
    if (caches::IsDatabaseFailure(route.error())) return base::Fail(route.error());
    return false;
  }
  auto own = caches::GetAppPaymentConfig(order_app, pay_type);
  if (!own) {
    if (caches::IsDatabaseFailure(own.error())) return base::Fail(own.error());
    return false;
  }
  // Compares the row, not its contents: two apps on row 3 match, while rows 3 and 4 holding equal
  // settings do not.
  return route->ID == own->ID;
}

}  // namespace

void CallBack(http::Context& c) {
  auto cfg = configs::Config.load();
  bool test_mode = cfg && cfg->SandBox;
  Answer answer{{"content_type", "text/html; charset=utf-8"}, {"response_text", "fail"}};
  AnswerAction action(c, answer, test_mode);
  // The core's own step failed: the provider is told so and sends again.
  auto fail = [&] {
    action.failed = true;
    answer["content_type"] = "text/html; charset=utf-8";
    answer["response_text"] = "fail";
  };

  std::string app_id = c.Param("app_id");
  std::string type = c.Param("type");
  // Channel lookup, settings and paid mark use the lower-case form, so "FakePay" finds "fakepay".
  std::string pay_type = LowerCase(type);
  auto app = dao::GetApps(app_id);
  if (!app) {
    logs::Error("not find apps");
    // An unknown app keeps status 200 with "fail", since sending again would not help; only a
    // database failure becomes 500.
    if (dao::IsDatabaseFailure(app.error())) {
      logs::Error(app.error());
      action.failed = true;
    }
    return;
  }

  payments::PaymentPtr channel;
  if (type == "minigame_friend") {
    std::string body = c.HasRequest() ? c.Body() : std::string();
    auto push = payments::ParseDeliverPush(body);
    if (!push) {
      logs::Waringf("xml.Unmarshal failed ,data:%s", pkg::BodyForLog(body));
      return;
    }
    const std::string& order_no = push->MiniGame.BusiDeliverCallbackData.OutTradeNo;
    auto order = dao::GetOrder(order_no);
    if (!order || order->OrderID.empty()) {
      logs::Errorf("minigamefriend not find order:%s", order_no);
      if (!order && dao::IsDatabaseFailure(order.error())) action.failed = true;
      return;
    }
    // The settings come from the app that owns the order, not from the route, since one push
    // address may serve several apps.
    auto cached = caches::GetAppPaymentStruct(order->AppID, "minigame_friend");
    // The cast gives null when the cached channel cannot be bound to an order, which is then
    // handled like a missing channel.
    auto binder = cached ? std::dynamic_pointer_cast<payments::FriendPayBinder>(*cached) : nullptr;
    if (!binder) {
      logs::Error("finding payment err:",
                  cached ? std::string("the payment has no instance") : cached.error().Text(),
                  " appid:", app_id);
      if (!cached && caches::IsDatabaseFailure(cached.error())) action.failed = true;
      return;
    }
    channel = binder->SetParm(*order, *push);
  } else {
    auto cached = caches::GetAppPaymentStruct(app_id, pay_type);
    if (!cached) {
      logs::Error("finding payment err:", cached.error().Text(), " appid:", app_id);
      if (caches::IsDatabaseFailure(cached.error())) action.failed = true;
      return;
    }
    channel = *cached;
  }

  // A caller outside the pay type's networks is not asked about at all.
  if (!test_mode && !payments::CallbackPeerAllowed(type, c)) return;

  payments::VerifyResult result;
  base::Status verified;
  if (test_mode) {
    result = {{"order_id", c.Param("order_id")},
              {"amount", c.Param("amount")},
              {"transaction_id", c.Param("transaction_id")}};
  } else {
    std::optional<payments::VerifyResult> got;
    verified = channel->Verify(payments::VerifyOrder{&c}, got);
    // A channel may fill the result and still report failure, so its answer text and order number
    // are kept in both cases.
    if (got) result = std::move(*got);
  }
  logs::Info(base::Sprintf("验证信息:%v", result),
             " err:", verified ? std::string("<nil>") : verified.error().Text());

  // From here the channel's text replaces the default "fail". A key the channel left out becomes
  // empty text.
  answer["content_type"] = Get(result, "content_type");
  answer["response_text"] = Get(result, "response_text");

  std::string order_no = Get(result, "order_id");
  std::string transaction_id = Get(result, "transaction_id");
  if (!verified) {
    // The check got no definite result, so the order stays untouched and the provider is asked to
    // send again. Any other failure marks the order and keeps the channel's answer.
    if (verified.error().Is(payments::ErrUnconfirmed())) {
      fail();
      return;
    }
    auto marked = dao::UpdateOrderByStatus(order_no, transaction_id, 1);
    if (!marked) logs::Error(marked.error());
    return;
  }

  uint32_t amount = static_cast<uint32_t>(Number(Get(result, "amount")));
  // This copy is read before the claim. Its price and status are used to the end and do not show
  // changes made by other callbacks meanwhile.
  auto order = dao::GetOrder(order_no);
  if (!order) {
    logs::Errorf("获取订单信息失败:%v,订单信息:%v", order.error().Text(), result);
    if (dao::IsDatabaseFailure(order.error())) fail();
    return;
  }
  if (order->AppID != app_id) {
    // Delivered to its own app when both apps share the channel's settings.
    auto shared = SharedSettings(app_id, order->AppID, pay_type);
    if (shared && *shared) app = dao::GetApps(order->AppID);
    // If the settings are not shared, `app` still holds the route's app found earlier, so `!app`
    // can only mean that loading the order's own app failed.
    if (!shared || !app) {
      logs::Error(shared ? app.error() : shared.error());
      fail();
      return;
    }
    if (!*shared) {
      logs::Error("callback refused: the order belongs to another app, orderid:", order_no,
                  " appid:", app_id);
      fail();
      return;
    }
  }
  // Checked before the paid mark: a differing amount pays nothing, but the
  // order shows it with the notice's transaction id.
  if (amount != static_cast<uint32_t>(order->Price)) {
    logs::Errorf("校验订单金额失败,订单信息:%v", result);
    // For an order of 600, a notice of 599 ends here with the channel's answer. Only a failed
    // write asks for another send.
    auto marked = dao::UpdateOrderByStatus(order_no, transaction_id, dao::StatusAmountFailed);
    if (!marked) fail();
    return;
  }
  if (order->Status == dao::StatusDelivered) {
    logs::Error("update order fail:", "<nil>", "  affect:", 0, " orderid:", order_no);
    return;
  }
  protocol::VerifyOrder verify =
      Notification(order_no, transaction_id, amount, Get(result, "openid"));
  // Delivered already, its status write pending: that write is all that is left.
  if (DeliveredPending(order_no)) {
    logs::Error("update order fail:", "delivered, status write pending", "  affect:", 0,
                " orderid:", order_no);
    (void)WriteDelivered(*app, verify);
    return;
  }

  // The delivery claim and the paid mark are stored together, or neither.
  auto mark = dao::MarkPaid(order_no, pay_type, transaction_id, 2 * NotifyTimeout());
  if (!mark) {
    logs::Error("update order fail:", mark.error(), "  affect:", 0, " orderid:", order_no);
    fail();
    return;
  }
  switch (mark->Claim) {
    case dao::PaidClaim::Claimed:
      break;
    case dao::PaidClaim::TransactionUsed:
      logs::Error("callback refused: the transaction paid another order, orderid:", order_no,
                  " paid orderid:", mark->OrderID);
      fail();
      return;
    // The order is already paid, so nobody is notified and the channel's answer stands.
    case dao::PaidClaim::PaidOtherwise:
      logs::Error("update order fail:", "paid by another transaction", "  affect:", 0,
                  " orderid:", order_no);
      return;
    // The stored mark remembers a delivery even when this process does not, as after a restart.
    case dao::PaidClaim::Delivered:
      logs::Error("update order fail:", "delivered, status write pending", "  affect:", 0,
                  " orderid:", order_no);
      (void)WriteDelivered(*app, verify);
      return;
    case dao::PaidClaim::Held:
      // Another callback of this payment delivers it; until its notification
      // has ended (failed or refused), the provider is asked to come back.
      logs::Error("update order fail:", "delivery in progress", "  affect:", 0,
                  " orderid:", order_no);
      // Judged by the status read before the claim: 0, 2 or 6 asks for another send, while 3 or 4
      // keeps the channel's answer.
      if (order->Status != dao::StatusNotifyFailed && order->Status != dao::StatusRefused) fail();
      return;
  }
  if (mark->Changed == 0) {
    logs::Error("update order fail:", "<nil>", "  affect:", 0, " orderid:", order_no);
    return;
  }

  auto notified = NotifyDeliver(*app, verify);
  // The payment is already recorded, so a failed notification does not ask the provider to send
  // again, and the order is not added to the day's total.
  if (!notified) {
    logs::Error(notified.error());
    return;
  }
  if (cfg && cfg->Pay && cfg->Pay->IsSwitch) addUserRecharge(*order);
}

}  // namespace tillwork::handler
