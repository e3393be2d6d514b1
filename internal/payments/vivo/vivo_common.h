#pragma once

// What the Vivo channels share: the MD5 signature, the order time, the amounts
// in the forms Vivo takes them, the callback address and form, and the HTTP
// client of their outgoing calls.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/payments/payment.h"
#include "platform/base/clock.h"
#include "platform/httpclient/client.h"

namespace tillwork::http {
class Context;
}

namespace tillwork::payments::vivo {

using Params = std::map<std::string, std::string>;
// Parameters in the order they are signed and sent.
using Fields = std::vector<std::pair<std::string, std::string>>;

// name=value& for each field in the given order, empty values kept. The key's
// digest is not part of it; the order's texts are signed as they are.
[[nodiscard]] base::Result<std::string> SignText(const Fields& fields);
// The callback's text: the map's ascending order, leaving out empty values; a
// field holding "&" (or a name holding "=") makes it ambiguous: an error.
[[nodiscard]] base::Result<std::string> SignText(const Params& params);
// Lower-case hexadecimal MD5 of the sign text followed by the key's digest.
std::string Sign(std::string_view sign_text, std::string_view key);

// Takes "signature" out of a callback's parameters, drops "signMethod", and
// tells whether the signature of what remains under key matches it exactly.
bool CheckSignature(Params& params, std::string_view key);

// Local time as yyyyMMddHHmmss.
std::string GetCurYMDSMS();
std::string GetCurYMDSMS(base::TimePoint t);

// Order amounts from a price in fen, as 32-bit floats in their shortest form.
std::string Fen(uint32_t fen);             // fen
std::string YuanByQuotient(uint32_t fen);  // fen / 100f

// NotifyDomain + "/callback/" + word + "/" + app id.
std::string CallbackAddress(std::string_view word, std::string_view app_id);

// The POST form's fields; empty when a field comes twice.
Params FormParams(const http::Context& ctx);

// Unify's POST of the fields as a form in ascending key order to path under
// the Vivo base address, and Vivo's answer as a map; an answer that is no JSON
// object is logged with decode_failed and counts as empty. Only transport
// failures are errors; they are logged with transport_failed.
[[nodiscard]] base::Result<Params> PostOrder(std::string_view path, const Params& fields,
                                             std::string_view order_no,
                                             std::string_view transport_failed,
                                             std::string_view decode_failed);

// The callback check of the trade API's channels (key: the app key).
[[nodiscard]] base::Status VerifyTrade(const http::Context& ctx, std::string_view key,
                                       std::optional<VerifyResult>& out);

// The provider client of the toolbox.
httpclient::Client& Client();

}  // namespace tillwork::payments::vivo
