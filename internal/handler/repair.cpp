#include "internal/handler/repair.h"

#include <openssl/crypto.h>

#include "api/api.h"
#include "configs/deploy.h"
#include "internal/constants/constants.h"
#include "internal/dao/dao.h"
#include "internal/handler/notify.h"
#include "logs/logs.h"
#include "platform/http/bind.h"
#include "platform/http/context.h"

namespace tillwork::handler {
namespace {

// Writes {"code","msg"} however the handler ends.
struct CommonAnswer {
  http::Context& c;
  int status = 200;
  // Starts as the failure code, so an early return reports an error without setting it; only a
  // finished delivery changes it to OK.
  int32_t code = constants::CodeSystemError;
  ~CommonAnswer() {
    api::ResponseCommon rsp;
    rsp.Code = code;
    auto it = constants::ErrorMsg.find(code);
    rsp.Msg = it == constants::ErrorMsg.end() ? std::string() : it->second;
    http::WriteJSON(c, status, rsp);
  }
};

}  // namespace

bool RepairAuthorized(std::string_view authorization, std::string_view key) {
  constexpr std::string_view kBearer = "Bearer ";
  if (key.empty() || !authorization.starts_with(kBearer)) return false;
  std::string_view given = authorization.substr(kBearer.size());
  // CRYPTO_memcmp reads key.size() bytes from both sides, so the lengths have to match first.
  if (given.size() != key.size()) return false;
  return CRYPTO_memcmp(given.data(), key.data(), key.size()) == 0;
}

void Repair(http::Context& c) {
  CommonAnswer answer{c};
  if (!RepairAuthorized(c.GetHeader("Authorization"), configs::Deploy()->RepairKey)) {
    logs::Error("repair refused: not authorised");
    return;
  }
  api::ReqRepair req;
  if (auto st = api::Bind(c.Body(), req); !st) {
    logs::Error(st.error());
    answer.status = 400;
    return;
  }
  std::string app_id = c.Param("app_id");
  auto app = dao::GetApps(app_id);
  if (!app) {
    logs::Error("not find apps");
    if (dao::IsDatabaseFailure(app.error())) logs::Error(app.error());
    return;
  }
  auto order = dao::GetOrder(req.OrderID);
  if (!order) {
    logs::Error("repair refused: ", order.error(), " orderid:", req.OrderID);
    return;
  }
  if (order->AppID != app_id) {
    logs::Error("repair refused: order of another app, orderid:", req.OrderID);
    return;
  }
  if (order->Status < 2 || order->Status > 5) {
    logs::Error("repair refused: order not paid, orderid:", req.OrderID);
    return;
  }
  if (static_cast<uint32_t>(order->Price) != req.Price) {
    logs::Error("repair refused: price differs, orderid:", req.OrderID);
    return;
  }
  protocol::VerifyOrder verify;
  verify.set_status(0);
  verify.set_msg(constants::ErrorMsg.at(constants::CodeOK));
  verify.set_orderno(req.OrderID);
  // The order keeps its channel transaction id, also when this notification
  // fails and marks it 3 or 4 (and retries carry it).
  verify.set_transactionid(order->PlatformID.empty() ? req.OrderID : order->PlatformID);
  verify.set_price(req.Price);
  verify.set_openid(req.OpenID);

  // The game server took it already: only its status is written.
  auto writeDelivered = [&] {
    if (WriteDelivered(*app, verify)) answer.code = constants::CodeOK;
  };
  if (DeliveredPending(req.OrderID)) {
    logs::Error("repair: order delivered, its status write pending, orderid:", req.OrderID);
    writeDelivered();
    return;
  }
  // Under the same delivery claim as callbacks and retries.
  auto mark =
      dao::ClaimDelivery(req.OrderID, order->PayType, order->PlatformID, 2 * NotifyTimeout());
  if (!mark) {
    logs::Error("repair refused: ", mark.error(), " orderid:", req.OrderID);
    return;
  }
  switch (mark->Claim) {
    case dao::PaidClaim::Claimed:
      break;
    case dao::PaidClaim::Held:
    case dao::PaidClaim::PaidOtherwise:
      logs::Error("repair refused: the order is being delivered, orderid:", req.OrderID);
      answer.status = 409;
      return;
    case dao::PaidClaim::Delivered:
      logs::Error("repair: order delivered, its status write pending, orderid:", req.OrderID);
      writeDelivered();
      return;
    case dao::PaidClaim::TransactionUsed:
      logs::Error("repair refused: the transaction paid another order, orderid:", req.OrderID,
                  " paid orderid:", mark->OrderID);
      return;
  }
  auto notified = NotifyDeliver(*app, verify);
  if (!notified) {
    logs::Error(notified.error());
    return;
  }
  answer.code = constants::CodeOK;
}

void OrderList(http::Context& c) {
  api::RspOrderList rsp;
  rsp.Code = constants::CodeSystemError;
  rsp.Msg = constants::ErrorMsg.at(constants::CodeSystemError);
  api::ReqOrder req;
  int status = 200;
  // Binding decides only between 200 and 400; the body is the same either way.
  if (auto st = api::Bind(c.Body(), req); !st) {
    logs::Error(st.error());
    status = 400;
  }
  http::WriteJSON(c, status, rsp);
}

}  // namespace tillwork::handler
