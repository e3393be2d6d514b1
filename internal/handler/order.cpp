#include "internal/handler/order.h"

#include <charconv>
#include <chrono>
#include <memory>

#include "configs/configs.h"
#include "internal/caches/caches.h"
#include "internal/constants/constants.h"
#include "internal/dao/dao.h"
#include "internal/handler/testpay.h"
#include "internal/handler/times.h"
#include "logs/logs.h"
#include "platform/base/format.h"
#include "platform/http/context.h"
#include "tillkit/protocol/text.h"

namespace tillwork::handler {
namespace {

std::string LowerCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The channel argument as the debug line shows it: the request by reference.
struct OrderArgLine {
  const void* Params;
  std::string OrderNo;
  uint32_t OrderPrice;
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("Params", &OrderArgLine::Params),
                           base::Field("OrderNo", &OrderArgLine::OrderNo),
                           base::Field("OrderPrice", &OrderArgLine::OrderPrice));
  }
};

// Runs a function however the scope is left.
template <class F>
struct AtExit {
  F f;
  ~AtExit() { f(); }
};
template <class F>
AtExit(F) -> AtExit<F>;

}  // namespace

bool userRecharge(std::string_view mch_id, std::string_view open_id, std::string_view pay_type,
                  uint32_t price) {
  // Every doubt means no limit: another pay type, no Redis, no config, a Redis failure, or a total
  // that is missing or unreadable all return false.
  if (pay_type != "wechath5") return false;
  auto redis = configs::RedisClient.load();
  auto cfg = configs::Config.load();
  if (!redis || !cfg) return false;
  // One hash per merchant and day, with a field per player: merchant m1 uses "m1_" followed by the
  // date.
  std::string key = std::string(mch_id) + "_" + LocalDate8();
  auto exists = redis->Exists({key});
  if (!exists || *exists == 0) return false;
  auto total = redis->HGet(key, open_id);
  if (!total) return false;
  int64_t sum = 0;
  auto r = std::from_chars(total->data(), total->data() + total->size(), sum);
  // The whole text has to be the number: "9400" passes, "9400x" and an empty text do not.
  if (r.ec != std::errc() || r.ptr != total->data() + total->size()) return false;
  int64_t limit = cfg->Pay ? cfg->Pay->RechargeLimit : 0;
  // The price is widened to 64 bits before the addition. With a limit of 10000 and a price of 600,
  // a total of 9400 gives true and 9399 gives false.
  return static_cast<int64_t>(price) + sum >= limit;
}

base::Status unifyOrder(payments::Unifier& channel, const payments::UnifiedOrder& order,
                        payments::UnifyOutcome& out) {
  const protocol::UnifiedOrder& p = order.Params;
  dao::Orders row;
  row.OrderID = order.OrderNo;
  row.OutTradeNo = p.tradeno();
  row.Attach = p.attach();
  row.AppID = p.appid();
  row.MchID = p.mchid();
  row.GoodsTag = p.goodstag();
  row.GoodsName = p.goodsname();
  row.OpenID = p.openid();
  row.IsDebug = p.isdebug();
  row.PayType = LowerCase(p.paytype());
  row.Price = order.OrderPrice;
  row.RealMoney = order.OrderPrice;
  row.StartTime = LocalDateTime();
  row.EndTime = "0000-01-01 00:00:00";
  row.Date = LocalDate();
  row.Status = 0;
  if (auto carried = channel.CarriesOrder(order); !carried) return carried;
  auto saved = dao::SaveOrder(row);
  if (!saved) return saved;
  return channel.Unify(order, out);
}

base::Status TillDesk::Order(const corvel::Context&, const protocol::UnifiedOrder& req_in,
                             protocol::ReplyOrder* reply) const {
  protocol::UnifiedOrder req = req_in;
  // Captures by reference, so the line shows the reply and pay type as they stand at whichever
  // return is taken.
  AtExit info{[&] {
    logs::Infof("支付方式:%v, 下单返回: %v, 下单请求参数: %v", req.paytype(),
                protocol::String(*reply), protocol::String(req));
  }};
  std::string order_no = req.tradeno();
  logs::Debugf("%+v", OrderArgLine{&req, order_no, 0});

  auto goods = caches::GetMchGoods(req.mchid(), req.goodstag());
  if (!goods) {
    logs::Error(goods.error().Text());
    reply->set_status(constants::CodeNoGoods);
    reply->set_msg(goods.error().Text());
    return base::Fail(goods.error());
  }
  uint32_t price = static_cast<uint32_t>(goods->Price);

  auto cfg = configs::Config.load();
  if (cfg && cfg->Pay && cfg->Pay->IsSwitch &&
      userRecharge(req.mchid(), req.openid(), req.paytype(), price)) {
    // Has to happen before the lookup below, so that both the channel and the stored row follow
    // the new pay type.
    req.set_paytype("bywechath5");
  }

  auto channel = caches::GetAppPaymentStruct(req.appid(), LowerCase(req.paytype()));
  if (!channel) {
    logs::Error(channel.error().Text());
    reply->set_status(constants::CodeNoPayment);
    reply->set_msg(channel.error().Text());
    return base::Fail(channel.error());
  }

  payments::UnifiedOrder order{req, order_no, price};
  payments::UnifyOutcome out;
  auto unified = unifyOrder(**channel, order, out);
  if (!unified) {
    logs::Errorf("三方支付统一下单失败：%s", unified.error());
    reply->set_status(constants::CodeNoPayment);
    reply->set_msg(unified.error().Text());
    if (out.Ext) reply->mutable_ext()->insert(out.Ext->begin(), out.Ext->end());
    if (out.Ext2) reply->mutable_ext2()->insert(out.Ext2->begin(), out.Ext2->end());
    if (out.Ext) {
      if (auto code = out.Ext->find("errcode"); code != out.Ext->end()) {
        // A decimal errcode becomes the status; any other keeps the failure code.
        int64_t n = 0;
        const std::string& t = code->second;
        auto r = std::from_chars(t.data(), t.data() + t.size(), n);
        // "40001" becomes the status; "busy", "40001x" and an empty text leave CodeNoPayment.
        if (!t.empty() && r.ec == std::errc() && r.ptr == t.data() + t.size()) {
          reply->set_status(static_cast<int32_t>(n));
        }
      }
    }
    return {};
  }

  reply->set_status(constants::CodeOK);
  reply->set_msg(constants::ErrorMsg.at(constants::CodeOK));
  reply->set_orderno(order_no);
  reply->set_outtradeno(req.tradeno());
  if (out.Ext) reply->mutable_ext()->insert(out.Ext->begin(), out.Ext->end());
  if (out.Ext2) reply->mutable_ext2()->insert(out.Ext2->begin(), out.Ext2->end());

  if (cfg && cfg->SandBox) {
    auto c = std::make_unique<http::Context>();
    c->SetParam("app_id", req.appid());
    c->SetParam("type", req.paytype());
    c->SetParam("order_id", order_no);
    c->SetParam("amount", std::to_string(price));
    c->SetParam("transaction_id", order_no);
    // In test mode the service pays its own order a second later.
    (void)SelfPayments().Add(std::move(c),
                             std::chrono::system_clock::now() + std::chrono::seconds(1));
  }
  return {};
}

}  // namespace tillwork::handler
