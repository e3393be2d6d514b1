#pragma once

// What the Huawei channels share: the callback's form parameters, the sorted
// sign text, the check of a signed payment notification and the check of a
// signed purchase.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/payments/payment.h"
#include "platform/base/error.h"

namespace tillwork::payments::huawei {

using Params = std::map<std::string, std::string>;

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

// The fields of the request's POST form, empty when one comes twice; the query
// string is not read.
Params FormParams(const http::Context& ctx);

// key=value for every key of the list in its order but "sign" and "signType",
// joined by '&'; values raw, an empty one as "key=". The keys are distinct and
// ascending, so a value holding '&' is plain text; a key holding '&' or '='
// makes a callback's text ambiguous: an error, unless refuse_ambiguous is off
// (an order we sign).
[[nodiscard]] base::Result<std::string> GetSignDate(const Params& params,
                                                    const std::vector<std::string>& keys,
                                                    bool refuse_ambiguous = true);

// The log texts that tell the two notification channels apart.
struct NotifyTexts {
  std::string_view begin;         // "... verify begin"
  std::string_view paid;          // the success line, followed by the order number
  bool amount_error_with_params;  // a bad amount is logged with the whole map
};

// Checks a payment notification signed with Huawei's key (Base64 DER
// SubjectPublicKeyInfo) and fills out on every path.
[[nodiscard]] base::Status VerifyNotification(const http::Context& ctx, std::string_view pub_key,
                                              const NotifyTexts& texts,
                                              std::optional<VerifyResult>& out);

// Verifies an RSA PKCS#1 v1.5 signature over SHA-256 of data; the signature is
// Base64, the key Base64 DER SubjectPublicKeyInfo.
[[nodiscard]] base::Status rsaPkcs8Verify(std::string_view data, std::string_view signature,
                                          std::string_view public_key);

// The failure answer of in-app purchases: {"status":<code>,"msg":"fail"}.
std::string huaweifxfail(std::string_view code);

}  // namespace tillwork::payments::huawei
