#pragma once

// The App Store channel ("appstore"): Unify tells the game client where to
// report its purchase; Verify has the receipt checked by the receipt-
// verification service, refuses a transaction that already paid an order and
// prices the order from the App Store goods table. Answers to the game client
// are JSON: {"code":N,"info":"M"} when the order number came in the headers or
// the Data token, {"status":N,"msg":"M"} otherwise.

#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/payments/payment.h"
#include "platform/base/error.h"
#include "platform/base/fields.h"

namespace tillwork::payments::appstore {

PaymentPtr newAppstore(std::string_view settings);

// The channel's settings: a receipt pays only when it is of the app's bundle;
// without a bundle id no order is taken and no receipt pays. The others are
// not used.
struct AppStore {
  std::string AppId;
  std::string ReceiptStr;
  std::map<std::string, std::string> ReceiptMap;
  std::string BundleId;

  static constexpr auto Fields() {
    using base::Field;
    return std::make_tuple(Field("AppId", &AppStore::AppId, R"(json:"app_id")"),
                           Field("ReceiptStr", &AppStore::ReceiptStr, R"(json:"receipt")"),
                           Field("ReceiptMap", &AppStore::ReceiptMap, ""),
                           Field("BundleId", &AppStore::BundleId, R"(json:"bundle_id")"));
  }
};

// The callback's parameters as gathered.
struct ReqPay {
  std::string AppID;
  std::string ChannelId;
  std::string OrderNo;
  std::string Receipt;
  std::string CurReceipt;
  std::string Amount;

  static constexpr auto Fields() {
    using base::Field;
    return std::make_tuple(Field("AppID", &ReqPay::AppID, R"(json:"app_id")"),
                           Field("ChannelId", &ReqPay::ChannelId, R"(json:"channel_id")"),
                           Field("OrderNo", &ReqPay::OrderNo, R"(json:"order_id")"),
                           Field("Receipt", &ReqPay::Receipt, R"(json:"receipt")"),
                           Field("CurReceipt", &ReqPay::CurReceipt, R"(json:"curReceipt")"),
                           Field("Amount", &ReqPay::Amount, R"(json:"amount")"));
  }
};

// One purchase of a verified receipt.
struct InApp {
  std::string TransactionId;
  std::string OriginalTransactionId;
  std::string ProductId;
  std::string PurchaseDateMs;  // milliseconds, decimal text

  static constexpr auto Fields() {
    using base::Field;
    return std::make_tuple(
        Field("TransactionId", &InApp::TransactionId, R"(json:"transaction_id")"),
        Field("OriginalTransactionId", &InApp::OriginalTransactionId,
              R"(json:"original_transaction_id")"),
        Field("ProductId", &InApp::ProductId, R"(json:"product_id")"),
        Field("PurchaseDateMs", &InApp::PurchaseDateMs, R"(json:"purchase_date_ms")"));
  }
};

// A verified receipt: an app receipt names its bundle bundle_id, a legacy
// transaction receipt (curReceipt) bid.
struct Receipt {
  std::string ReceiptType;
  std::string BundleId;
  std::string Bid;
  std::string ProductId;
  std::string TransactionId;
  std::vector<InApp> InApps;

  static constexpr auto Fields() {
    using base::Field;
    return std::make_tuple(
        Field("ReceiptType", &Receipt::ReceiptType, R"(json:"receipt_type")"),
        Field("BundleId", &Receipt::BundleId, R"(json:"bundle_id")"),
        Field("Bid", &Receipt::Bid, R"(json:"bid")"),
        Field("ProductId", &Receipt::ProductId, R"(json:"product_id")"),
        Field("TransactionId", &Receipt::TransactionId, R"(json:"transaction_id")"),
        Field("InApps", &Receipt::InApps, R"(json:"in_app")"));
  }
};

// The verification service's reply.
struct RspApple {
  int64_t Status = 0;
  std::string Exception;
  appstore::Receipt Receipt;

  static constexpr auto Fields() {
    using base::Field;
    return std::make_tuple(Field("Status", &RspApple::Status, R"(json:"status")"),
                           Field("Exception", &RspApple::Exception, R"(json:"exception")"),
                           Field("Receipt", &RspApple::Receipt, R"(json:"receipt")"));
  }
};

// Decodes the Data header's token into params (which hold app_id); an empty
// token is no error.
[[nodiscard]] base::Status AuchCodeParser(std::string_view token,
                                          std::map<std::string, std::string>& params,
                                          std::string_view brand_key);

// Whether the transaction paid an order other than order_no, in any month's
// order table; an error when a table could not be read.
[[nodiscard]] base::Result<bool> paidAnotherOrder(const std::string& transaction_id,
                                                  const std::string& order_no);

// (product id, transaction id) of the newest in-app purchase; both empty when
// no purchase has a time above 0.
std::pair<std::string, std::string> detailReceipt(const RspApple& rsp);

// For start-up: one warning per app whose App Store channel has no bundle_id
// (its orders are refused). Returns those app ids; a failed read is logged.
std::vector<std::string> WarnMissingBundleIds();

}  // namespace tillwork::payments::appstore
