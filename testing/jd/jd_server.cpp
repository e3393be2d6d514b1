/*
 * Answers order and query calls over HTTPS with bodies the test sets, and records what it
 * received. Handle() picks the key for the path, checks headers and signature, stores the call
 * with the first problem found and then sends the set answer, problem or not. A test therefore
 * learns of a bad request from Calls(), not from the answer. mu_ guards the answers, the key
 * choice and the recorded calls.
 */
#include "testing/jd/jd_server.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>

namespace tillwork::testing {
namespace {

constexpr std::string_view kOrderPath = "/h5game/order";
constexpr std::string_view kTestOrderPath = "/h5game/test/order";
// Compared whole with the path, so a request without the final slash gets the 404.
constexpr std::string_view kQueryPath = "/h5game/query/";

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string First(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

}  // namespace

std::string JdServer::Call::Header(std::string_view name) const { return First(headers, name); }

std::string JdServer::Author(std::string_view key, std::string_view vender_id,
                             std::string_view uuid, std::string_view timestamp,
                             std::string_view version) {
  // The signed text is the four values joined in this order with no separator. The result is 32
  // bytes of HMAC-SHA256 as 64 lower-case hex digits; a byte 0xaf becomes "af".
  const std::string text =
      std::string(vender_id) + std::string(uuid) + std::string(timestamp) + std::string(version);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &n);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 0xf];
  }
  return out;
}

JdServer::JdServer(std::string formal_key, std::string test_key)
    : formal_key_(std::move(formal_key)), test_key_(std::move(test_key)) {
  server_ = std::make_unique<HttpServer>([this](const HttpRequest& req) { return Handle(req); },
                                         HttpServer::Options{.tls = true});
  // Set after server_ exists, because PageUrl() needs its port.
  order_body_ = R"({"code":200,"msg":"ok","url":")" + PageUrl() + R"("})";
}

// The handler captures this, so its threads must end before the members it uses are destroyed.
JdServer::~JdServer() { server_->Stop(); }

std::string JdServer::BaseUrl() const { return server_->BaseUrl(); }
std::string JdServer::OrderUrl() const { return BaseUrl() + std::string(kOrderPath); }
std::string JdServer::TestOrderUrl() const { return BaseUrl() + std::string(kTestOrderPath); }
std::string JdServer::PageUrl() const { return BaseUrl() + "/h5game/pay?token=t1"; }

// Holds for both order paths until set again. With kCloseConnection as status the call is
// recorded, but the connection closes without an answer.
void JdServer::SetOrderAnswer(int status, std::string body) {
  std::lock_guard lock(mu_);
  order_status_ = status;
  order_body_ = std::move(body);
}

void JdServer::SetQueryAnswer(std::string body, int status) {
  std::lock_guard lock(mu_);
  query_status_ = status;
  query_body_ = std::move(body);
}

void JdServer::SetQueryTestKey(bool test) {
  std::lock_guard lock(mu_);
  query_test_key_ = test;
}

std::vector<JdServer::Call> JdServer::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

HttpResponse JdServer::Handle(const HttpRequest& req) {
  Call call{req.method, req.path, req.query, req.headers, req.body, ""};
  const bool order = req.path == kOrderPath || req.path == kTestOrderPath;
  const bool query = req.path == kQueryPath;
  bool test_key = req.path == kTestOrderPath;
  if (query) {
    std::lock_guard lock(mu_);
    // Both kinds of query share one path, so the test says which key to expect.
    test_key = query_test_key_;
  }
  const std::string& key = test_key ? test_key_ : formal_key_;
  for (std::string_view name : {"version", "venderId", "uuid", "timestamp", "author"}) {
    // Header() returns an empty string for an absent header too, so a blank value counts as
    // missing. Only the first problem is kept.
    if (call.Header(name).empty() && call.problem.empty()) {
      call.problem = "header " + std::string(name) + " missing";
    }
  }
  if (call.problem.empty() &&
      call.Header("author") != Author(key, call.Header("venderId"), call.Header("uuid"),
                                      call.Header("timestamp"), call.Header("version"))) {
    call.problem = "author does not match";
  }
  // An exact comparison, made for queries as well: "application/json" alone is reported as a
  // problem.
  if (call.problem.empty() && call.Header("Content-Type") != "application/json;charset=UTF-8") {
    call.problem = "content type " + call.Header("Content-Type");
  }
  std::lock_guard lock(mu_);
  // Recorded before the path and method are judged, so calls that end in the 404 are listed too.
  calls_.push_back(call);
  if (order && req.method == "POST") {
    return {order_status_, {{"Content-Type", "application/json"}}, order_body_};
  }
  if (query && req.method == "GET") {
    return {query_status_, {{"Content-Type", "application/json"}}, query_body_};
  }
  return {404, {}, "not found"};
}

}  // namespace tillwork::testing
