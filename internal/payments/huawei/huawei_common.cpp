/*
 * Turns a signed Huawei callback into a verdict and the values the caller answers and books with.
 * For payment notifications the posted form becomes a map, the signed text is rebuilt from it, and
 * the signature is checked before the payment state or the amount is looked at. Signed purchases
 * take a separate check that works on the data exactly as given. Nothing is kept between calls.
 */
#include "internal/payments/huawei/huawei_common.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "internal/payments/toolbox.h"
#include "internal/pkg/pkg.h"
#include "logs/logs.h"
#include "platform/base/format.h"
#include "platform/crypto/crypto.h"
#include "platform/http/context.h"

namespace tillwork::payments::huawei {
namespace {

// Bypasses the logger. Text and newline go out in one fwrite, so another thread's output cannot
// fall between them, and the flush makes the line appear at once when stdout is a file or pipe.
void PrintLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

// A refused form gives an empty map, not an error. VerifyNotification then finds neither fields
// nor "sign" and ends in "sign err", so a form with two amounts is turned down before either is
// read.
Params FormParams(const http::Context& ctx) {
  auto params = SingleValues(ctx.PostFormValues());
  if (!params) {
    logs::Waring("huawei callback refused:", params.error().Text());
    return {};
  }
  return std::move(*params);
}

base::Result<std::string> GetSignDate(const Params& params, const std::vector<std::string>& keys,
                                      bool refuse_ambiguous) {
  SignFields fields;
  for (const std::string& key : keys) {
    if (key == "sign" || key == "signType") continue;
    auto it = params.find(key);
    // A listed key missing from params is written like one with an empty value, as "key=".
    fields.emplace_back(key, it == params.end() ? std::string() : it->second);
  }
  // The list's own order is kept: {"c", "a"} gives "c=...&a=...". Callers who need ascending order
  // must pass the keys that way.
  return SignText(fields, {.sorted = false,
                           .keep_empty = true,
                           .refuse_ambiguous = refuse_ambiguous,
                           .recut_fields = kValuesAreText});
}

// Checks signature, payment state and amount in that order. The order number, transaction and
// amount enter the result only after all three pass, so a failure hands the caller no order to
// book.
base::Status VerifyNotification(const http::Context& ctx, std::string_view pub_key,
                                const NotifyTexts& texts, std::optional<VerifyResult>& out) {
  logs::Debug(texts.begin);
  Params params = FormParams(ctx);
  std::vector<std::string> keys;
  keys.reserve(params.size());
  for (const auto& entry : params) keys.push_back(entry.first);  // already ascending
  logs::Debugf("华为回调参数 %v", params);
  const auto signed_text = GetSignDate(params, keys);
  const std::string text = signed_text ? *signed_text : std::string();
  if (!signed_text) logs::Waring("huawei callback refused:", signed_text.error().Text());
  logs::Debugf("华为待签名串：%v", text);

  const auto sign = params.find("sign");
  const std::string_view signature = sign == params.end() ? "" : std::string_view(sign->second);
  // The presence of signType picks the hash, not its value, so an empty one still means SHA-256.
  // The field is left out of the signed text; adding it to a SHA-1 notification only makes the
  // check fail.
  const base::Status verified = !signed_text ? base::Status(base::Fail(signed_text.error()))
                                : params.contains("signType")
                                    ? pkg::RsaVerySignWithSha256Base64(text, signature, pub_key)
                                    : pkg::RsaVerySignWithSha1Base64(text, signature, pub_key);

  VerifyResult result;
  result["content_type"] = kJsonContentType;
  if (!verified) {
    logs::Waring("huawei Sign err", params);
    result["response_text"] = R"({"result":1})";
    out = std::move(result);
    return base::Fail("sign err");
  }
  // Compared as text, so "00" is not paid. This path sets no response_text, unlike the other
  // failures.
  const auto status = params.find("result");
  if (status == params.end() || status->second != "0") {
    logs::Waring("无效的订单！", params);
    out = std::move(result);
    return base::Fail("无效的订单");
  }
  const auto value = [&params](const std::string& key) {
    auto it = params.find(key);
    return it == params.end() ? std::string() : it->second;
  };
  const std::string order_no = value("requestId");
  // Turns yuan into whole fen, "6.00" into 600. "1e9" and "-6" are refused even under a valid
  // signature.
  const auto fen = YuanToFen(value("amount"));
  if (!fen) {
    if (texts.amount_error_with_params) {
      logs::Error(fen.error(), params);
    } else {
      logs::Error(fen.error(), order_no);
    }
    result["response_text"] = R"({"result":1})";
    out = std::move(result);
    return std::unexpected(fen.error());
  }
  result["order_id"] = order_no;
  result["transaction_id"] = value("orderId");
  result["amount"] = std::to_string(*fen);
  result["response_text"] = R"({"result":0})";
  logs::Info(texts.paid, order_no);
  out = std::move(result);
  return {};
}

base::Status rsaPkcs8Verify(std::string_view data, std::string_view signature,
                            std::string_view public_key) {
  auto der = crypto::Base64Decode(public_key);
  // Carries a Base64 failure over into key, so that one branch below handles both a bad encoding
  // and a bad key.
  auto key = der ? crypto::RsaKey::FromPublicDer(*der)
                 : base::Result<crypto::RsaKey>(std::unexpected(der.error()));
  if (!key) {
    PrintLine(key.error().Text());
    return base::Fail(key.error());
  }
  auto sig = crypto::Base64Decode(signature);
  if (!sig) {
    PrintLine(sig.error().Text());
    return base::Fail(sig.error());
  }
  logs::Debugf("base decoder: %v, %v", signature, crypto::Hex(*sig));
  if (auto st = crypto::RsaVerify(*key, crypto::Hash::Sha256, data, *sig); !st) {
    PrintLine(st.error().Text());
    return st;
  }
  return {};
}

// The code is inserted without quotes, so it must be the text of a number: "604" gives
// {"status":604,"msg":"fail"}.
std::string huaweifxfail(std::string_view code) {
  return base::Sprint(R"({"status":)", code, R"(,"msg":"fail"})");
}

}  // namespace tillwork::payments::huawei
