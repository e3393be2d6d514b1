#pragma once

// The QQ mini-game channel ("qqminigame") and the WeChat mini-game friend-pay
// channel ("minigame_friend").

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/payments/payment.h"
#include "platform/base/fields.h"

namespace tillwork::payments::qq {

PaymentPtr newQQminigame(std::string_view settings);
PaymentPtr newMinigameFriend(std::string_view settings);

// The parameters with which the game client starts a friend payment.
struct MiniFriendOrder {
  std::string Mode;
  int64_t Env = 0;
  std::string CurrencyType;
  std::string Platform;
  int64_t BuyQuantity = 0;  // coins
  std::string ZoneId;
  std::string OutTradeNo;
  std::string NonceStr;
  int64_t TimeStamp = 0;  // Unix seconds
  std::string Signature;

  static constexpr auto Fields() {
    using base::Field;
    using R = MiniFriendOrder;
    return std::make_tuple(Field("Mode", &R::Mode, R"(json:"mode")"),
                           Field("Env", &R::Env, R"(json:"env")"),
                           Field("CurrencyType", &R::CurrencyType, R"(json:"currencyType")"),
                           Field("Platform", &R::Platform, R"(json:"platform")"),
                           Field("BuyQuantity", &R::BuyQuantity, R"(json:"buyQuantity")"),
                           Field("ZoneId", &R::ZoneId, R"(json:"zoneId")"),
                           Field("OutTradeNo", &R::OutTradeNo, R"(json:"outTradeNo")"),
                           Field("NonceStr", &R::NonceStr, R"(json:"nonceStr")"),
                           Field("TimeStamp", &R::TimeStamp, R"(json:"timeStamp")"),
                           Field("Signature", &R::Signature, R"(json:"signature")"));
  }
};

// Signs the friend-pay parameters of an order with the player's session key.
MiniFriendOrder GetMiniFriendSign(std::string_view offer_id, std::string_view order_no,
                                  std::string_view app_id, uint32_t price_fen,
                                  std::string_view session_key);

}  // namespace tillwork::payments::qq
