/*
 * Turns a game client's report of an App Store purchase into the order id, transaction id and
 * amount to be paid. Verify drives it: gather reads the request, dao::GetOrder finds the order and
 * sendToAppstore posts the receipt; the bundle check, the choice of a purchase, the search for an
 * earlier use and the goods price follow in that order. The first failing step ends the run, with
 * or without an answer for the client in out. Endpoints and token keys come from the deploy
 * settings, the bundle id from the JSON given to newAppstore.
 */
#include "internal/payments/appstore/appstore.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <optional>
#include <set>

#include "configs/configs.h"
#include "configs/deploy.h"
#include "db/sb.h"
#include "internal/dao/dao.h"
#include "internal/payments/orderno.h"
#include "internal/payments/toolbox.h"
#include "internal/pkg/pkg.h"
#include "logs/logs.h"
#include "platform/base/format.h"
#include "platform/http/context.h"
#include "platform/httpclient/client.h"
#include "platform/json/json.h"
#include "platform/mysql/rows.h"
#include "utils/authcode.h"

namespace tillwork::payments::appstore {
namespace {

using base::Fail;
using base::Sprintf;

constexpr std::string_view kSendErr = "send to apple err！";
constexpr std::string_view kNoBundle = "appstore bundle_id is not set";

// The answer to the game client in the form the callback chose.
std::string Answer(bool new_form, int code, std::string_view msg) {
  // Marshal quotes and escapes msg, so the formats put no quotes around it: code 0 and success
  // give {"code":0,"info":"success"}.
  const std::string text = json::Marshal(std::string(msg));
  return new_form ? Sprintf(R"({"code":%d,"info":%s})", code, text)
                  : Sprintf(R"({"status":%d,"msg":%s})", code, text);
}

// Whether text reads as a query string: no ';' and no malformed escape.
bool wellFormedQuery(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ';') return false;
    if (text[i] == '%') {
      // An escape needs two hex digits after the '%'. In "a=%4" the '%' is at 2 and the size is 4,
      // so i + 2 is already past the end and the text is refused.
      if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
        return false;
      }
    }
  }
  return true;
}

// The brand key of the configured brand: the first for brand 1, the second for
// every other.
std::string brandKey(const configs::DeploySettings& deploy) {
  auto cfg = configs::Config.load();
  // A configuration that is not loaded yet also gets the second key.
  return cfg && cfg->Brand == 1 ? deploy.AppstoreBrandKey1 : deploy.AppstoreBrandKey2;
}

// Has the receipt verified at endpoint: up to three attempts against transport
// failures. Every failure writes its answer into result's "response_text".
base::Result<RspApple> sendToAppstore(const std::string& endpoint, const std::string& receipt,
                                      VerifyResult& result, bool new_form,
                                      const std::string& order_no) {
  auto answer = [&](int code, std::string_view msg) {
    result["response_text"] = Answer(new_form, code, msg);
  };
  // An unset address ends the call before a request is built, with the same 601 answer as an
  // unreachable service.
  if (endpoint.empty()) {
    logs::Error("appstore verification address is not set");
    answer(601, kSendErr);
    return Fail(std::string(kSendErr));
  }
  // The receipt is encoded as a JSON text, so what the client sent cannot add
  // members to the request.
  const std::string body = "{\"receipt-data\":" + json::Marshal(receipt) + "}";
  std::optional<httpclient::Response> reply;
  // Only a missing response is tried again. A response ends the loop whatever its HTTP status, and
  // its body decides what follows.
  for (int attempt = 0; attempt < 3 && !reply; ++attempt) {
    httpclient::Client& client = ProviderClient();
    auto r = client.Post(endpoint, "application/json", body);
    if (r) {
      reply = std::move(*r);
    } else {
      logs::Error("appstore verification request failed:", r.error().Text());
    }
  }
  if (!reply) {
    answer(601, kSendErr);
    return Fail(std::string(kSendErr));
  }
  logs::Info("receipt:", pkg::BodyForLog(reply->body));
  RspApple rsp;
  // An unreadable body is not fetched again. The client's text and the returned error differ here.
  if (auto st = json::Unmarshal(reply->body, rsp); !st) {
    answer(601, "request is err");
    return Fail("request is nil");
  }
  logs::Debugf("accept from appStore %v", rsp);
  // Code -600 tells the client that the receipt was refused, while the 601 answers above mean that
  // no readable reply came. The text ends with the endpoint that was asked.
  if (rsp.Status != 0) {
    logs::Error("订单ID:", order_no, " 验证失败苹果返回:", rsp);
    answer(-600, "支付凭证验证不通过！" + endpoint);
    return Fail("sign err");
  }
  return rsp;
}

// Keeps nothing between calls but its settings, so the outcome of a Verify depends on the request,
// the database and the configuration alone.
class AppStorePay : public Payment {
 public:
  explicit AppStorePay(AppStore settings) : settings_(std::move(settings)) {}

  base::Result<std::string> OrderNo() override { return BuildOrderNo(); }

  base::Result<QueryOutcome> Query(std::string_view) override { return Fail("Unrealized"); }

  std::string GetAppID() const { return ""; }

  base::Status Unify(const UnifiedOrder& order, UnifyOutcome& out) override {
    // Without the bundle no receipt could ever pay the order.
    if (settings_.BundleId.empty()) {
      // out stays untouched, so the caller gets the error without a callback address.
      logs::Error(kNoBundle, "app:", order.Params.appid(), "order:", order.OrderNo);
      return Fail(std::string(kNoBundle));
    }
    out.Ext = UnifyExt{{"callbackurl", CallbackAddress("appstore", order.Params.appid())}};
    return {};
  }

  base::Status Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) override;

 private:
  AppStore settings_;
};

// Gathers orderid, receipt and curReceipt; true when the answers take the new
// form (the order number came from the headers or the Data token).
bool gather(const http::Context& c, ReqPay& req) {
  // The headers come first, a token on the payback path then replaces the order number and
  // receipt, and the form is read when these gave no order number. A curReceipt header stays in
  // place beside a token that decodes.
  req.OrderNo = c.GetHeader("orderid");
  req.Receipt = c.GetHeader("receipt");
  req.CurReceipt = c.GetHeader("curReceipt");
  if (const std::string token = c.GetHeader("Data");
      c.Path().find("payback/appstore") != std::string::npos && !token.empty()) {
    auto deploy = configs::Deploy();
    std::map<std::string, std::string> params = {{"app_id", deploy->AppstoreTokenAppID}};
    if (auto st = AuchCodeParser(token, params, brandKey(*deploy)); !st) {
      logs::Error(st.error().Text());
    }
    // Reading a missing name from the map gives an empty text. A rejected token, which is only
    // logged, thus clears what the headers gave and lets the form be tried.
    req.OrderNo = params["orderid"];
    req.Receipt = params["receipt"];
  }
  // Settled before the form is read. An order number found further down gets the old answer form,
  // even when it comes from the headers.
  const bool new_form = !req.OrderNo.empty();
  if (req.OrderNo.empty()) {
    req.OrderNo = c.PostForm("orderid");
    req.Receipt = c.PostForm("receipt");
    req.CurReceipt = c.PostForm("curReceipt");
  }
  // The headers can still hold an order number here when a token without one has cleared it above.
  if (req.OrderNo.empty()) {
    req.OrderNo = c.GetHeader("orderid");
    req.Receipt = c.GetHeader("receipt");
    req.CurReceipt = c.GetHeader("curReceipt");
  }
  return new_form;
}

// Ends in one of three ways: success with a full result, an error with a result holding just
// response_text, or an error with out empty. Callers must look at both the status and out.
base::Status AppStorePay::Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) {
  logs::Debug("appStore verify begin");
  ReqPay req;
  // Without a context req stays empty, the old answer form applies and the order look-up gets an
  // empty number.
  const bool new_form = order.Context != nullptr && gather(*order.Context, req);
  logs::Debugf("appStore 请求参数 %v", req);

  VerifyResult result;
  // msg goes to the client and error to the caller, and they may disagree: a repeated transaction
  // answers code 0 but still returns an error.
  auto refuse = [&](int code, std::string_view msg, std::string error) {
    result["response_text"] = Answer(new_form, code, msg);
    out = result;
    return Fail(std::move(error));
  };

  // Read before the receipt is sent, since the order's IsDebug picks the endpoint and its MchID
  // the price list. An unknown order therefore costs no request.
  auto stored = dao::GetOrder(req.OrderNo);
  if (!stored) {
    logs::Error(req, stored.error().Text());
    return refuse(-600, "order not find", "order not find");
  }
  if (stored->OrderID.empty()) {
    logs::Error(req, "appStore order not find");
    return refuse(-600, "order not find", "order not find");
  }

  auto deploy = configs::Deploy();
  auto cfg = configs::Config.load();
  const bool sandbox = stored->IsDebug == 1 || (cfg && cfg->SandBox);
  const std::string endpoint = sandbox ? deploy->AppstoreSandboxURL : deploy->AppstoreVerifyURL;

  // A receipt of another app, even with a product id of ours, pays nothing.
  auto ours = [&](const RspApple& rsp) -> base::Status {
    // Tested apart from the comparison below so that the error names the missing setting and not a
    // mismatch.
    if (settings_.BundleId.empty()) {
      logs::Error(kNoBundle, "order:", req.OrderNo);
      return refuse(-600, "支付凭证验证不通过！", "appstore bundle_id not set");
    }
    // The bundle under whichever name the receipt's form gives it; a receipt
    // naming two bundles is no receipt of ours.
    const Receipt& r = rsp.Receipt;
    const bool named = !r.BundleId.empty() || !r.Bid.empty();
    // With com.game.demo configured, a receipt with that bid alone passes. One with that bundle_id
    // and a different bid fails, and so does one with neither name.
    if (!named || (!r.BundleId.empty() && r.BundleId != settings_.BundleId) ||
        (!r.Bid.empty() && r.Bid != settings_.BundleId)) {
      logs::Error("订单ID:", req.OrderNo, " receipt of bundle", r.BundleId, r.Bid);
      return refuse(-600, "支付凭证验证不通过！", "appstore bundle_id mismatch");
    }
    return {};
  };
  // Whether the transaction already paid another order; a failed read refuses.
  auto used = [&](const std::string& transaction) -> base::Result<bool> {
    // The order at hand is left out of the search, so reporting one purchase twice for the same
    // order is no repeat.
    auto paid = paidAnotherOrder(transaction, req.OrderNo);
    if (!paid) {
      logs::Error("appstore transaction check failed:", paid.error().Text());
      // refuse fills out as a side effect; its error alone is passed on, to fit the Result<bool>
      // returned here.
      return std::unexpected(
          refuse(601, "request is err", "appstore transaction check failed").error());
    }
    return *paid;
  };

  std::string product_id, transaction_id;
  {
    // curReceipt takes precedence and names its purchase directly, while a plain receipt lists
    // purchases of which detailReceipt picks the newest.
    const bool current = !req.CurReceipt.empty();
    auto rsp = sendToAppstore(endpoint, current ? req.CurReceipt : req.Receipt, result, new_form,
                              req.OrderNo);
    if (!rsp) {
      out = result;
      return Fail(rsp.error());
    }
    if (auto st = ours(*rsp); !st) return st;
    if (current) {
      product_id = rsp->Receipt.ProductId;
      transaction_id = rsp->Receipt.TransactionId;
    } else {
      std::tie(product_id, transaction_id) = detailReceipt(*rsp);
    }
    logs::Info("appstore receipt:", rsp->Receipt);
  }
  if (transaction_id.empty()) {
    out.reset();
    return Fail("transactionid is nil");
  }

  // A transaction that already paid an order pays no other. With a used
  // curReceipt the receipt's newest purchase may stand in for it.
  auto repeated = used(transaction_id);
  if (!repeated) return std::unexpected(repeated.error());
  if (*repeated) {
    // The fallback needs both receipts: without curReceipt the receipt was the one just examined,
    // and without receipt nothing is left to try.
    if (req.CurReceipt.empty() || req.Receipt.empty()) {
      return refuse(0, "success", "appstore transactionid repeat");
    }
    auto rsp = sendToAppstore(endpoint, req.Receipt, result, new_form, req.OrderNo);
    if (!rsp) {
      out = result;
      return Fail(rsp.error());
    }
    // The second receipt is a separate text from the client, so the bundle check of the first says
    // nothing about it.
    if (auto st = ours(*rsp); !st) return st;
    auto [product, transaction] = detailReceipt(*rsp);
    if (transaction.empty()) {
      out.reset();
      return Fail("transactionid is nil");
    }
    auto again = used(transaction);
    if (!again) return std::unexpected(again.error());
    if (*again) return refuse(0, "success", "appstore transactionid repeat");
    // Both must change together, or the new transaction would be priced as the used purchase.
    product_id = std::move(product);
    transaction_id = std::move(transaction);
  }

  auto goods = dao::GetAppstoreGoods(stored->MchID, product_id);
  if (!goods) {
    logs::Error(goods.error().Text());
    out.reset();
    return Fail(goods.error());
  }

  // These keys are written after the last check, so a refused result never carries an order id or
  // an amount.
  result["order_id"] = req.OrderNo;
  result["transaction_id"] = transaction_id;
  result["amount"] = std::to_string(goods->Price);
  result["response_text"] = Answer(new_form, 0, "success");
  logs::Debug("苹果支付验证成功！");
  out = std::move(result);
  return {};
}

}  // namespace

base::Status AuchCodeParser(std::string_view token, std::map<std::string, std::string>& params,
                            std::string_view brand_key) {
  if (token.empty()) return {};
  std::string text(token);
  // Undoes the header spelling before decoding: "a-b,c" becomes "a/b+c".
  std::replace(text.begin(), text.end(), '-', '/');
  std::replace(text.begin(), text.end(), ',', '+');
  logs::Debug("解密前：", text);

  const std::string app_id = configs::Deploy()->AppstoreTokenAppID;
  std::string decoded;
  if (app_id.empty() || brand_key.empty()) {
    // Without its settings the key would be guessable: no token is taken.
    logs::Error("appstore token settings are not set");
  } else {
    decoded = utils::Authcode(text, false, app_id + std::string(brand_key) + app_id);
  }
  logs::Debug("解密后：", decoded);
  // Catches the empty text left by missing settings as well as a text of a single pair such as
  // orderid=1.
  if (decoded.find('&') == std::string::npos) {
    logs::Error("参数解析失败!");
    return Fail("参数解析失败!");
  }
  if (!wellFormedQuery(decoded)) {
    logs::Error("参数解析转换失败");
    return Fail("参数解析转换失败!");
  }
  std::map<std::string, std::vector<std::string>> values;
  for (auto& [name, value] : http::ParseQuery(decoded)) values[name].push_back(value);
  logs::Info("解密后:", values);
  // Copied last, so a failed call leaves params as it was. The first of a repeated name wins, and
  // a name already in params is overwritten.
  for (const auto& [name, list] : values) params[name] = list.empty() ? "" : list.front();
  return {};
}

base::Result<bool> paidAnotherOrder(const std::string& transaction_id,
                                    const std::string& order_no) {
  // Orders are spread over monthly tables, so the schema is asked for them. The backslash makes
  // '_' a plain character, which LIKE would otherwise match with any one.
  auto tables = db::Select("table_name")
                    .From("information_schema.tables")
                    .Where("table_schema=DATABASE() and table_name like 'order\\_%'")
                    .QueryAllRow();
  if (!tables) return std::unexpected(tables.error());
  std::vector<std::string> months;
  while (tables->Next()) {
    std::string name;
    if (auto st = tables->Scan(name); !st) return std::unexpected(st.error());
    // Only order_ and four digits name a month's table.
    if (name.size() == 10 &&
        std::all_of(name.begin() + 6, name.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
      // order_2612 passes with 6 + 4 = 10 characters; order_26121 is too long.
      months.push_back(std::move(name));
    }
  }
  for (const std::string& table : months) {
    std::string found;
    auto st = db::Select("orderid")
                  .From(table)
                  .Where("platform_id=? and orderid<>?")
                  .Limit(1)
                  .QueryRow(transaction_id, order_no)
                  .Scan(found);
    if (st) return true;
    // No row is the normal case and moves on to the next table. Other errors end the search, so an
    // unreadable table is not taken for an unused transaction.
    if (!st.error().Is(mysql::ErrNoRows())) return std::unexpected(st.error());
  }
  return false;
}

std::pair<std::string, std::string> detailReceipt(const RspApple& rsp) {
  int64_t newest = 0;
  std::pair<std::string, std::string> found;
  for (const InApp& p : rsp.Receipt.InApps) {
    int64_t ms = 0;
    const std::string& t = p.PurchaseDateMs;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), ms);
    // from_chars stops at the first character that is no digit: "12abc" reads 12 but ends early
    // and so counts as 0. A number too large for 64 bits also becomes 0.
    if (ec != std::errc() || end != t.data() + t.size()) ms = 0;
    // The strict comparison starting from 0 keeps the first of equal times and never picks a time
    // of 0.
    if (ms > newest) {
      newest = ms;
      found = {p.ProductId, p.TransactionId};
    }
  }
  return found;
}

std::vector<std::string> WarnMissingBundleIds() {
  auto rows = db::Select("ap.appid,p.payment")
                  .From("apps_payment_relation as ap, payment as p")
                  .Where("ap.paymentid=p.id and p.pay_type=?")
                  .QueryAllRow(std::string("appstore"));
  if (!rows) {
    logs::Error("appstore bundle_id not checked:", rows.error().Text());
    return {};
  }
  std::set<std::string> apps;
  while (rows->Next()) {
    std::string app_id, settings;
    // One unreadable row gives up the whole check, so an empty list can also mean that nothing was
    // learned. The log tells the two apart.
    if (auto st = rows->Scan(app_id, settings); !st) {
      logs::Error("appstore bundle_id not checked:", st.error().Text());
      return {};
    }
    AppStore s;
    // A row that does not decode takes no orders either (no instance).
    if (!settings.empty() && !pkg::Json.Unmarshal(settings, s)) continue;
    if (s.BundleId.empty()) apps.insert(app_id);
  }
  for (const std::string& app : apps) {
    logs::Waringf("appstore orders of app %s are all refused: its channel has no bundle_id", app);
  }
  return {apps.begin(), apps.end()};
}

// Settings that do not decode give a null pointer. Empty settings give a working object whose
// Unify and Verify refuse for lack of a bundle id.
PaymentPtr newAppstore(std::string_view settings) {
  AppStore s;
  if (!settings.empty()) {
    if (auto st = pkg::Json.Unmarshal(settings, s); !st) {
      logs::Errorf("instance we chat error:%s", st.error().Text());
      return nullptr;
    }
  }
  return std::make_shared<AppStorePay>(std::move(s));
}

}  // namespace tillwork::payments::appstore
