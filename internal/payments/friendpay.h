#pragma once

// The mini-game friend-pay deliver push and the hook through which the
// callback road binds one callback's order and push to a copy of the cached
// friend-pay channel.

#include <string>
#include <string_view>
#include <tuple>

#include "internal/dao/dao.h"
#include "internal/payments/payment.h"
#include "platform/base/error.h"
#include "platform/base/fields.h"

namespace tillwork::payments {

struct BusiDeliverCallbackData {
  std::string OutTradeNo, OrderNo, Appid, Openid, Amount, PayTime, ZoneId, Env;
  static constexpr auto Fields() {
    using base::Field;
    using R = BusiDeliverCallbackData;
    return std::make_tuple(Field("OutTradeNo", &R::OutTradeNo, R"(xml:"outTradeNo")"),
                           Field("OrderNo", &R::OrderNo, R"(xml:"orderNo")"),
                           Field("Appid", &R::Appid, R"(xml:"appid")"),
                           Field("Openid", &R::Openid, R"(xml:"openid")"),
                           Field("Amount", &R::Amount, R"(xml:"amount")"),
                           Field("PayTime", &R::PayTime, R"(xml:"payTime")"),
                           Field("ZoneId", &R::ZoneId, R"(xml:"zoneId")"),
                           Field("Env", &R::Env, R"(xml:"env")"));
  }
};

using BusiDeliverCallbackDataRecord = BusiDeliverCallbackData;

struct MiniGameCallBack {
  BusiDeliverCallbackDataRecord BusiDeliverCallbackData;
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("BusiDeliverCallbackData",
                                       &MiniGameCallBack::BusiDeliverCallbackData,
                                       R"(xml:"BusiDeliverCallbackData")"));
  }
};

struct WXBusiDeliverCallbackData {
  std::string ToUserName, FromUserName, CreateTime, MsgType, Event;
  MiniGameCallBack MiniGame;
  static constexpr auto Fields() {
    using base::Field;
    using R = WXBusiDeliverCallbackData;
    return std::make_tuple(Field("ToUserName", &R::ToUserName, R"(xml:"ToUserName")"),
                           Field("FromUserName", &R::FromUserName, R"(xml:"FromUserName")"),
                           Field("CreateTime", &R::CreateTime, R"(xml:"CreateTime")"),
                           Field("MsgType", &R::MsgType, R"(xml:"MsgType")"),
                           Field("Event", &R::Event, R"(xml:"Event")"),
                           Field("MiniGame", &R::MiniGame, R"(xml:"MiniGame")"));
  }
};

// Decodes a deliver push; any root element name is accepted.
[[nodiscard]] base::Result<WXBusiDeliverCallbackData> ParseDeliverPush(std::string_view body);

// Implemented by the friend-pay channel: a copy of the instance carrying one
// callback's order and push; the instance itself is not changed.
class FriendPayBinder {
 public:
  virtual ~FriendPayBinder() = default;
  virtual PaymentPtr SetParm(const dao::Orders& order, const WXBusiDeliverCallbackData& push) const = 0;
};

}  // namespace tillwork::payments
