#include "internal/payments/wechat/wechat_client.h"

#include <cctype>
#include <chrono>
#include <cstdio>

#include "configs/configs.h"
#include "configs/deploy.h"
#include "internal/payments/orderno.h"
#include "internal/payments/toolbox.h"
#include "internal/pkg/pkg.h"
#include "logs/logs.h"
#include "platform/base/format.h"
#include "platform/http/context.h"
#include "utils/post.h"
#include "utils/utils.h"

namespace tillwork::payments::wechat {
namespace {

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Length of the valid UTF-8 sequence at s[i] that XML 1.0 allows, else 0.
size_t xmlCharLen(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return (b >= 0x20 || b == '\t' || b == '\n' || b == '\r') ? 1 : 0;
  // The lead byte gives the length. Continuation bytes (0x80 to 0xbf) cannot start a character,
  // and 0xc0 and 0xc1 could only start overlong forms, so they give 0.
  size_t n = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc2 ? 2 : 0;
  if (n == 0 || b > 0xf4 || i + n > s.size()) return 0;
  // The mask keeps the lead byte's payload bits. For e4 b8 ad, n is 3 and the mask 0x0f, so cp
  // goes 0x4, 0x138, 0x4e2d.
  uint32_t cp = b & (0x7f >> n);
  for (size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3f);
  }
  // Smallest code point for each length, indexed by n. It refuses overlong forms: e0 80 80 decodes
  // to 0, below 0x800.
  const uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < min[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  if (cp == 0xfffe || cp == 0xffff) return 0;
  return n;
}

std::map<std::string, std::string> textMap(const std::map<std::string, utils::AnyValue>& m) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : m) out.emplace(k, v.String());
  return out;
}

}  // namespace

wechatConfig currentWechatConfig() {
  wechatConfig c;
  // One load serves both fields, so they come from the same record even if another is set
  // meanwhile.
  if (auto record = configs::Config.load(); record && record->Pay) {
    c.NotifyDomain = record->Pay->NotifyDomain;
    c.SpbillCreateIP = record->Pay->SpbillCreateIP;
  }
  return c;
}

wechatDeploy currentWechatDeploy() {
  auto d = configs::Deploy();
  // Filled by position: the order must match the fields of wechatDeploy, and since all three are
  // strings a swap would still compile.
  return {d->WechatPayBase, d->WechatH5SiteURL, d->WechatH5SiteName};
}

void wechatStdout(std::string_view line) { logs::Print(line); }

base::Result<xmlElements> parseXmlElements(std::string_view body) {
  auto root = ReadXml(body);
  if (!root) return std::unexpected(root.error());
  xmlElements out;
  // Repeated names are kept, which lets checkNotice see and refuse them.
  for (XmlNode& e : root->children) out.emplace_back(std::move(e.name), std::move(e.text));
  return out;
}

std::string elementText(const xmlElements& elements, std::string_view name) {
  for (const auto& [k, v] : elements) {
    if (k == name) return v;
  }
  return {};
}

base::Status checkNotice(const xmlElements& elements, std::string_view app_id,
                         std::string_view mch_id, std::string_view key) {
  // Must come first: elementText and decodeXml take the first element of a name, so with a
  // repeated one the value read and the values signed could differ.
  if (auto single = UniqueNames(elements); !single) return single;
  SignFields check;
  // The signed text is built from the elements as received, not from the decoded record, so an
  // element that WxPubNotifyDataReq does not name still counts.
  for (const auto& [name, text] : elements) {
    if (name != "sign" && !text.empty()) check.emplace_back(name, text);
  }
  logs::Debug("signParm", check);
  auto text = SignText(check);
  if (!text) return std::unexpected(text.error());
  if (auto st = CheckSign("wechat", pkg::GetMD5(*text + "&key=" + std::string(key)),
                          elementText(elements, "sign"));
      !st) {
    return st;
  }
  // Signed by this merchant key, but for another app or merchant.
  if (elementText(elements, "appid") != app_id || elementText(elements, "mch_id") != mch_id) {
    return base::Fail(base::Sprintf("notice for appid %q mch_id %q", elementText(elements, "appid"),
                                    elementText(elements, "mch_id")));
  }
  return {};
}

// The reason a reply or notification gives for not succeeding.
std::string providerText(std::string_view return_code, std::string_view return_msg,
                         std::string_view result_code, std::string_view err_code,
                         std::string_view err_code_des) {
  // The result fields are consulted only once return_code is SUCCESS. A FAIL without a message
  // gives return_code "FAIL" as the reason.
  if (return_code != "SUCCESS") {
    if (!return_msg.empty()) return std::string(return_msg);
    return base::Sprintf("return_code %q", return_code);
  }
  if (!err_code_des.empty()) return std::string(err_code_des);
  if (!err_code.empty()) return std::string(err_code);
  return base::Sprintf("result_code %q", result_code);
}

base::Result<int64_t> parseXmlInt(std::string_view name, std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  if (text.empty()) return 0;
  const std::string bad = base::Sprintf("element %s: %q is not a decimal integer", name, text);
  size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
  if (i == text.size()) return base::Fail(bad);
  const bool negative = text[0] == '-';
  uint64_t v = 0;
  // A negative number may reach 2^63 in magnitude, a positive one only 2^63 - 1.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return base::Fail(bad);
    const auto d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so v never passes the limit. For positive numbers,
    // 922337203685477580 may be followed by 7 but not by 8.
    if (v > (limit - d) / 10) return base::Fail(bad);
    v = v * 10 + d;
  }
  // Negated while unsigned, because the magnitude 2^63 has no positive int64_t form; it converts
  // to the smallest int64_t.
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

std::string xmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t n = xmlCharLen(text, i);
    if (n == 0) {
      // Only one byte is skipped, so each bad byte gives its own replacement and reading resumes
      // at the next byte that starts a valid character.
      out += "\xef\xbf\xbd";  // U+FFFD for what XML cannot carry
      ++i;
      continue;
    }
    switch (text[i]) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        // Written as a reference because an XML parser turns a raw carriage return into a line
        // feed, and the text would no longer match what was signed.
        out += "&#xD;";
        break;
      default:
        out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string WxPub::Sign(const std::map<std::string, std::string>& params, std::string_view key) {
  // The result is used unchecked, which relies on SignText not failing when refuse_ambiguous is
  // off.
  const std::string text =
      *SignText(SignFields(params.begin(), params.end()), {.refuse_ambiguous = false});
  // Logged before the key is appended, which keeps the key out of the output.
  wechatStdout("wx_pub strToSign : " + text);
  return pkg::GetMD5(text + "&key=" + std::string(key));
}

base::Status WxPub::Pay(const EntityWeixinPub& entity) {
  if (entity.AppId.empty()) return base::Fail("app not found");

  std::map<std::string, std::string> p;
  p["appid"] = entity.AppId;
  p["mch_id"] = entity.MchId;
  p["nonce_str"] =
      utils::Md5Sum(std::to_string(nowNanos()) + std::to_string(utils::Rand64(10000000000)));
  p["body"] = Body;
  p["out_trade_no"] = OutTradeNo;
  if (Type == "pub") {
    p["openid"] = OpenId;
    p["trade_type"] = "JSAPI";
  } else if (Type == "pc") {
    p["openid"] = OpenId;
    p["trade_type"] = "NATIVE";
  } else if (Type == "wechat") {
    p["trade_type"] = "APP";
  }
  p["total_fee"] = std::to_string(TotalFee);
  p["spbill_create_ip"] = currentWechatConfig().SpbillCreateIP;
  if (!Attach.empty()) p["attach"] = Attach;
  p["notify_url"] = entity.NotifyUrl;
  p["sign"] = Sign(p, entity.Key);
  logs::Debug("=========appid :", p["appid"]);

  ReqCreateOrder.AppId = p["appid"];
  ReqCreateOrder.MchId = p["mch_id"];
  ReqCreateOrder.NonceStr = p["nonce_str"];
  ReqCreateOrder.Attach = Attach;
  ReqCreateOrder.Body = p["body"];
  ReqCreateOrder.OutTradeNo = p["out_trade_no"];
  ReqCreateOrder.TotalFee = p["total_fee"];
  ReqCreateOrder.SpbillCreateIp = p["spbill_create_ip"];
  ReqCreateOrder.TradeType = p["trade_type"];
  ReqCreateOrder.OpenId = Type == "wechat" ? "" : p["openid"];
  ReqCreateOrder.Sign = p["sign"];
  ReqCreateOrder.NotifyUrl = p["notify_url"];

  std::string xml = "<WxPubCreateOrderReq>";
  base::ForEachField(ReqCreateOrder, [&](const auto& desc, const std::string& value) {
    const std::string_view tag = *desc.Tag("xml");
    if (value.empty() && base::TagHasOption(tag, "omitempty")) return;
    const std::string_view name = base::TagKeyName(tag);
    xml += '<';
    xml += name;
    xml += '>';
    xml += xmlEscape(value);
    xml += "</";
    xml += name;
    xml += '>';
  });
  xml += "</WxPubCreateOrderReq>";
  logs::Debug("req  :", xml);

  auto reply = utils::Post(entity.Url + "/pay/unifiedorder", xml, {}, true);
  if (logs::DebugEnabled()) logs::Debug("请求返回:", reply ? *reply : std::string());
  if (!reply) return std::unexpected(reply.error());
  return decodeXml(*reply, RspCreateOrder);
}

WxPub NewWxPubOrder() { return WxPub{}; }

int64_t Rand(int64_t max) { return utils::Rand64(max); }

std::string RandNumStr(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += std::to_string(Rand(10));
  return out;
}

std::string GenNonceStr(std::string_view prefix) {
  // An order number of 16 characters gives 29: the prefix, 10 digits of seconds and 3 random
  // digits.
  return std::string(prefix) + std::to_string(nowSeconds()) + RandNumStr(3);
}

bool decodeWxPubSettings(std::string_view settings, wxPubChannel& channel) {
  if (auto st = pkg::Json.Unmarshal(settings, channel); !st) {
    logs::Errorf("instance we chat error:%s", st.error().Text());
    return false;
  }
  // Valid settings without app_key are refused too, since signatures would then be keyed with
  // nothing. The channel is already filled at this point, so the caller must discard it on false.
  return KeysPresent({{"app_key", channel.AppKey}});
}

base::Result<std::string> wxPubChannel::OrderNo() { return BuildOrderNo(); }

base::Result<QueryOutcome> wxPubChannel::Query(std::string_view) {
  // Fails for every order number without sending a request.
  return base::Fail("Unrealized");
}

base::Result<WxPub> wxPubChannel::placeOrder(const UnifiedOrder& order, std::string open_id) {
  WxPub w = NewWxPubOrder();
  w.AppId = AppId;
  w.OutTradeNo = order.OrderNo;
  w.TotalFee = order.OrderPrice;
  w.Body = order.Params.goodsname();
  w.Type = kind_.Type;
  w.OpenId = std::move(open_id);

  const wechatConfig config = currentWechatConfig();
  EntityWeixinPub entity;
  entity.Url = currentWechatDeploy().PayBase;
  // The address carries the appid of the order's parameters, which is not the AppId setting sent
  // to the merchant API.
  entity.NotifyUrl = CallbackAddress(kind_.CallbackWord, order.Params.appid());
  entity.AppId = AppId;
  entity.MchId = MchId;
  entity.Key = AppKey;

  if (auto st = w.Pay(entity); !st) {
    // The cause goes to the log only; the caller gets the general text.
    logs::Error(order.OrderNo, "请求微信获取信息返回失败!", st.error().Text());
    return base::Fail("下单出错！");
  }
  const WxPubCreateOrderRsp& rsp = w.RspCreateOrder;
  // Both codes are needed: the first reports on the exchange, the second on the order itself.
  if (rsp.RetCode != "SUCCESS" || rsp.ResultCode != "SUCCESS") {
    logs::Error(order.OrderNo, kind_.FailText, rsp);
    return base::Fail(base::Error::Wrap(
        "下单出错！", base::Error(providerText(rsp.RetCode, rsp.RetMsg, rsp.ResultCode, rsp.ErrCode,
                                               rsp.ErrCodeDes))));
  }
  return w;
}

base::Status wxPubChannel::Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) {
  out.reset();
  const std::string& body = order.Context->Body();
  WxPubNotifyData data;
  auto elements = parseXmlElements(body);
  base::Status decoded =
      elements ? decodeXml(*elements, data.Req) : base::Status(std::unexpected(elements.error()));
  if (!decoded) {
    logs::Error("XML解析失败:", pkg::BodyForLog(body));
    return base::Fail("XML解析失败！");
  }
  const WxPubNotifyDataReq& req = data.Req;
  if (kind_.LogNotifyMap && logs::DebugEnabled()) {
    logs::Debug("temp", textMap(utils::XMLStructToMap(&req)));
  }

  VerifyResult result;
  result["content_type"] = kXmlContentType;
  if (auto st = checkNotice(*elements, AppId, MchId, AppKey); !st) {
    logs::Waring("wechat notice refused:", st.error().Text());
    result["response_text"] = kAnswerFail;
    out = std::move(result);
    return base::Fail("sign error");
  }
  result["response_text"] = kAnswerSuccess;
  if (req.Code != "SUCCESS" || req.ReturnCode != "SUCCESS") {
    // A genuine notice of a payment that did not go through: acknowledged, and
    // the order is left as it is.
    out = std::move(result);
    return base::Fail("payment failed: " +
                      providerText(req.Code, req.Msg, req.ReturnCode, req.ErrCode, req.ErrCodeDes));
  }
  result["order_id"] = req.OutTradeNo;
  result["transaction_id"] = req.TransactionId;
  result["amount"] = std::to_string(req.TotalFee);
  out = std::move(result);
  return {};
}

}  // namespace tillwork::payments::wechat
