/*
 * Builds and checks the MD5 signatures of Vivo requests and callbacks, and carries the HTTP
 * exchange around them. A sign text ends in "&" and Sign appends the key's digest to it, so both
 * directions share one formula. For a callback, VerifyTrade reads the form, has CheckSignature
 * strip and compare the signature, and only then looks at the status and the amount. PostOrder is
 * the outgoing side and sends fields as it gets them, so signing comes before it.
 */
#include "internal/payments/vivo/vivo_common.h"

#include "configs/configs.h"
#include "configs/deploy.h"
#include "internal/payments/toolbox.h"
#include "internal/pkg/pkg.h"
#include "logs/logs.h"
#include "platform/base/format.h"
#include "platform/http/context.h"
#include "utils/utils.h"

namespace tillwork::payments::vivo {

namespace {

base::Result<std::string> WithTrailingAmpersand(base::Result<std::string> text) {
  // The joined text has "&" only between pairs: "a=1&b=2" becomes "a=1&b=2&". An error passes
  // through unchanged, and an empty text stays empty.
  if (text && !text->empty()) *text += '&';
  return text;
}

}  // namespace

base::Result<std::string> SignText(const Fields& fields) {
  return WithTrailingAmpersand(
      payments::SignText(fields, {.sorted = false, .keep_empty = true, .refuse_ambiguous = false}));
}

base::Result<std::string> SignText(const Params& params) {
  return WithTrailingAmpersand(payments::SignText(SignFields(params.begin(), params.end())));
}

std::string Sign(std::string_view sign_text, std::string_view key) {
  std::string text(sign_text);
  // The key enters as its own lower-case digest, so the result is MD5(text + MD5(key)).
  text += pkg::GetMD5ToLow(key);
  return pkg::GetMD5ToLow(text);
}

bool CheckSignature(Params& params, std::string_view key) {
  std::string received;
  if (auto it = params.find("signature"); it != params.end()) {
    // The value is moved out before the erase, which destroys the map's entry. The signature must
    // be gone before SignText runs, or it would be signed as a field.
    received = std::move(it->second);
    params.erase(it);
  }
  params.erase("signMethod");
  auto text = SignText(params);
  if (!text) {
    logs::Waring("vivo callback refused:", text.error().Text());
    return false;
  }
  return static_cast<bool>(CheckSign("vivo", Sign(*text, key), received));
}

std::string GetCurYMDSMS() { return GetCurYMDSMS(base::SystemClock().Now()); }

std::string GetCurYMDSMS(base::TimePoint t) {
  const std::tm tm = base::ToLocal(t).tm;
  // tm_year counts from 1900 and tm_mon from 0; zero padding keeps the text at 14 digits: 5 March
  // 2026, 09:07:03 gives 20260305090703.
  return base::Sprintf("%d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string Fen(uint32_t fen) { return base::ToText(static_cast<float>(fen)); }

std::string YuanByQuotient(uint32_t fen) {
  // Dividing by a float keeps the fraction: 648 fen gives 6.48, where integer division would give
  // 6.
  const float amount = static_cast<float>(fen) / 100.0f;
  return base::ToText(amount);
}

std::string CallbackAddress(std::string_view word, std::string_view app_id) {
  return payments::CallbackAddress(word, app_id);
}

Params FormParams(const http::Context& ctx) {
  auto params = SingleValues(ctx.PostFormValues());
  if (!params) {
    logs::Waring("vivo callback refused:", params.error().Text());
    return {};
  }
  return std::move(*params);
}

base::Result<Params> PostOrder(std::string_view path, const Params& fields,
                               std::string_view order_no, std::string_view transport_failed,
                               std::string_view decode_failed) {
  const std::vector<std::pair<std::string, std::string>> form(fields.begin(), fields.end());
  auto rsp = Client().PostForm(configs::Deploy()->VivoPayBase + std::string(path), form);
  if (!rsp) {
    logs::Error(order_no, transport_failed, rsp.error());
    return std::unexpected(rsp.error());
  }
  auto answer = pkg::ParserByteToMapString(rsp->body);
  if (!answer) {
    logs::Error(order_no, decode_failed, answer.error());
    // The request did reach Vivo, so the caller gets a success with no fields and must check for
    // the ones it needs.
    return Params{};
  }
  return std::move(*answer);
}

base::Status VerifyTrade(const http::Context& ctx, std::string_view key,
                         std::optional<VerifyResult>& out) {
  logs::Debug("begin");
  Params params = FormParams(ctx);
  logs::Debugf("接收到的参数为：%v", params);
  // CheckSignature removes fields from params; this copy keeps the whole form for the log lines
  // below.
  const Params form = params;
  VerifyResult result;
  if (!CheckSignature(params, key)) {
    result["response_text"] = "fail";
    out = std::move(result);
    logs::Waring("新VIVO回调验证签名失败！", form);
    return base::Fail("sign err");
  }
  if (payments::Get(params, "respCode") != "200" ||
      payments::Get(params, "tradeStatus") != "0000") {
    result["response_text"] = "fail";
    out = std::move(result);
    logs::Waring(" 新VIVO回调验证失败！", form);
    return base::Fail("pay status fail");
  }
  // The amount must parse as whole fen: "600" passes, "6.00" is an error and no order is named.
  auto fen = ParseFen(payments::Get(params, "orderAmount"));
  if (!fen) {
    result["response_text"] = "fail";
    out = std::move(result);
    logs::Waring(" 新VIVO回调金额无效！", fen.error().Text());
    return std::unexpected(fen.error());
  }
  result["order_id"] = payments::Get(params, "cpOrderNumber");
  result["transaction_id"] = payments::Get(params, "orderNumber");
  result["amount"] = std::to_string(*fen);
  result["response_text"] = "success";
  logs::Debug("新VIVO回调验证成功！", result["order_id"]);
  // Moved last, because the log line above still reads result.
  out = std::move(result);
  return {};
}

httpclient::Client& Client() { return ProviderClient(); }

}  // namespace tillwork::payments::vivo
