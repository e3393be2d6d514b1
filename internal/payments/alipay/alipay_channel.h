#pragma once

// What the two Alipay channels share: the settings record, the order
// parameters and their RSA2 signature, and the notification check.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/payments/payment.h"
#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/base/fields.h"
#include "platform/crypto/crypto.h"

namespace tillwork::payments::alipay {

struct AliPaySettings {
  std::string AppID;
  std::string MerchantPrivateKey;  // secret: Base64 body of a PKCS#1 RSA private key
  std::string NotifyURL;           // not used: the callback address is built
  std::string ReturnURL;
  std::string Charset;          // not used: always utf-8
  std::string SignType;         // not used: always RSA2
  std::string GatewayURL;       // not used: the gateway is a deployment setting
  std::string AlipayPublicKey;  // Base64 body of an X.509 SubjectPublicKeyInfo
  std::string SellerID;         // when set, a notice must name this seller

  static constexpr auto Fields() {
    using base::Field;
    using R = AliPaySettings;
    return std::make_tuple(
        Field("AppID", &R::AppID, R"(json:"app_id")"),
        Field("MerchantPrivateKey", &R::MerchantPrivateKey, R"(json:"merchant_private_key")"),
        Field("NotifyURL", &R::NotifyURL, R"(json:"notify_url")"),
        Field("ReturnURL", &R::ReturnURL, R"(json:"return_url")"),
        Field("Charset", &R::Charset, R"(json:"charset")"),
        Field("SignType", &R::SignType, R"(json:"sign_type")"),
        Field("GatewayURL", &R::GatewayURL, R"(json:"gatewayUrl")"),
        Field("AlipayPublicKey", &R::AlipayPublicKey, R"(json:"alipay_public_key")"),
        Field("SellerID", &R::SellerID, R"(json:"seller_id")"));
  }
};

// The gateway's request parameters: every name holds one value.
using AliPayParams = std::map<std::string, std::vector<std::string>>;

// The names of one channel at the gateway.
struct AliPayProduct {
  std::string_view Method;       // gateway method
  std::string_view ProductCode;  // biz_content product_code
  std::string_view Word;         // the callback word of the notify address
};

class AliPayChannel : public Payment {
 public:
  AliPayChannel(AliPaySettings settings, AliPayProduct product, const base::Clock& clock);

  base::Result<std::string> OrderNo() override;
  base::Result<QueryOutcome> Query(std::string_view order_no) override;
  base::Status Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) override;

  std::string GetAppID() const { return settings_.AppID; }

  // The Base64 RSA2 signature of the parameters' signing text.
  [[nodiscard]] base::Result<std::string> Sign(const AliPayParams& params) const;
  [[nodiscard]] base::Result<std::string> rsaEncrypt(std::string_view data) const;
  // name=value of every non-empty value, names ascending, joined by '&'.
  // The callback's text; an error when a name holds a separator (values are text).
  [[nodiscard]] static base::Result<std::string> GenAlipaySignString(
      const std::map<std::string, std::string>& check);
  // Whether sign is Alipay's RSA2 signature of data; the error tells why not.
  [[nodiscard]] base::Status RSAVerify(std::string_view data, std::string_view sign) const;

 protected:
  // The signed parameters of an order and the callback address in them.
  struct signedOrder {
    AliPayParams params;
    std::string notify_url;
  };
  [[nodiscard]] base::Result<signedOrder> signedParams(const UnifiedOrder& order) const;
  // The gateway's base address.
  static std::string gateway();
  // The parameters as an escaped query, names ascending.
  static std::string queryForm(const AliPayParams& params);

 private:
  // The settings as logged: without either key.
  std::string printable() const;

  const AliPaySettings settings_;
  const AliPayProduct product_;
  const base::Clock& clock_;
  // The keys, read once; the error is what reading them gave.
  base::Result<crypto::RsaKey> private_key_;
  bool private_block_ok_ = false;  // whether the private key's text was Base64
  base::Result<crypto::RsaKey> public_key_;
};

}  // namespace tillwork::payments::alipay
