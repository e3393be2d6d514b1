// The mobile-web channel: a unified order of trade type MWEB. Clients of type
// "h5" receive the deep link of the payment page, which the service opens
// itself with the configured Referer; other clients receive the page's address.

#include <algorithm>
#include <cctype>
#include <memory>

#include "internal/payments/orderno.h"
#include "internal/payments/toolbox.h"
#include "internal/payments/wechat/wechat.h"
#include "internal/payments/wechat/wechat_client.h"
#include "internal/pkg/pkg.h"
#include "logs/logs.h"
#include "platform/base/format.h"
#include "platform/http/context.h"
#include "platform/httpclient/client.h"
#include "tillkit/protocol/text.h"
#include "utils/utils.h"

namespace tillwork::payments::wechat {
namespace {

// The decoded reply to a unified order. The strings start empty and Unify accepts nothing but
// SUCCESS in the two codes, so a code that was never filled in counts as a failure.
struct WXUnifyOrderRespModel {
  std::string ReturnCode, ReturnMsg, AppID, MchID, NonceStr, Sign, ResultCode, ErrCode, ErrCodeDes,
      PrepayID, TradeType, MWebURL;

  // Ties each member to its XML element name. A new member needs an entry here too, or it has no
  // element to be read from.
  static constexpr auto Fields() {
    using base::Field;
    using R = WXUnifyOrderRespModel;
    return std::make_tuple(Field("ReturnCode", &R::ReturnCode, R"(xml:"return_code")"),
                           Field("ReturnMsg", &R::ReturnMsg, R"(xml:"return_msg")"),
                           Field("AppID", &R::AppID, R"(xml:"appid")"),
                           Field("MchID", &R::MchID, R"(xml:"mch_id")"),
                           Field("NonceStr", &R::NonceStr, R"(xml:"nonce_str")"),
                           Field("Sign", &R::Sign, R"(xml:"sign")"),
                           Field("ResultCode", &R::ResultCode, R"(xml:"result_code")"),
                           Field("ErrCode", &R::ErrCode, R"(xml:"err_code")"),
                           Field("ErrCodeDes", &R::ErrCodeDes, R"(xml:"err_code_des")"),
                           Field("PrepayID", &R::PrepayID, R"(xml:"prepay_id")"),
                           Field("TradeType", &R::TradeType, R"(xml:"trade_type")"),
                           Field("MWebURL", &R::MWebURL, R"(xml:"mweb_url")"));
  }
};

// The decoded payment notice. Verify takes the codes, the return message, the order and
// transaction numbers and the total from it, while the signature check works on the raw element
// list, so elements without a member here still reach that check.
struct WXPayNotifyReqModel {
  std::string ReturnCode;
  std::string ReturnMsg;
  std::string AppID;
  std::string MchID;
  std::string DeviceInfo;
  std::string NonceStr;
  std::string Sign;
  std::string ResultCode;
  std::string OpenID;
  std::string IsSubscribe;
  std::string TradeType;
  std::string BankType;
  // Amounts and counts are integers that start at 0, while identifiers and codes stay text.
  int64_t TotalFee = 0;
  int64_t SettlementTotalFee = 0;
  std::string FeeType;
  int64_t CashFee = 0;
  std::string CashFeeType;
  int64_t CouponFee = 0;
  int64_t CouponCount = 0;
  // Coupons arrive as numbered elements, not as a nested list, so slots 0 to 6 are spelled out:
  // coupon_type_0, coupon_id_0 and coupon_fee_0 fill the first slot.
  std::string CouponType0;
  std::string CouponID0;
  int64_t CouponFee0 = 0;
  std::string CouponType1;
  std::string CouponID1;
  int64_t CouponFee1 = 0;
  std::string CouponType2;
  std::string CouponID2;
  int64_t CouponFee2 = 0;
  std::string CouponType3;
  std::string CouponID3;
  int64_t CouponFee3 = 0;
  std::string CouponType4;
  std::string CouponID4;
  int64_t CouponFee4 = 0;
  std::string CouponType5;
  std::string CouponID5;
  int64_t CouponFee5 = 0;
  std::string CouponType6;
  std::string CouponID6;
  int64_t CouponFee6 = 0;
  std::string TransactionID;
  std::string OutTradeNo;
  std::string Attach;
  std::string TimeEnd;

  // The element names must match the notice exactly, including the underscore before a coupon's
  // number, as in coupon_fee_3 for CouponFee3.
  static constexpr auto Fields() {
    using base::Field;
    using R = WXPayNotifyReqModel;
    return std::make_tuple(
        Field("ReturnCode", &R::ReturnCode, R"(xml:"return_code")"),
        Field("ReturnMsg", &R::ReturnMsg, R"(xml:"return_msg")"),
        Field("AppID", &R::AppID, R"(xml:"appid")"), Field("MchID", &R::MchID, R"(xml:"mch_id")"),
        Field("DeviceInfo", &R::DeviceInfo, R"(xml:"device_info")"),
        Field("NonceStr", &R::NonceStr, R"(xml:"nonce_str")"),
        Field("Sign", &R::Sign, R"(xml:"sign")"),
        Field("ResultCode", &R::ResultCode, R"(xml:"result_code")"),
        Field("OpenID", &R::OpenID, R"(xml:"openid")"),
        Field("IsSubscribe", &R::IsSubscribe, R"(xml:"is_subscribe")"),
        Field("TradeType", &R::TradeType, R"(xml:"trade_type")"),
        Field("BankType", &R::BankType, R"(xml:"bank_type")"),
        Field("TotalFee", &R::TotalFee, R"(xml:"total_fee")"),
        Field("SettlementTotalFee", &R::SettlementTotalFee, R"(xml:"settlement_total_fee")"),
        Field("FeeType", &R::FeeType, R"(xml:"fee_type")"),
        Field("CashFee", &R::CashFee, R"(xml:"cash_fee")"),
        Field("CashFeeType", &R::CashFeeType, R"(xml:"cash_fee_type")"),
        Field("CouponFee", &R::CouponFee, R"(xml:"coupon_fee")"),
        Field("CouponCount", &R::CouponCount, R"(xml:"coupon_count")"),
        Field("CouponType0", &R::CouponType0, R"(xml:"coupon_type_0")"),
        Field("CouponID0", &R::CouponID0, R"(xml:"coupon_id_0")"),
        Field("CouponFee0", &R::CouponFee0, R"(xml:"coupon_fee_0")"),
        Field("CouponType1", &R::CouponType1, R"(xml:"coupon_type_1")"),
        Field("CouponID1", &R::CouponID1, R"(xml:"coupon_id_1")"),
        Field("CouponFee1", &R::CouponFee1, R"(xml:"coupon_fee_1")"),
        Field("CouponType2", &R::CouponType2, R"(xml:"coupon_type_2")"),
        Field("CouponID2", &R::CouponID2, R"(xml:"coupon_id_2")"),
        Field("CouponFee2", &R::CouponFee2, R"(xml:"coupon_fee_2")"),
        Field("CouponType3", &R::CouponType3, R"(xml:"coupon_type_3")"),
        Field("CouponID3", &R::CouponID3, R"(xml:"coupon_id_3")"),
        Field("CouponFee3", &R::CouponFee3, R"(xml:"coupon_fee_3")"),
        Field("CouponType4", &R::CouponType4, R"(xml:"coupon_type_4")"),
        Field("CouponID4", &R::CouponID4, R"(xml:"coupon_id_4")"),
        Field("CouponFee4", &R::CouponFee4, R"(xml:"coupon_fee_4")"),
        Field("CouponType5", &R::CouponType5, R"(xml:"coupon_type_5")"),
        Field("CouponID5", &R::CouponID5, R"(xml:"coupon_id_5")"),
        Field("CouponFee5", &R::CouponFee5, R"(xml:"coupon_fee_5")"),
        Field("CouponType6", &R::CouponType6, R"(xml:"coupon_type_6")"),
        Field("CouponID6", &R::CouponID6, R"(xml:"coupon_id_6")"),
        Field("CouponFee6", &R::CouponFee6, R"(xml:"coupon_fee_6")"),
        Field("TransactionID", &R::TransactionID, R"(xml:"transaction_id")"),
        Field("OutTradeNo", &R::OutTradeNo, R"(xml:"out_trade_no")"),
        Field("Attach", &R::Attach, R"(xml:"attach")"),
        Field("TimeEnd", &R::TimeEnd, R"(xml:"time_end")"));
  }
};

// The inner object of the scene_info parameter; makePayMaps fills it by position, so the order of
// the members matters.
struct h5Info {
  std::string Type, WapURL, WapName;
  static constexpr auto Fields() {
    using base::Field;
    return std::make_tuple(Field("Type", &h5Info::Type, R"(json:"type")"),
                           Field("WapURL", &h5Info::WapURL, R"(json:"wap_url")"),
                           Field("WapName", &h5Info::WapName, R"(json:"wap_name")"));
  }
};

// Wraps h5Info to give the nesting {"h5_info":{"type":"Wap","wap_url":"...","wap_name":"..."}},
// which is sent as one text value.
struct sceneInfo {
  h5Info H5Info;
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("H5Info", &sceneInfo::H5Info, R"(json:"h5_info")"));
  }
};

// Used to compare client types without regard to case, so "H5" and "h5" are the same. The unsigned
// char parameter keeps bytes above 127 within what tolower accepts.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The first group of the leftmost match of url="(.*?)"; where '.' is any
// character but a line feed. Linear in the page's length.
std::optional<std::string> matchPayURL(std::string_view page) {
  constexpr std::string_view kOpen = "url=\"";
  constexpr std::string_view kClose = "\";";
  // The nearest closing mark and line feed are remembered across openings and searched again only
  // once they lie behind the current start. That keeps the scan linear on a page with many
  // openings.
  size_t close = 0, feed = 0;
  bool close_known = false, feed_known = false;
  // Tries the openings from left to right. In url="a, a line feed, then url="b"; the first opening
  // fails at the line feed and the second gives b.
  for (size_t at = page.find(kOpen); at != std::string_view::npos; at = page.find(kOpen, at + 1)) {
    const size_t from = at + kOpen.size();
    if (!close_known || (close != std::string_view::npos && close < from)) {
      close = page.find(kClose, from);
      close_known = true;
    }
    // With no closing mark after this opening there is none after a later one either, so the
    // search can stop.
    if (close == std::string_view::npos) return std::nullopt;
    if (!feed_known || (feed != std::string_view::npos && feed < from)) {
      feed = page.find('\n', from);
      feed_known = true;
    }
    // A line feed ahead of the closing mark rules out this opening only; the loop goes on to the
    // next.
    if (feed == std::string_view::npos || close < feed) {
      return std::string(page.substr(from, close - from));
    }
  }
  return std::nullopt;
}

// Both the order request and the fetch of the payment page go through this one client.
httpclient::Client& h5Client() { return ProviderClient(); }

// One configured mobile-web channel. newWeChatH5 fills the settings from JSON; after that the
// methods here only read them. Unify opens an order at the merchant API, and Verify judges the
// notice that comes back later.
class WeChatH5 : public Payment {
 public:
  std::string AppID;
  std::string MchID;
  // Signs the orders in Unify and is handed to checkNotice in Verify, so one wrong key breaks both
  // directions.
  std::string Key;     // secret
  std::string Secret;  // secret; not used
  // Sent as the Referer header when the service itself opens the payment page for an h5 client.
  std::string Referer;

  static constexpr auto Fields() {
    using base::Field;
    using R = WeChatH5;
    return std::make_tuple(
        Field("AppID", &R::AppID, R"(json:"appid")"), Field("MchID", &R::MchID, R"(json:"mchid")"),
        Field("Key", &R::Key, R"(json:"key")"), Field("Secret", &R::Secret, R"(json:"secret")"),
        Field("Referer", &R::Referer, R"(json:"referer")"));
  }

  base::Result<std::string> OrderNo() override { return BuildOrderNo(); }
  // Order queries are not supported on this channel: the call fails at once without a request.
  base::Result<QueryOutcome> Query(std::string_view) override { return base::Fail("Unrealized"); }
  base::Status Unify(const UnifiedOrder& order, UnifyOutcome& out) override;
  base::Status Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) override;

 private:
  using params = std::map<std::string, std::string>;

  std::pair<params, std::vector<std::string>> makePayMaps(const UnifiedOrder& order) const;
  static std::string makeOrderXML(const params& p, const std::vector<std::string>& keys);
  static base::Result<std::string> httpRequest(const std::string& url, std::string_view body);
  base::Result<std::string> payURLGet(const std::string& url) const;
};

// Builds the unsigned order parameters and the list of their names in signing order. Unify adds
// the signature to both afterwards.
std::pair<WeChatH5::params, std::vector<std::string>> WeChatH5::makePayMaps(
    const UnifiedOrder& order) const {
  const protocol::UnifiedOrder& rpc = order.Params;
  wechatStdout(base::Sprintf("111111111 {%s %s %d} |||||| %s", protocol::String(rpc), order.OrderNo,
                             order.OrderPrice, rpc.appid()));
  const wechatConfig config = currentWechatConfig();
  const wechatDeploy deploy = currentWechatDeploy();
  params p;
  p["appid"] = AppID;
  p["mch_id"] = MchID;
  p["device_info"] = "WEB";
  p["nonce_str"] = pkg::GetUUID();
  p["body"] = rpc.goodsname();
  // This number returns as out_trade_no in the notice, where Verify hands it on as order_id.
  p["out_trade_no"] = rpc.tradeno();
  // The amount comes from the service's own order record, not from the RPC request. A price of 600
  // is sent as "600".
  p["total_fee"] = std::to_string(order.OrderPrice);
  // For h5 clients the service opens the payment page itself, so its configured address is given;
  // otherwise the payer's own address is used.
  p["spbill_create_ip"] = lower(rpc.clienttype()) == "h5" ? config.SpbillCreateIP : rpc.clientip();
  // The callback address carries the channel name and the app id, so a notice comes back to this
  // channel and app.
  p["notify_url"] = CallbackAddress("wechath5", rpc.appid());
  p["trade_type"] = "MWEB";
  p["scene_info"] = pkg::Json.Marshal(sceneInfo{{"Wap", deploy.SiteURL, deploy.SiteName}});
  logs::Debug("微信支付请求的参数：", p);
  std::vector<std::string> keys;
  // A std::map iterates in ascending byte order, so the names come out sorted (appid, body,
  // device_info and so on), as the signature needs.
  for (const auto& kv : p) keys.push_back(kv.first);
  return {std::move(p), std::move(keys)};
}

// Writes the elements in the order of keys, and only those listed. Escaping happens here, after
// signing, so the signature covers the raw values. A listed name without a value becomes an empty
// element.
std::string WeChatH5::makeOrderXML(const params& p, const std::vector<std::string>& keys) {
  std::string xml = "<xml>";
  for (const std::string& k : keys) {
    auto it = p.find(k);
    xml += "<" + k + ">" + xmlEscape(it == p.end() ? "" : it->second) + "</" + k + ">";
  }
  return xml + "</xml>";
}

// Posts the order and returns the reply's body. The status code is not passed on, so Unify judges
// the reply by its XML alone.
base::Result<std::string> WeChatH5::httpRequest(const std::string& url, std::string_view body) {
  httpclient::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Accept", "application/xml"}, {"Content-Type", "application/xml;charset=utf-8"}};
  req.body = std::string(body);
  auto resp = h5Client().Do(req);
  if (!resp) {
    logs::Error("post：", url + "  ", resp.error().Text());
    return std::unexpected(resp.error());
  }
  return std::move(resp->body);
}

// Fetches the payment page and extracts the deep link from its script. It fails when the address
// is empty, the request fails or the page holds no link.
base::Result<std::string> WeChatH5::payURLGet(const std::string& url) const {
  // A reply can say SUCCESS and still carry no mweb_url; this reports that clearly instead of
  // sending a request to nowhere.
  if (url.empty()) {
    base::Error err("empty payment page address");
    logs::Error("Get：", url + "  ", err.Text());
    return base::Fail(err);
  }
  auto resp = h5Client().Get(url, {{"Referer", Referer}});
  if (!resp) return std::unexpected(resp.error());
  if (auto link = matchPayURL(resp->body)) return *link;
  return base::Fail("match pay url failed");
}

// Signs and sends the order, checks the reply, then fills out according to the client type.
// Failures before the reply is accepted leave out untouched.
base::Status WeChatH5::Unify(const UnifiedOrder& order, UnifyOutcome& out) {
  auto [p, keys] = makePayMaps(order);
  std::string text;
  // Gives text such as appid=A&body=B& with a trailing ampersand, to which key= and the secret are
  // appended before hashing.
  for (const std::string& k : keys) text += k + "=" + p[k] + "&";
  // The signature is stored after the text is complete, so it does not become part of what is
  // signed.
  p["sign"] = pkg::GetMD5(text + "key=" + Key);
  // makeOrderXML writes only the listed names, so without this the order would go out unsigned. It
  // is appended last, after the sorted names.
  keys.push_back("sign");
  logs::Debug(p);
  const std::string xml = makeOrderXML(p, keys);
  logs::Debug(xml);

  auto reply = httpRequest(currentWechatDeploy().PayBase + "/pay/unifiedorder", xml);
  if (!reply) {
    logs::Errorf("下单请求失败, trade no: %s, order no:%s, %s", order.OrderNo,
                 order.Params.tradeno(), reply.error().Text());
    return base::Fail("下单请求失败:" + reply.error().Text());
  }
  WXUnifyOrderRespModel rsp;
  if (auto st = decodeXml(*reply, rsp); !st) {
    return base::Fail("微信支付统一下单不成功，原因:" + st.error().Text());
  }
  // Both codes must be SUCCESS: a reply with return_code SUCCESS but result_code FAIL has opened
  // no order.
  if (rsp.ReturnCode != "SUCCESS" || rsp.ResultCode != "SUCCESS") {
    return base::Fail("微信支付统一下单不成功，原因:" + providerText(rsp.ReturnCode, rsp.ReturnMsg,
                                                                     rsp.ResultCode, rsp.ErrCode,
                                                                     rsp.ErrCodeDes));
  }
  logs::Debug(rsp);

  UnifyExt ext = {{"callbackurl", rsp.MWebURL}};
  wechatStdout(base::Sprint(ext));
  // Other clients open the page themselves, so they get its address unchanged and the service does
  // not fetch it.
  if (lower(order.Params.clienttype()) != "h5") {
    out.Ext = std::move(ext);
    out.Ext2 = UnifyExt2{{"js_error_code", "document.getElementById(111).innerText"}};
    return {};
  }
  auto link = payURLGet(rsp.MWebURL);
  // Replaces the page address in either case. When no link was found the value becomes empty, so
  // the caller is not left with an address this client type does not expect.
  ext["callbackurl"] = link ? *link : "";
  // Set before the error return, so a failed link lookup still hands back Ext, with an empty
  // callbackurl.
  out.Ext = std::move(ext);
  if (!link) {
    logs::Error("微信下单错误", link.error().Text());
    return std::unexpected(link.error());
  }
  out.Ext2 = UnifyExt2{};
  return {};
}

// Judges a payment notice. An unreadable body gives an error and no result; a refused notice or a
// failed payment gives an error together with the answer to send; a paid one gives success with
// the order data. Callers must therefore look at out even when the status is an error.
base::Status WeChatH5::Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) {
  // Clears what the caller passed in, so an old result can't be mistaken for an answer to an
  // unreadable notice.
  out.reset();
  const std::string& body = order.Context->Body();
  WXPayNotifyReqModel req;
  // The body is parsed once, and the same elements feed both the decoding and the check, so the
  // values used later are the ones that were checked.
  auto elements = parseXmlElements(body);
  base::Status decoded =
      elements ? decodeXml(*elements, req) : base::Status(std::unexpected(elements.error()));
  if (!decoded) {
    logs::Error(pkg::BodyForLog(body), decoded.error().Text());
    return base::Fail("wechat notify convert error:" + decoded.error().Text());
  }
  VerifyResult result;
  // Set ahead of the check because the refusing and the accepting answer both need it.
  result["content_type"] = kXmlContentType;
  // Has to come before the codes and the amount are used, since until it passes the notice may not
  // come from the provider.
  if (auto st = checkNotice(*elements, AppID, MchID, Key); !st) {
    logs::Waring("wechath5 notice refused:", st.error().Text());
    result["response_text"] = kAnswerFail;
    out = std::move(result);
    return base::Fail("verify sign failed");
  }
  result["response_text"] = kAnswerSuccess;
  if (req.ReturnCode != "SUCCESS" || req.ResultCode != "SUCCESS") {
    // A genuine notice of a payment that did not go through: acknowledged, and
    // the order is left as it is.
    out = std::move(result);
    // The error codes are read from the element list because the notice struct has no members for
    // them.
    return base::Fail("payment failed: " + providerText(req.ReturnCode, req.ReturnMsg,
                                                        req.ResultCode,
                                                        elementText(*elements, "err_code"),
                                                        elementText(*elements, "err_code_des")));
  }
  // The order data is added on this path alone, so a refused or failed notice gives the caller no
  // order number or amount to act on.
  result["order_id"] = req.OutTradeNo;
  result["transaction_id"] = req.TransactionID;
  // The total goes from text to integer and back, so the caller gets plain decimal digits: 600 fen
  // becomes "600".
  result["amount"] = std::to_string(req.TotalFee);
  out = std::move(result);
  return {};
}

}  // namespace

// Creates the channel from its JSON settings. It returns null for settings that can't be decoded
// or when the key check fails, so callers must test the pointer.
PaymentPtr newWeChatH5(std::string_view settings) {
  auto c = std::make_shared<WeChatH5>();
  if (auto st = pkg::Json.Unmarshal(settings, *c); !st) {
    logs::Errorf("instance we chat error:%s", st.error().Text());
    return nullptr;
  }
  // Orders can't be signed nor notices checked without the key, so no channel is created then.
  if (!KeysPresent({{"key", c->Key}})) return nullptr;
  return c;
}

}  // namespace tillwork::payments::wechat
