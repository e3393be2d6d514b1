// The JD game platform's H5 payment: an order placed with the platform gives
// the address of its payment page; the platform calls back with signed headers
// and a JSON body; a query names the order only through the signed headers.
//
// Every request and callback carries the headers version, venderId, uuid,
// timestamp and author, where author is HMAC-SHA256 over venderId, uuid,
// timestamp and version. The timestamp is the platform's wall-clock time
// (China, UTC+8, no daylight saving), whatever the service's own zone.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include "configs/deploy.h"
#include "internal/payments/jd/jd.h"
#include "internal/payments/orderno.h"
#include "internal/payments/toolbox.h"
#include "internal/pkg/pkg.h"
#include "logs/logs.h"
#include "platform/base/format.h"
#include "platform/http/context.h"
#include "platform/httpclient/client.h"
#include "platform/json/json.h"
#include "utils/utils.h"

namespace tillwork::payments::jd {
namespace {

constexpr std::string_view kContentType = "application/json;charset=UTF-8";
constexpr std::string_view kCallbackContentType = "application/xml; charset=utf-8";
constexpr std::string_view kAnswerPaid = R"({"code":200})";
constexpr std::string_view kAnswerNotPaid = R"({"code":600})";
// The core's own failure answer: the platform sends the callback again.
constexpr std::string_view kAnswerRetry = "fail";
constexpr std::string_view kRetryContentType = "text/html; charset=utf-8";
constexpr std::chrono::seconds kConfirmTimeout{5};
constexpr std::chrono::hours kPlatformOffset{8};
constexpr std::string_view kQueryPath = "/h5game/query/";

struct JdOrderReq {
  std::string UserPin;
  int64_t Currency = 0;
  int64_t Amount = 0;  // fen
  int64_t Sku = 0;
  std::string Sname;
  std::string Extend;  // order number, "|", price in fen

  static constexpr auto Fields() {
    using base::Field;
    using R = JdOrderReq;
    return std::make_tuple(Field("UserPin", &R::UserPin, R"(json:"userPin")"),
                           Field("Currency", &R::Currency, R"(json:"currency")"),
                           Field("Amount", &R::Amount, R"(json:"amount")"),
                           Field("Sku", &R::Sku, R"(json:"sku")"),
                           Field("Sname", &R::Sname, R"(json:"sname")"),
                           Field("Extend", &R::Extend, R"(json:"extend")"));
  }
};

// The order answer, the callback body and the query answer.
struct JdRsp {
  int64_t Code = 0;  // 200: accepted
  std::string Msg;
  std::string Url;     // payment page
  int64_t Status = 0;  // 1: paid
  std::string Extend;

  static constexpr auto Fields() {
    using base::Field;
    using R = JdRsp;
    return std::make_tuple(
        Field("Code", &R::Code, R"(json:"code")"), Field("Msg", &R::Msg, R"(json:"msg")"),
        Field("Url", &R::Url, R"(json:"url")"), Field("Status", &R::Status, R"(json:"status")"),
        Field("Extend", &R::Extend, R"(json:"extend")"));
  }
};

// Decodes member by member, so that a member of the wrong kind leaves only its
// own field unset; the first such error is returned.
base::Status decodeRsp(std::string_view body, JdRsp& out) {
  auto doc = json::Value::Parse(body);
  if (!doc) return std::unexpected(doc.error());
  if (doc->kind() != json::Value::Kind::Object) return json::Decode(*doc, out);
  base::Status first;
  for (const auto& member : doc->Members()) {
    auto st = json::Decode(json::Value::Object({member}), out);
    if (!st && first) first = st;
  }
  return first;
}

// The order number and the price of an "extend" text; nothing without a "|".
std::optional<std::pair<std::string, std::string>> splitExtend(std::string_view extend) {
  const size_t bar = extend.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  const size_t next = extend.find('|', bar + 1);
  return std::pair{
      std::string(extend.substr(0, bar)),
      std::string(extend.substr(
          bar + 1, next == std::string_view::npos ? std::string_view::npos : next - bar - 1))};
}

constexpr std::chrono::seconds kDefaultWindow{600};

// "YYYYMMDDhhmmss" of the platform's wall clock at t.
std::string platformTime(base::TimePoint t) {
  using namespace std::chrono;
  const auto wall = floor<seconds>(t) + kPlatformOffset;
  const auto day = floor<days>(wall);
  const year_month_day ymd(day);
  const hh_mm_ss hms(wall - day);
  return base::Sprintf("%04d%02d%02d%02d%02d%02d", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                       hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// The instant of a "YYYYMMDDhhmmss" platform time; nothing when it names none.
std::optional<base::TimePoint> platformInstant(std::string_view ts) {
  using namespace std::chrono;
  if (ts.size() != 14 ||
      !std::all_of(ts.begin(), ts.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    return std::nullopt;
  }
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (ts[i] - '0');
    return v;
  };
  const year_month_day ymd{year(num(0, 4)), month(static_cast<unsigned>(num(4, 2))),
                           day(static_cast<unsigned>(num(6, 2)))};
  const int h = num(8, 2), m = num(10, 2), sec = num(12, 2);
  if (!ymd.ok() || h > 23 || m > 59 || sec > 59) return std::nullopt;
  return time_point_cast<base::TimePoint::duration>(sys_days(ymd) + hours(h) + minutes(m) +
                                                    seconds(sec) - kPlatformOffset);
}

bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

class JdPAY : public Payment {
 public:
  std::string Version;
  std::string VenderId;
  std::string TestUrl;
  std::string FormalUrl;
  std::string TestKey;    // secret
  std::string FormalKey;  // secret
  int64_t Sku = 0;

  static constexpr auto Fields() {
    using base::Field;
    using R = JdPAY;
    return std::make_tuple(Field("Version", &R::Version, R"(json:"version")"),
                           Field("VenderId", &R::VenderId, R"(json:"vender_id")"),
                           Field("TestUrl", &R::TestUrl, R"(json:"test_url")"),
                           Field("FormalUrl", &R::FormalUrl, R"(json:"formal_url")"),
                           Field("TestKey", &R::TestKey, R"(json:"test_key")"),
                           Field("FormalKey", &R::FormalKey, R"(json:"formal_key")"),
                           Field("Sku", &R::Sku, R"(json:"sku")"));
  }

  explicit JdPAY(const base::Clock& clock) : clock_(clock) {}

  base::Result<std::string> OrderNo() override { return BuildOrderNo(); }
  base::Result<QueryOutcome> Query(std::string_view order_no) override;
  base::Status Unify(const UnifiedOrder& order, UnifyOutcome& out) override;
  base::Status Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) override;

 private:
  std::string uuid(std::string_view order_no) const {
    return VenderId + "jdvk" + base::Sprintf("%028d", utils::Atoi64(order_no));
  }
  std::string timestamp() const { return platformTime(clock_.Now()); }
  // The key of this deployment: the test key on the service's test
  // deployment, the formal key elsewhere; callbacks and queries alike.
  const std::string& deploymentKey() const;
  // The six headers of an outbound call, names in canonical form.
  httpclient::Headers headers(const std::string& id, std::string_view key) const;
  // The platform's answer about an order; an error when there is none to read
  // (no answer in time, a server error, a body that is not JSON).
  base::Result<JdRsp> ask(std::string_view order_no,
                          std::optional<std::chrono::milliseconds> timeout) const;

  const base::Clock& clock_;
};

httpclient::Headers JdPAY::headers(const std::string& id, std::string_view key) const {
  const std::string ts = timestamp();
  const std::string author = pkg::HmacSha256(key, VenderId + id + ts + Version);
  httpclient::Headers h = {{"Content-Type", std::string(kContentType)},
                           {"Version", Version},
                           {"Author", author},
                           {"Venderid", VenderId},
                           {"Uuid", id},
                           {"Timestamp", ts}};
  // The signed values stay out of the log: they would verify as a callback.
  std::vector<std::string> names;
  for (const auto& [k, v] : h) names.push_back(k);
  logs::Debug("jd请求头部:", names);
  return h;
}

const std::string& JdPAY::deploymentKey() const {
  const auto deploy = configs::Deploy();
  const bool test = deploy->JdTestDeployment == "1" || deploy->JdTestDeployment == "true";
  return test ? TestKey : FormalKey;
}

base::Status JdPAY::Unify(const UnifiedOrder& order, UnifyOutcome& out) {
  out = UnifyOutcome{};
  const protocol::UnifiedOrder& rpc = order.Params;
  const bool test = rpc.isdebug() == 1;
  const std::string& url = test ? TestUrl : FormalUrl;
  const std::string& key = test ? TestKey : FormalKey;

  auto ext = [&](const std::string& name) {
    auto it = rpc.ext().find(name);
    return it == rpc.ext().end() ? std::string() : it->second;
  };
  JdOrderReq req;
  req.UserPin = ext("userPin");
  req.Currency = utils::Atoi64(ext("currency"));
  req.Amount = order.OrderPrice;
  req.Sku = Sku;
  req.Sname = rpc.goodsname();
  req.Extend = order.OrderNo + "|" + std::to_string(order.OrderPrice);
  const std::string body = pkg::Json.Marshal(req);
  logs::Debug("jd请求参数:", body);

  httpclient::Request call;
  call.method = "POST";
  call.url = url;
  call.body = body;
  call.headers = headers(uuid(order.OrderNo), key);
  httpclient::Client& client = ProviderClient();
  auto resp = client.Do(call);
  if (!resp) {
    logs::Error(order.OrderNo, "jd下单请求出错！", resp.error().Text());
    return std::unexpected(resp.error());
  }

  JdRsp rsp;
  auto decoded = decodeRsp(resp->body, rsp);
  logs::Debug("jd回调信息参数:", pkg::BodyForLog(resp->body));
  if (!decoded) {
    logs::Error(order.OrderNo, "jd下单出错！", decoded.error().Text());
    return decoded;
  }
  if (rsp.Code != 200) {
    logs::Error("jd下单失败:", base::Sprintf("%+v", rsp));
    out.Ext = UnifyExt{};
    return base::Fail(rsp.Msg);
  }
  out.Ext = UnifyExt{{"ext", rsp.Url}};
  return {};
}

base::Status JdPAY::Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) {
  out.reset();
  const http::Context& ctx = *order.Context;
  const std::string version = ctx.GetHeader("version");
  const std::string vender_id = ctx.GetHeader("venderId");
  const std::string id = ctx.GetHeader("uuid");
  const std::string author = ctx.GetHeader("author");
  const std::string ts = ctx.GetHeader("timestamp");

  // The deployment chooses the key, never the request's Host.
  if (!sameText(author, pkg::HmacSha256(deploymentKey(), vender_id + id + ts + version))) {
    logs::Error("签名错误");
    return base::Fail("无效的订单");
  }
  // A re-send keeps the time of the first notice: an old time is no reason to
  // refuse, since the platform's answer below decides. A time that names no
  // instant, or lies ahead of the window, is never the platform's.
  const auto signed_at = platformInstant(ts);
  auto window = TimestampWindow(configs::Deploy()->JdTimestampWindow);
  if (!signed_at || *signed_at > clock_.Now() + window.value_or(kDefaultWindow)) {
    logs::Error("jd callback refused: timestamp", ts);
    return base::Fail("无效的订单");
  }
  if (clock_.Now() > *signed_at + window.value_or(kDefaultWindow)) {
    logs::Info("jd callback signed at", ts, "taken on the platform's answer");
  }

  const std::string& body = ctx.Body();
  logs::Debug("jd回调参数:", pkg::BodyForLog(body));
  VerifyResult result;
  result["content_type"] = kCallbackContentType;
  auto notPaid = [&](std::string_view why) {
    result["response_text"] = kAnswerNotPaid;
    out = std::move(result);
    return base::Fail(std::string(why));
  };

  JdRsp rsp;
  if (auto st = decodeRsp(body, rsp); !st) logs::Error(st.error().Text());
  auto extend = splitExtend(rsp.Extend);
  if (rsp.Status != 1 || !extend) return notPaid("error");
  // The body is not signed: only an order that the signed uuid names is taken,
  // so the headers of one order's notice never pay another.
  if (id != uuid(extend->first)) {
    logs::Error("jd callback for an order its uuid does not name:", extend->first, id);
    return notPaid("无效的订单");
  }
  const auto fen = ParseFen(extend->second);
  if (!fen) {
    logs::Error("jd callback refused:", fen.error().Text());
    return notPaid("error");
  }
  // The signed headers are the same as those of our own order and query
  // requests, and the body is not signed: the platform itself must say that
  // this order was paid this amount.
  auto answer = ask(extend->first, kConfirmTimeout);
  if (!answer) {
    // Nothing known either way: the platform is asked to send again.
    logs::Error("jd callback not confirmed, the query failed:", extend->first,
                answer.error().Text());
    out = VerifyResult{{"content_type", std::string(kRetryContentType)},
                       {"response_text", std::string(kAnswerRetry)}};
    return base::Fail(ErrUnconfirmed());
  }
  const auto confirmed = splitExtend(answer->Extend);
  const auto confirmed_fen = confirmed ? ParseFen(confirmed->second) : base::Result<uint32_t>(0);
  if (answer->Code != 200 || !confirmed || confirmed->first != extend->first || !confirmed_fen ||
      *confirmed_fen != *fen) {
    logs::Error("jd callback not confirmed:", extend->first,
                base::Sprintf("code %d extend %q", answer->Code, answer->Extend));
    return notPaid("jd payment not confirmed");
  }
  result["order_id"] = extend->first;
  result["amount"] = std::to_string(*fen);
  result["transaction_id"] = id;
  result["response_text"] = kAnswerPaid;
  out = std::move(result);
  return {};
}

base::Result<JdRsp> JdPAY::ask(std::string_view order_no,
                               std::optional<std::chrono::milliseconds> timeout) const {
  httpclient::Request call;
  call.method = "GET";
  call.url = configs::Deploy()->JdQueryBase + std::string(kQueryPath);
  call.headers = headers(uuid(order_no), deploymentKey());
  call.timeout = timeout;
  httpclient::Client& client = ProviderClient();
  auto resp = client.Do(call);
  if (!resp) {
    logs::Error("主动请求jd失败", resp.error().Text());
    return std::unexpected(resp.error());
  }
  if (resp->status >= 500) return base::Fail(base::Sprintf("HTTP status %d", resp->status));
  JdRsp rsp;
  if (auto st = decodeRsp(resp->body, rsp); !st) return std::unexpected(st.error());
  return rsp;
}

base::Result<QueryOutcome> JdPAY::Query(std::string_view order_no) {
  auto rsp = ask(order_no, std::nullopt);
  if (!rsp) return QueryOutcome{};
  auto extend = splitExtend(rsp->Extend);
  // Only an answer about this very order counts: the uuid names every order
  // number that is not a decimal integer alike.
  if (rsp->Code != 200 || !extend || extend->first != order_no) return QueryOutcome{};
  return QueryOutcome{utils::Atoi64(extend->second), uuid(order_no)};
}

}  // namespace

base::Result<std::chrono::seconds> TimestampWindow(std::string_view text) {
  if (text.empty()) return kDefaultWindow;
  int64_t seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size() || seconds <= 0) {
    return base::Fail("deployment settings: jd_timestamp_window is not a positive whole number");
  }
  return std::chrono::seconds(seconds);
}

base::Status CheckTimestampWindow() {
  auto window = TimestampWindow(configs::Deploy()->JdTimestampWindow);
  if (!window) return std::unexpected(window.error());
  return {};
}

namespace detail {
PaymentPtr newJD(std::string_view settings, const base::Clock& clock) {
  auto c = std::make_shared<JdPAY>(clock);
  if (auto st = pkg::Json.Unmarshal(settings, *c); !st) {
    logs::Errorf("instance we chat error:%s", st.error().Text());
    return nullptr;
  }
  return c;
}
}  // namespace detail

PaymentPtr newJD(std::string_view settings) { return detail::newJD(settings, base::SystemClock()); }

}  // namespace tillwork::payments::jd
