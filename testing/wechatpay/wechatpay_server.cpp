/*
 * Plays the unified order API and the mobile payment page for tests. An order is parsed from XML,
 * checked for root, element order and signature in the form chosen at construction, and stored
 * before any answer is built. Unlike the reply setting, a problem found in the request decides the
 * answer first: SetReply matters only for orders that pass. Accepted orders get a running number
 * that makes their ids and links differ. The mutex covers the reply, the page, the stored orders
 * and referers and that number; the key and the form are const and are read without it.
 */
#include "testing/wechatpay/wechatpay_server.h"

#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <pugixml.hpp>

namespace tillwork::testing {
namespace {

std::string Md5Upper(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

std::string Document(const std::vector<std::pair<std::string, std::string>>& elements) {
  std::string out = "<xml>";
  // CDATA lets values with markup characters through unescaped, such as the "&x=<y>" at the end of
  // code_url.
  for (const auto& [k, v] : elements) out += "<" + k + "><![CDATA[" + v + "]]></" + k + ">";
  return out + "</xml>";
}

// The fixed layout; attach and openid may be left out.
std::string FixedOrderProblem(const std::vector<std::pair<std::string, std::string>>& elements) {
  static const std::vector<std::pair<std::string, bool>> kLayout = {
      {"appid", false},      {"mch_id", false},
      {"nonce_str", false},  {"attach", true},
      {"body", false},       {"out_trade_no", false},
      {"total_fee", false},  {"spbill_create_ip", false},
      {"trade_type", false}, {"openid", true},
      {"sign", false},       {"notify_url", false}};
  size_t i = 0;
  // Walks the layout and the elements together, moving on in the elements only on a match. With
  // attach left out, nonce_str is followed by body: the attach step skips over and the body step
  // matches. An element in the wrong place is reported as the required name that was expected
  // there, so a second appid gives "element mch_id missing or out of order".
  for (const auto& [name, optional] : kLayout) {
    if (i < elements.size() && elements[i].first == name) {
      ++i;
    } else if (!optional) {
      return "element " + name + " missing or out of order";
    }
  }
  // Whatever is left after the whole layout has been walked is unknown, repeated or too late.
  if (i != elements.size()) return "unexpected element " + elements[i].first;
  return "";
}

std::string SortedOrderProblem(const std::vector<std::pair<std::string, std::string>>& elements) {
  if (elements.empty() || elements.back().first != "sign") return "sign is not the last element";
  // The bound leaves out the last element, since sign need not sort after the others: trade_type
  // before sign is right. The strict comparison also refuses a repeated name.
  for (size_t i = 1; i + 1 < elements.size(); ++i) {
    if (!(elements[i - 1].first < elements[i].first)) {
      return "element " + elements[i].first + " out of order";
    }
  }
  return "";
}

}  // namespace

std::string WechatPayServer::Order::Get(std::string_view name) const {
  for (const auto& [k, v] : elements) {
    // An absent element and an empty one look the same to the caller; Has tells them apart.
    if (k == name) return v;
  }
  return "";
}

bool WechatPayServer::Order::Has(std::string_view name) const {
  return std::any_of(elements.begin(), elements.end(),
                     [&](const auto& e) { return e.first == name; });
}

WechatPayServer::WechatPayServer(std::string key, Form form) : key_(std::move(key)), form_(form) {
  // The page is built before the server exists, so that the handler finds it ready.
  page_ = "<html><head><script type=\"text/javascript\">\nvar url=\"" + DeepLink() +
          "\";\ntop.location.href=url;\n</script></head></html>";
  server_ = std::make_unique<HttpServer>([this](const HttpRequest& req) { return Handle(req); },
                                         HttpServer::Options{.tls = true});
}

WechatPayServer::~WechatPayServer() { server_->Stop(); }

std::string WechatPayServer::BaseUrl() const { return server_->BaseUrl(); }

void WechatPayServer::SetReply(Reply reply) {
  std::lock_guard lock(mu_);
  reply_ = reply;
}

void WechatPayServer::SetPage(std::string body) {
  std::lock_guard lock(mu_);
  page_ = std::move(body);
}

std::string WechatPayServer::DeepLink() {
  return "weixin://wap/pay?prepayid%3Dwx2016121516420242444321ca0631331346&package=1405458241"
         "&noncestr=1481791342&sign=a17de8b3b3ebd04e5e5f0cda54fdbb38";
}

std::vector<WechatPayServer::Order> WechatPayServer::Orders() const {
  std::lock_guard lock(mu_);
  return orders_;
}

std::vector<std::string> WechatPayServer::PageReferers() const {
  std::lock_guard lock(mu_);
  return referers_;
}

std::string WechatPayServer::SignOf(
    const std::vector<std::pair<std::string, std::string>>& elements, std::string_view key,
    Form form) {
  std::map<std::string, std::string> sorted;
  for (const auto& [k, v] : elements) {
    // For a repeated name only the first value is signed, the same one Get returns.
    if (k != "sign") sorted.emplace(k, v);
  }
  std::string text;
  // The forms differ in empty values and in where the "&" goes. For a=1, b empty, c=3 and key K,
  // Fixed signs "a=1&c=3&key=K" and Sorted signs "a=1&b=&c=3&key=K". Without empty values both
  // give the same text, as long as there is at least one pair.
  if (form == Form::Fixed) {
    for (const auto& [k, v] : sorted) {
      if (v.empty()) continue;
      if (!text.empty()) text += "&";
      text += k + "=" + v;
    }
    text += "&key=";
  } else {
    for (const auto& [k, v] : sorted) text += k + "=" + v + "&";
    text += "key=";
  }
  text += key;
  return Md5Upper(text);
}

HttpResponse WechatPayServer::Handle(const HttpRequest& req) {
  if (req.method == "POST" && req.path == "/pay/unifiedorder") return HandleOrder(req);
  if (req.method == "GET" && req.path == "/mweb") {
    std::lock_guard lock(mu_);
    referers_.push_back(req.Header("Referer"));
    return {200, {{"Content-Type", "text/html; charset=utf-8"}}, page_};
  }
  return {404, {}, "not found"};
}

HttpResponse WechatPayServer::HandleOrder(const HttpRequest& req) {
  Order order;
  order.headers = req.headers;
  order.body = req.body;
  pugi::xml_document doc;
  if (!doc.load_buffer(req.body.data(), req.body.size()) || !doc.document_element()) {
    order.problem = "request is not XML";
  } else {
    pugi::xml_node root = doc.document_element();
    order.root = root.name();
    for (pugi::xml_node e = root.first_child(); e; e = e.next_sibling()) {
      // Only element nodes count, so comments between them do not disturb the order check.
      if (e.type() == pugi::node_element) order.elements.emplace_back(e.name(), e.text().get());
    }
    const std::string want_root = form_ == Form::Fixed ? "WxPubCreateOrderReq" : "xml";
    if (order.root != want_root) {
      order.problem = "root element " + order.root;
    } else {
      order.problem = form_ == Form::Fixed ? FixedOrderProblem(order.elements)
                                           : SortedOrderProblem(order.elements);
    }
    // The signature is checked only once the layout is right, so a layout problem is never hidden
    // behind "sign error".
    if (order.problem.empty() && order.Get("sign") != SignOf(order.elements, key_, form_)) {
      order.problem = "sign error";
    }
  }

  std::lock_guard lock(mu_);
  orders_.push_back(order);
  // A refusal carries just the code and the message, without a signature.
  if (!order.problem.empty()) {
    return {200, {}, Document({{"return_code", "FAIL"}, {"return_msg", order.problem}})};
  }
  // The number rises for each order that passed, even when the reply asked for is a failure.
  const std::string seq = std::to_string(++prepay_seq_);
  std::vector<std::pair<std::string, std::string>> answer = {
      {"return_code", "SUCCESS"},
      {"return_msg", "OK"},
      {"appid", order.Get("appid")},
      {"mch_id", order.Get("mch_id")},
      {"nonce_str", "5K8264ILTKCH16CQ2502SI8ZNMTM67VS"},
  };
  switch (reply_) {
    case Reply::Success:
      answer.emplace_back("result_code", "SUCCESS");
      answer.emplace_back("prepay_id", "wx20161215164202" + seq);
      answer.emplace_back("trade_type", order.Get("trade_type"));
      if (order.Get("trade_type") == "NATIVE") {
        answer.emplace_back("code_url", "weixin://wxpay/bizpayurl?pr=Q" + seq + "&x=<y>");
      }
      if (order.Get("trade_type") == "MWEB") {
        // Points back at this server, so following the link reaches the page and records a
        // Referer.
        answer.emplace_back("mweb_url", server_->BaseUrl() + "/mweb?prepay_id=wx" + seq);
      }
      break;
    case Reply::ResultFail:
      answer.emplace_back("result_code", "FAIL");
      answer.emplace_back("err_code", "ORDERPAID");
      answer.emplace_back("err_code_des", "该订单已支付");
      break;
    case Reply::ReturnFail:
      return {200,
              {},
              Document({{"return_code", "FAIL"}, {"return_msg", "商户号mch_id与appid不匹配"}})};
    case Reply::Http500:
      // The body alone reads like a success; only the status tells the failure.
      return {500, {}, "<xml><return_code>SUCCESS</return_code></xml>"};
    case Reply::NotXml:
      return {200, {}, "upstream unavailable"};
  }
  // Signed last, over all the elements above. Answers use the Fixed rules whatever form the
  // requests have, so an empty element, such as an appid that was sent empty, is left out of the
  // signed text.
  answer.emplace_back("sign", SignOf(answer, key_, Form::Fixed));
  return {200, {{"Content-Type", "text/xml"}}, Document(answer)};
}

}  // namespace tillwork::testing
