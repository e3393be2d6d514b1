/*
 * Small adapters give the Xiaomi channels one way to read a callback's query, compute a
 * hexadecimal HMAC-SHA1 and reach the toolbox's HTTP client.
 */
#include "internal/payments/xiaomi/xiaomi_common.h"

#include "internal/payments/toolbox.h"
#include "internal/pkg/pkg.h"
#include "platform/crypto/crypto.h"
#include "platform/http/context.h"

namespace tillwork::payments::xiaomi {

Params QueryParams(const http::Context& ctx) { return CallbackFields(ctx.QueryValues(), "xiaomi"); }

std::string HmacSha1Hex(std::string_view key, std::string_view text) {
  return crypto::Hex(pkg::HmacSha1(key, text));
}

httpclient::Client& Client() { return ProviderClient(); }

}  // namespace tillwork::payments::xiaomi
