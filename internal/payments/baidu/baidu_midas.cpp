// The Midas channel: Midas reports a delivery in the callback's query string,
// signed with HMAC-SHA1 over the method, the path and the sorted parameters.

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <vector>

#include "configs/deploy.h"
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

// The lower-case hexadecimal digits of the text's bytes.
std::string StringToASCII(std::string_view text) { return crypto::Hex(text); }

// The value encoding of the signature for the bytes after pos (all for -1):
// digits, ASCII letters and !*() stay, every other byte becomes %XX.
std::string convert(int64_t pos, std::string_view text) {
  // -1 starts at byte 0 and 0 starts at byte 1; a start at or past the end gives an empty string.
  const size_t from = pos < 0 ? 0 : static_cast<size_t>(pos) + 1;
  if (from >= text.size()) return {};
  std::string out;
  for (char ch : text.substr(from)) {
    // Works byte by byte, so a multi-byte character becomes several escapes. The marks - _ . ~ are
    // escaped as well: "a-b" gives "a%2Db".
    const auto b = static_cast<unsigned char>(ch);
    const bool keep = (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
                      b == '!' || b == '*' || b == '(' || b == ')';
    if (keep) {
      out += ch;
    } else {
      std::string hex = StringToASCII(std::string_view(&ch, 1));
      std::transform(hex.begin(), hex.end(), hex.begin(), ::toupper);
      out += '%' + hex;
    }
  }
  return out;
}

// The message goes in without JSON escaping, so it must hold no quotes, backslashes or control
// characters.
std::string midasSuccess(std::string_view message) {
  return "{\"ret\":0,\"msg\":\"" + std::string(message) + "\"}";
}
std::string midasFail(std::string_view message) {
  return "{\"ret\":621,\"msg\":\"" + std::string(message) + "\"}";
}

// Keeps empty parts and so returns at least one: empty text gives one empty part, and "a|" split
// at the bar gives "a" and "". The loop runs one step past the last character to close the final
// part.
std::vector<std::string> Split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == sep) {
      parts.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// replaced again. from must not be empty, since an empty pattern matches everywhere.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Unit price in tenths of a yuan times quantity, in fen; 0 when either is not
// plain digits or the product exceeds a price.
uint64_t ItemFen(std::string_view tenths, std::string_view quantity) {
  const auto price = ParseFen(tenths);
  const auto count = ParseFen(quantity);
  if (!price || !count) return 0;
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  // The limit is divided, which needs the test for a zero quantity first. For quantity 1 the
  // highest price is 429496729, giving 4294967290 fen; price 60 and quantity 2 give 1200.
  if (*count != 0 && *price > kMax / 10 / *count) return 0;
  return uint64_t{*price} * *count * 10;
}

class MidasPay : public Payment {
 public:
  std::string AppId;      // not used
  std::string AppKey;     // the signature key, used as AppKey + "&"
  std::string SecretKey;  // not used

  static constexpr auto Fields() {
    using base::Field;
    using R = MidasPay;
    return std::make_tuple(Field("AppId", &R::AppId, R"(json:"appid")"),
                           Field("AppKey", &R::AppKey, R"(json:"appkey")"),
                           Field("SecretKey", &R::SecretKey, R"(json:"secretkey")"));
  }

  base::Result<std::string> OrderNo() override { return BuildOrderNo(); }
  base::Result<QueryOutcome> Query(std::string_view) override { return base::Fail("Unrealized"); }
  base::Status Unify(const UnifiedOrder&, UnifyOutcome&) override { return {}; }
  // Midas prices items in tenths of a yuan: any other price could never be paid.
  base::Status Carries(uint32_t price) const override {
    return FitsUnit(price, 10, "tenths of a yuan");
  }
  base::Status Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) override;
};

// Rebuilds the signature from the request as received and reads the order fields only once it
// matches. Each return sets out, so a refusal carries an answer too.
base::Status MidasPay::Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) {
  const http::Context& ctx = *order.Context;
  logs::Debug("midas verify begin");
  std::map<std::string, std::string> params = CallbackFields(ctx.QueryValues(), "midas");
  logs::Debugf("米大师回调参数:%v", params);

  // std::map keeps the keys in bytewise ascending order.
  std::string text;
  for (const auto& [k, v] : params) {
    // The signature cannot cover itself. Each other pair adds at least "=", so text stays empty
    // just when nothing but sig was sent.
    if (k == "sig") continue;
    if (!text.empty()) text += '&';
    text += k + "=" + convert(-1, v);
  }
  logs::Debug(text);

  std::string path = ctx.Path();
  // A local copy, so both tests below see one value even if the deploy settings are replaced
  // meanwhile.
  const std::string public_host = configs::Deploy()->MidasPublicHost;
  if (!public_host.empty() && ctx.Host() == public_host) {
    // The closing slash of the pattern leaves a path that already says ysdk1 unchanged.
    ReplaceAll(path, "/callback/ysdk/", "/callback/ysdk1/");
  }
  // The values are escaped a second time here: a blank is %20 in text and %2520 in source.
  const std::string source =
      ctx.Method() + "&" + utils::UrlEncode(path) + "&" + utils::UrlEncode(text);
  const std::string local_sig = crypto::Base64Encode(pkg::HmacSha1(AppKey + "&", source));

  auto value = [&params](const char* key) {
    auto it = params.find(key);
    return it == params.end() ? std::string() : it->second;
  };
  VerifyResult result{{"content_type", std::string(kJson)}};
  // Moves result into out, so it may be called once and the caller must return straight away.
  auto refuse = [&](std::string body, std::string_view error) {
    result["response_text"] = std::move(body);
    out = std::move(result);
    return base::Fail(std::string(error));
  };
  if (text.empty() || !CheckSign("midas", local_sig, value("sig"))) {
    logs::Info("ysdk验签失败:", params);
    return refuse(midasFail("sign err"), "sign err");
  }
  if (value("amt").empty()) {
    logs::Error("amt is empty!", params);
    return refuse("amt is empty", "amt is empty");
  }
  const std::string appmeta = value("appmeta");
  if (appmeta.empty()) {
    logs::Error("appmeta is empty", params);
    return refuse("appmeta is empty", "appmeta is empty");
  }
  const auto meta = Split(appmeta, '|');
  if (meta.size() < 2) {
    logs::Waringf("appmeta is err,appmeta：%v", params);
    return refuse(midasFail("fail"), "appmeta is err");
  }
  result["order_id"] = meta[0];
  result["transaction_id"] = value("billno");
  // A payitem of x*60*1 gives 600 fen. With fewer than three parts the result has no amount key,
  // while an unreadable price or quantity gives "0"; verification succeeds in both cases.
  if (const auto item = Split(value("payitem"), '*'); item.size() >= 3) {
    result["amount"] = std::to_string(ItemFen(item[1], item[2]));
  }
  result["response_text"] = midasSuccess("ok");
  logs::Debug("米大师验证成功！", meta[0]);
  out = std::move(result);
  return {};
}

}  // namespace

PaymentPtr newMidas(std::string_view settings) {
  auto c = std::make_shared<MidasPay>();
  if (auto st = pkg::Json.Unmarshal(settings, *c); !st) {
    logs::Errorf("instance we chat error:%s", st.error().Text());
    return nullptr;
  }
  // appkey is the one required setting, as Verify signs with no other.
  if (!KeysPresent({{"appkey", c->AppKey}})) return nullptr;
  return c;
}

}  // namespace tillwork::payments::baidu
