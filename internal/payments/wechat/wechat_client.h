#pragma once

// The merchant API's unified order (an MD5-signed XML exchange) as the in-app,
// desktop QR and official-account channels place it, the payment-notification
// check they share, the nonces, and what every WeChat Pay channel reads of the
// service's configuration and deployment settings.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/payments/payment.h"
#include "platform/base/error.h"
#include "platform/base/fields.h"

namespace tillwork::payments::wechat {

// The configuration values the channels read: the pay section's callback
// domain and the service's own address. Empty before a record is loaded.
struct wechatConfig {
  std::string NotifyDomain;
  std::string SpbillCreateIP;
};
wechatConfig currentWechatConfig();

// The deployment settings the channels read: the merchant API's base address
// and the game site's address and name of the mobile-web scene information.
struct wechatDeploy {
  std::string PayBase;
  std::string SiteURL;
  std::string SiteName;
};
wechatDeploy currentWechatDeploy();

// Writes one line to standard output. Lines never carry a key.
void wechatStdout(std::string_view line);

// The answers to a payment notification and their Content-Type.
inline constexpr std::string_view kXmlContentType = "application/xml; charset=utf-8";
inline constexpr std::string_view kAnswerSuccess =
    "<xml><return_code>SUCCESS</return_code><return_msg>OK</return_msg></xml>";
inline constexpr std::string_view kAnswerFail =
    "<xml><return_code>FAIL</return_code><return_msg>FAIL</return_msg></xml>";

// The child elements of an XML document's root, in document order, each with
// its text. Any root name is accepted.
using xmlElements = std::vector<std::pair<std::string, std::string>>;
[[nodiscard]] base::Result<xmlElements> parseXmlElements(std::string_view body);

// The notification check of every WeChat Pay channel: each element once, the
// notice's appid and mch_id those of the channel, and sign the MD5 signature
// (upper-case hexadecimal) keyed with key over every element sent but sign,
// empty ones left out. The error names what failed.
[[nodiscard]] base::Status checkNotice(const xmlElements& elements, std::string_view app_id,
                                       std::string_view mch_id, std::string_view key);

// The value of the first element of that name; empty when absent.
std::string elementText(const xmlElements& elements, std::string_view name);

// The reason a unified-order reply or a notification gives for not succeeding:
// return_msg when return_code is not SUCCESS, else err_code_des or err_code.
std::string providerText(std::string_view return_code, std::string_view return_msg,
                         std::string_view result_code, std::string_view err_code,
                         std::string_view err_code_des);

// Text escaped for XML character data.
std::string xmlEscape(std::string_view text);

// A signed decimal integer of an XML element; empty text reads as 0.
[[nodiscard]] base::Result<int64_t> parseXmlInt(std::string_view name, std::string_view text);

// Fills a record from the elements by their xml keys: the first element of a
// name wins, elements the record does not name are ignored, text fields take
// the text and int64_t fields a decimal integer.
template <base::Record R>
[[nodiscard]] base::Status decodeXml(const xmlElements& elements, R& out) {
  base::Status st;
  base::ForEachField(out, [&](const auto& desc, auto& field) {
    if (!st) return;
    const std::string_view key = desc.Key("xml");
    for (const auto& [name, text] : elements) {
      if (name != key) continue;
      using T = std::remove_cvref_t<decltype(field)>;
      if constexpr (std::is_same_v<T, std::string>) {
        field = text;
      } else {
        static_assert(std::is_same_v<T, int64_t>);
        auto v = parseXmlInt(name, text);
        if (!v) {
          st = std::unexpected(v.error());
          return;
        }
        field = *v;
      }
      return;
    }
  });
  return st;
}

template <base::Record R>
[[nodiscard]] base::Status decodeXml(std::string_view body, R& out) {
  auto elements = parseXmlElements(body);
  if (!elements) return std::unexpected(elements.error());
  return decodeXml(*elements, out);
}

// The unified-order request document.
struct WxPubCreateOrderReq {
  std::string AppId, MchId, NonceStr, Attach, Body, OutTradeNo, TotalFee, SpbillCreateIp, TradeType,
      OpenId, Sign, NotifyUrl;

  static constexpr auto Fields() {
    using base::Field;
    using R = WxPubCreateOrderReq;
    return std::make_tuple(Field("AppId", &R::AppId, R"(xml:"appid")"),
                           Field("MchId", &R::MchId, R"(xml:"mch_id")"),
                           Field("NonceStr", &R::NonceStr, R"(xml:"nonce_str")"),
                           Field("Attach", &R::Attach, R"(xml:"attach,omitempty")"),
                           Field("Body", &R::Body, R"(xml:"body")"),
                           Field("OutTradeNo", &R::OutTradeNo, R"(xml:"out_trade_no")"),
                           Field("TotalFee", &R::TotalFee, R"(xml:"total_fee")"),
                           Field("SpbillCreateIp", &R::SpbillCreateIp, R"(xml:"spbill_create_ip")"),
                           Field("TradeType", &R::TradeType, R"(xml:"trade_type")"),
                           Field("OpenId", &R::OpenId, R"(xml:"openid,omitempty")"),
                           Field("Sign", &R::Sign, R"(xml:"sign")"),
                           Field("NotifyUrl", &R::NotifyUrl, R"(xml:"notify_url")"));
  }
};

// The unified-order reply document.
struct WxPubCreateOrderRsp {
  std::string RetCode, RetMsg, AppId, MchId, NonceStr, Sign, ResultCode, ErrCode, ErrCodeDes,
      TradeType, PrepayId, CodeUrl;

  static constexpr auto Fields() {
    using base::Field;
    using R = WxPubCreateOrderRsp;
    return std::make_tuple(Field("RetCode", &R::RetCode, R"(xml:"return_code")"),
                           Field("RetMsg", &R::RetMsg, R"(xml:"return_msg")"),
                           Field("AppId", &R::AppId, R"(xml:"appid")"),
                           Field("MchId", &R::MchId, R"(xml:"mch_id")"),
                           Field("NonceStr", &R::NonceStr, R"(xml:"nonce_str")"),
                           Field("Sign", &R::Sign, R"(xml:"sign")"),
                           Field("ResultCode", &R::ResultCode, R"(xml:"result_code")"),
                           Field("ErrCode", &R::ErrCode, R"(xml:"err_code")"),
                           Field("ErrCodeDes", &R::ErrCodeDes, R"(xml:"err_code_des")"),
                           Field("TradeType", &R::TradeType, R"(xml:"trade_type")"),
                           Field("PrepayId", &R::PrepayId, R"(xml:"prepay_id")"),
                           Field("CodeUrl", &R::CodeUrl, R"(xml:"code_url")"));
  }
};

// The payment notification.
struct WxPubNotifyDataReq {
  std::string Code, Msg, AppId, MchId, DeviceInfo, NonceStr, Sign, SignType, ReturnCode, ErrCode,
      ErrCodeDes, OpenId, IsSubscribe, TradeType, BankType;
  int64_t TotalFee = 0, SettlementTotalFee = 0;
  std::string FeeType;
  int64_t CashFee = 0;
  std::string CashFeeType;
  int64_t CouponFee = 0, CouponCount = 0;
  std::string TransactionId, OutTradeNo;
  int64_t CouponFee0 = 0;
  std::string CouponId0;
  int64_t CouponFee1 = 0;
  std::string CouponId1;
  int64_t CouponFee2 = 0;
  std::string CouponId2;
  std::string Attach, TimeEnd;

  static constexpr auto Fields() {
    using base::Field;
    using R = WxPubNotifyDataReq;
    return std::make_tuple(
        Field("Code", &R::Code, R"(xml:"return_code")"),
        Field("Msg", &R::Msg, R"(xml:"return_msg")"), Field("AppId", &R::AppId, R"(xml:"appid")"),
        Field("MchId", &R::MchId, R"(xml:"mch_id")"),
        Field("DeviceInfo", &R::DeviceInfo, R"(xml:"device_info")"),
        Field("NonceStr", &R::NonceStr, R"(xml:"nonce_str")"),
        Field("Sign", &R::Sign, R"(xml:"sign")"),
        Field("SignType", &R::SignType, R"(xml:"sign_type")"),
        Field("ReturnCode", &R::ReturnCode, R"(xml:"result_code")"),
        Field("ErrCode", &R::ErrCode, R"(xml:"err_code")"),
        Field("ErrCodeDes", &R::ErrCodeDes, R"(xml:"err_code_des")"),
        Field("OpenId", &R::OpenId, R"(xml:"openid")"),
        Field("IsSubscribe", &R::IsSubscribe, R"(xml:"is_subscribe")"),
        Field("TradeType", &R::TradeType, R"(xml:"trade_type")"),
        Field("BankType", &R::BankType, R"(xml:"bank_type")"),
        Field("TotalFee", &R::TotalFee, R"(xml:"total_fee")"),
        Field("SettlementTotalFee", &R::SettlementTotalFee, R"(xml:"settlement_total_fee")"),
        Field("FeeType", &R::FeeType, R"(xml:"fee_type")"),
        Field("CashFee", &R::CashFee, R"(xml:"cash_fee")"),
        Field("CashFeeType", &R::CashFeeType, R"(xml:"cash_fee_type")"),
        Field("CouponFee", &R::CouponFee, R"(xml:"coupon_fee")"),
        Field("CouponCount", &R::CouponCount, R"(xml:"coupon_count")"),
        Field("TransactionId", &R::TransactionId, R"(xml:"transaction_id")"),
        Field("OutTradeNo", &R::OutTradeNo, R"(xml:"out_trade_no")"),
        Field("CouponFee0", &R::CouponFee0, R"(xml:"coupon_fee_0")"),
        Field("CouponId0", &R::CouponId0, R"(xml:"coupon_id_0")"),
        Field("CouponFee1", &R::CouponFee1, R"(xml:"coupon_fee_1")"),
        Field("CouponId1", &R::CouponId1, R"(xml:"coupon_id_1")"),
        Field("CouponFee2", &R::CouponFee2, R"(xml:"coupon_fee_2")"),
        Field("CouponId2", &R::CouponId2, R"(xml:"coupon_id_2")"),
        Field("Attach", &R::Attach, R"(xml:"attach")"),
        Field("TimeEnd", &R::TimeEnd, R"(xml:"time_end")"));
  }
};

struct WxPubNotifyData {
  WxPubNotifyDataReq Req;
};

// The settings of one unified order.
struct EntityWeixinPub {
  std::string Url;  // the merchant API's base address
  std::string NotifyUrl;
  std::string AppId;
  std::string MchId;
  std::string Key;  // secret
};

// One unified order: filled by a channel, placed by Pay. Never shared.
class WxPub {
 public:
  std::string AppId;
  std::string Body;
  std::string Attach;
  std::string OutTradeNo;
  int64_t TotalFee = 0;
  std::string OpenId;
  std::string Type;  // "wechat", "pc" or "pub"
  WxPubCreateOrderReq ReqCreateOrder;
  WxPubCreateOrderRsp RspCreateOrder;

  // Places the order and fills ReqCreateOrder and RspCreateOrder. The reply's
  // codes are not judged here.
  [[nodiscard]] base::Status Pay(const EntityWeixinPub& entity);

  // The MD5 signature (upper-case hexadecimal) of the non-empty values in key
  // order, keyed with key.
  static std::string Sign(const std::map<std::string, std::string>& params, std::string_view key);
};

WxPub NewWxPubOrder();

// The prefix, the Unix time in seconds and three random digits.
std::string GenNonceStr(std::string_view prefix);
// n random decimal digits.
std::string RandNumStr(int n);
// A number in [0, max), drawn from the process-wide generator after reseeding
// it from the clock.
int64_t Rand(int64_t max);

// What the in-app, desktop QR and official-account channels share: their
// settings, OrderNo, Query, the notification check and the unified order.
class wxPubChannel : public Payment {
 public:
  std::string AppId;
  std::string MchId;
  std::string AppKey;  // secret

  static constexpr auto Fields() {
    using base::Field;
    using R = wxPubChannel;
    return std::make_tuple(Field("AppId", &R::AppId, R"(json:"app_id")"),
                           Field("MchId", &R::MchId, R"(json:"mch_id")"),
                           Field("AppKey", &R::AppKey, R"(json:"app_key")"));
  }

  [[nodiscard]] base::Result<std::string> OrderNo() override;
  [[nodiscard]] base::Result<QueryOutcome> Query(std::string_view order_no) override;
  [[nodiscard]] base::Status Verify(const VerifyOrder& order,
                                    std::optional<VerifyResult>& out) override;

 protected:
  struct channelKind {
    std::string_view Type;          // of WxPub
    std::string_view CallbackWord;  // in the notify address
    std::string_view FailText;      // logged when the reply is not a success
    bool LogNotifyMap;              // log the decoded notification in Verify
  };
  explicit wxPubChannel(channelKind kind) : kind_(kind) {}

  // Places the unified order; on success the reply's codes were both SUCCESS.
  // Errors are the channel's "下单出错！" texts.
  [[nodiscard]] base::Result<WxPub> placeOrder(const UnifiedOrder& order, std::string open_id);

 private:
  channelKind kind_;
};

// The constructor pattern: decodes the settings text into the channel; on
// failure logs the decoding error (never the text) and returns false.
bool decodeWxPubSettings(std::string_view settings, wxPubChannel& channel);

}  // namespace tillwork::payments::wechat
