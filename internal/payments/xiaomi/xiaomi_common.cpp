#include "internal/payments/xiaomi/xiaomi_common.h"

#include "internal/pkg/pkg.h"
#include "platform/crypto/crypto.h"
#include "platform/http/context.h"

namespace tillwork::payments::xiaomi {

Params QueryParams(const http::Context& ctx) {
  Params out;
  for (const auto& [k, v] : ctx.QueryValues()) out.emplace(k, v);
  return out;
}

std::string JoinSorted(const Params& params) {
  std::string text;
  for (const auto& [k, v] : params) {
    if (!text.empty()) text += '&';
    text += k + "=" + v;
  }
  return text;
}

std::string HmacSha1Hex(std::string_view key, std::string_view text) {
  return crypto::Hex(pkg::HmacSha1(key, text));
}

httpclient::Client& Client() {
  static httpclient::Client client;
  return client;
}

}  // namespace tillwork::payments::xiaomi
