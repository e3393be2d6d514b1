// The new Baidu channel: Baidu posts a form whose Content is Base64 of a JSON
// object, signed with MD5 over four fields and the secret; the answer is JSON
// signed over the app id and the result code, and the paid amount is checked
// against the stored order.

#include <charconv>
#include <cmath>
#include <memory>

#include "internal/dao/dao.h"
#include "internal/payments/baidu/baidu.h"
#include "internal/payments/orderno.h"
#include "internal/payments/toolbox.h"
#include "internal/pkg/pkg.h"
#include "logs/logs.h"
#include "platform/base/fields.h"
#include "platform/crypto/crypto.h"
#include "platform/http/context.h"
#include "utils/utils.h"

namespace tillwork::payments::baidu {
namespace {

constexpr std::string_view kJson = "application/json; charset=utf-8";
// ResultCode is part of the text that answer() signs; each refusal uses kFailure and gives its
// reason in ResultMsg.
constexpr int64_t kSuccess = 1;
constexpr int64_t kFailure = 91;

// Verify fills this from the posted body by name. Content stays the Base64 text as sent, because
// the signature covers that text and not the decoded JSON.
struct NewBaiduCallBack {
  int64_t AppID = 0;
  std::string OrderSerial;
  std::string CooperatorOrderSerial;
  std::string Sign;
  std::string Content;

  static constexpr auto Fields() {
    using base::Field;
    using R = NewBaiduCallBack;
    return std::make_tuple(Field("AppID", &R::AppID, R"(form:"AppID")"),
                           Field("OrderSerial", &R::OrderSerial, R"(form:"OrderSerial")"),
                           Field("CooperatorOrderSerial", &R::CooperatorOrderSerial,
                                 R"(form:"CooperatorOrderSerial")"),
                           Field("Sign", &R::Sign, R"(form:"Sign")"),
                           Field("Content", &R::Content, R"(form:"Content")"));
  }
};

// The defaults matter: if nothing can be decoded, OrderStatus stays 0 and the callback counts as
// unpaid. Of these fields, Verify reads OrderStatus and OrderMoney.
struct Content {
  int64_t UID = 0;
  std::string MerchandiseName;
  // Kept as text so that the amount never passes through a double, where 0.29 times 100 falls just
  // below 29 and would be cut to 28.
  std::string OrderMoney;  // yuan, decimal
  std::string StartDateTime;
  std::string BankDateTime;
  int64_t OrderStatus = 0;  // 1 = paid
  std::string StatusMsg;
  std::string ExtInfo;
  int64_t VoucherMoney = 0;

  static constexpr auto Fields() {
    using base::Field;
    using R = Content;
    return std::make_tuple(
        Field("UID", &R::UID, R"(json:"UID")"),
        Field("MerchandiseName", &R::MerchandiseName, R"(json:"MerchandiseName")"),
        Field("OrderMoney", &R::OrderMoney, R"(json:"OrderMoney")"),
        Field("StartDateTime", &R::StartDateTime, R"(json:"StartDateTime")"),
        Field("BankDateTime", &R::BankDateTime, R"(json:"BankDateTime")"),
        Field("OrderStatus", &R::OrderStatus, R"(json:"OrderStatus")"),
        Field("StatusMsg", &R::StatusMsg, R"(json:"StatusMsg")"),
        Field("ExtInfo", &R::ExtInfo, R"(json:"ExtInfo")"),
        Field("VoucherMoney", &R::VoucherMoney, R"(json:"VoucherMoney")"));
  }
};

// answer() fills this by position, so the order of the members must match its initializer.
struct NewBaiduCallBackRsp {
  int64_t AppID = 0;
  int64_t ResultCode = 0;
  std::string ResultMsg;
  std::string Sign;
  std::string Content;

  static constexpr auto Fields() {
    using base::Field;
    using R = NewBaiduCallBackRsp;
    return std::make_tuple(Field("AppID", &R::AppID, R"(json:"AppID")"),
                           Field("ResultCode", &R::ResultCode, R"(json:"ResultCode")"),
                           Field("ResultMsg", &R::ResultMsg, R"(json:"ResultMsg")"),
                           Field("Sign", &R::Sign, R"(json:"Sign")"),
                           Field("Content", &R::Content, R"(json:"Content")"));
  }
};

// Standard Base64; on bad input the whole groups before the fault.
base::Status DecodeBase64(std::string_view text, std::string& decoded) {
  auto full = crypto::Base64Decode(text);
  if (full) {
    decoded = std::move(*full);
    return {};
  }
  // The fault's offset is read from the digits after the last space of the error text. Without a
  // number there, at stays 0, the loop is skipped and decoded is left as it was.
  const std::string& msg = full.error().Text();
  size_t at = 0;
  if (auto pos = msg.rfind(' '); pos != std::string::npos) {
    std::from_chars(msg.data() + pos + 1, msg.data() + msg.size(), at);
  }
  // Rounds down to whole groups of four characters: a fault at 10 leaves the first 8 to decode.
  at = std::min(at, text.size()) / 4 * 4;
  // The groups before the fault may end with padding only when they end the text.
  while (at > 0) {
    if (auto part = crypto::Base64Decode(text.substr(0, at))) {
      decoded = std::move(*part);
      break;
    }
    at -= 4;
  }
  // The first error is returned even when a prefix was decoded, so the caller can end up with
  // both.
  return std::unexpected(full.error());
}

class NewBaiduPay : public Payment {
 public:
  std::string AppId;      // not used
  std::string AppKey;     // not used
  std::string SecretKey;  // appended to every sign text

  static constexpr auto Fields() {
    using base::Field;
    using R = NewBaiduPay;
    return std::make_tuple(Field("AppId", &R::AppId, R"(json:"app_id")"),
                           Field("AppKey", &R::AppKey, R"(json:"app_key")"),
                           Field("SecretKey", &R::SecretKey, R"(json:"secret_key")"));
  }

  base::Result<std::string> OrderNo() override { return BuildOrderNo(); }
  base::Result<QueryOutcome> Query(std::string_view) override { return base::Fail("Unrealized"); }
  base::Status Unify(const UnifiedOrder&, UnifyOutcome&) override { return {}; }
  base::Status Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) override;

 private:
  // Signs the decimal app id, the code and the secret run together: success for app 1001 hashes
  // "10011" followed by SecretKey. The message is not part of the signed text.
  std::string answer(int64_t app_id, int64_t code, std::string msg) const {
    NewBaiduCallBackRsp rsp{app_id, code, std::move(msg), "", ""};
    rsp.Sign = pkg::GetMD5ToLow(std::to_string(app_id) + std::to_string(code) + SecretKey);
    return pkg::Json.Marshal(rsp);
  }
};

// Checks run in a fixed order: form shape, order status, signature, stored order, amount. The
// first to fail decides the message. Refusals fill out as well as returning an error, so Baidu
// gets a signed answer either way.
base::Status NewBaiduPay::Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) {
  const http::Context& ctx = *order.Context;
  NewBaiduCallBack cb;
  // The parsed number, not the posted text, goes into both the sign text and the answer, so an app
  // id that is no number counts as 0 in both.
  cb.AppID = utils::Atoi64(ctx.PostForm("AppID"));
  cb.OrderSerial = ctx.PostForm("OrderSerial");
  cb.CooperatorOrderSerial = ctx.PostForm("CooperatorOrderSerial");
  cb.Sign = ctx.PostForm("Sign");
  cb.Content = ctx.PostForm("Content");
  logs::Debug("接收到百度回调参数:", cb);

  std::string decoded;
  // Neither decoding step returns on failure. Verify goes on with whatever was decoded, and empty
  // content is then refused by the status check.
  if (auto st = DecodeBase64(cb.Content, decoded); !st) {
    logs::Error("content base64 decode err:", st.error().Text());
  }
  logs::Debug(decoded);
  Content content;
  if (auto st = pkg::Json.Unmarshal(decoded, content); !st) {
    logs::Error("content json decode err:", st.error().Text());
  }

  const std::string signed_text =
      std::to_string(cb.AppID) + cb.OrderSerial + cb.CooperatorOrderSerial + cb.Content;
  logs::Debug("wait:", signed_text);
  const std::string local_sign = pkg::GetMD5ToLow(signed_text + SecretKey);

  VerifyResult result{{"content_type", std::string(kJson)}};
  // Moves result into out, so it can be called once per Verify and its value must be returned at
  // once.
  auto refuse = [&](std::string_view msg, std::string_view error) {
    result["response_text"] = answer(cb.AppID, kFailure, std::string(msg));
    out = std::move(result);
    return base::Fail(std::string(error));
  };
  if (auto single = SingleValues(ctx.PostFormValues()); !single) {
    logs::Waring("newbaidu callback refused:", single.error().Text());
    return refuse("sign err", "Sign err");
  }
  if (content.OrderStatus != 1) {
    logs::Debug("baiduSign:", cb.Sign);
    return refuse("order status not 1", "order status not 1");
  }
  // OrderStatus and OrderMoney come from Content, which is in the sign text, so a match here
  // vouches for them too. The database is not asked before this point.
  if (!CheckSign("newbaidu", local_sign, cb.Sign)) return refuse("sign err", "Sign err");
  auto stored = dao::GetOrder(cb.CooperatorOrderSerial);
  if (!stored) {
    logs::Error("order not find:", stored.error().Text());
    return refuse("order not find", "Order not find");
  }
  // Both sides are in fen: "6.00" becomes 600 and must equal the stored Price exactly. Testing
  // !fen first keeps a failed conversion from being dereferenced.
  const auto fen = YuanToFen(content.OrderMoney);
  if (!fen || *fen != stored->Price) {
    if (!fen) logs::Waring("newbaidu amount refused:", fen.error().Text());
    return refuse("money check err", "money check err");
  }

  // CooperatorOrderSerial is our own order number, the one GetOrder looked up; OrderSerial is
  // Baidu's.
  result["order_id"] = cb.CooperatorOrderSerial;
  result["transaction_id"] = cb.OrderSerial;
  result["amount"] = std::to_string(*fen);
  result["response_text"] = answer(cb.AppID, kSuccess, "success");
  out = std::move(result);
  return {};
}

}  // namespace

PaymentPtr newNewBaidu(std::string_view settings) {
  auto c = std::make_shared<NewBaiduPay>();
  if (auto st = pkg::Json.Unmarshal(settings, *c); !st) {
    logs::Errorf("instance we chat error:%s", st.error().Text());
    return nullptr;
  }
  // With an empty secret the signature would be a plain MD5 of posted fields, which anyone could
  // compute, so no channel is made.
  if (!KeysPresent({{"secret_key", c->SecretKey}})) return nullptr;
  return c;
}

}  // namespace tillwork::payments::baidu
