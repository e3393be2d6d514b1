#include "internal/payments/huawei/huawei_common.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "internal/pkg/pkg.h"
#include "logs/logs.h"
#include "platform/base/format.h"
#include "platform/crypto/crypto.h"
#include "platform/http/context.h"

namespace tillwork::payments::huawei {
namespace {

void PrintLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

Params FormParams(const http::Context& ctx) {
  Params params;
  for (const auto& [key, value] : ctx.PostFormValues()) params.emplace(key, value);
  return params;
}

std::string GetSignDate(const Params& params, const std::vector<std::string>& keys) {
  std::string text;
  for (const std::string& key : keys) {
    if (key == "sign" || key == "signType") continue;
    auto it = params.find(key);
    text += key;
    text += '=';
    if (it != params.end()) text += it->second;
    text += '&';
  }
  if (!text.empty()) text.pop_back();
  return text;
}

base::Result<std::string> YuanToFen(std::string_view yuan) {
  double value = 0;
  const char* end = yuan.data() + yuan.size();
  auto [ptr, ec] = std::from_chars(yuan.data(), end, value);
  if (ec == std::errc::result_out_of_range) {
    return base::Fail(base::Sprintf("strconv.ParseFloat: parsing %q: value out of range", yuan));
  }
  if (yuan.empty() || ec != std::errc() || ptr != end) {
    return base::Fail(base::Sprintf("strconv.ParseFloat: parsing %q: invalid syntax", yuan));
  }
  const double fen = std::round(value * 100);
  // Only finite amounts that fit a whole number of fen are payments.
  if (!std::isfinite(fen) || std::fabs(fen) >= 9.2e18) {
    return base::Fail(base::Sprintf("amount %q out of range", yuan));
  }
  return std::to_string(static_cast<int64_t>(fen));
}

base::Status VerifyNotification(const http::Context& ctx, std::string_view pub_key,
                                const NotifyTexts& texts, std::optional<VerifyResult>& out) {
  logs::Debug(texts.begin);
  Params params = FormParams(ctx);
  std::vector<std::string> keys;
  keys.reserve(params.size());
  for (const auto& entry : params) keys.push_back(entry.first);  // already ascending
  logs::Debugf("华为回调参数 %v", params);
  const std::string text = GetSignDate(params, keys);
  logs::Debugf("华为待签名串：%v", text);

  const auto sign = params.find("sign");
  const std::string_view signature = sign == params.end() ? "" : std::string_view(sign->second);
  const base::Status verified = params.contains("signType")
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
  result["order_id"] = order_no;
  result["transaction_id"] = value("orderId");
  if (auto fen = YuanToFen(value("amount"))) {
    result["amount"] = *fen;
  } else {
    if (texts.amount_error_with_params) {
      logs::Error(fen.error(), params);
    } else {
      logs::Error(fen.error(), order_no);
    }
    result["amount"] = "0";
  }
  result["response_text"] = R"({"result":0})";
  logs::Info(texts.paid, order_no);
  out = std::move(result);
  return {};
}

base::Status rsaPkcs8Verify(std::string_view data, std::string_view signature,
                            std::string_view public_key) {
  auto der = crypto::Base64Decode(public_key);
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

std::string huaweifxfail(std::string_view code) {
  return base::Sprint(R"({"status":)", code, R"(,"msg":"fail"})");
}

}  // namespace tillwork::payments::huawei
