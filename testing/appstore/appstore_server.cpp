/*
 * Plays the App Store's receipt verification for tests. A test registers answers by receipt, with
 * SetReply or Issue, and Handle looks up the receipt found in the posted body. Requests to either
 * of the two paths are recorded together with what was wrong with them, and both paths share one
 * table of answers. The settings, answers and records are guarded by one mutex, as tests change
 * them while server threads read them.
 */
#include "testing/appstore/appstore_server.h"

#include <chrono>
#include <utility>

#include "platform/json/json.h"

namespace tillwork::testing {
namespace {

// The receipt of a well-formed body, or what is wrong with the body.
std::string ReadBody(const std::string& body, std::string& receipt) {
  auto doc = json::Value::Parse(body);
  if (!doc) return "body is not JSON: " + doc.error().Text();
  if (doc->kind() != json::Value::Kind::Object) return "body is not an object";
  // Exactly one member is allowed, so a body with any further field is reported as a problem even
  // if its receipt is right. The receipt is written only when all checks pass.
  if (doc->Members().size() != 1 || doc->Members()[0].first != "receipt-data") {
    return "body must hold receipt-data only";
  }
  const json::Value& v = doc->Members()[0].second;
  if (v.kind() != json::Value::Kind::String) return "receipt-data is not a string";
  receipt = v.Text();
  return "";
}

}  // namespace

AppStoreServer::AppStoreServer() {
  server_ = std::make_unique<HttpServer>([this](const HttpRequest& req) { return Handle(req); },
                                         HttpServer::Options{.tls = true});
}

// The handler uses this object's members, so the server is stopped before they are destroyed.
AppStoreServer::~AppStoreServer() { server_->Stop(); }

std::string AppStoreServer::VerifyUrl() const { return server_->BaseUrl() + "/verifyReceipt"; }

std::string AppStoreServer::SandboxUrl() const {
  return server_->BaseUrl() + "/sandbox/verifyReceipt";
}

void AppStoreServer::SetReply(std::string receipt, std::string body) {
  std::lock_guard lock(mu_);
  replies_.insert_or_assign(std::move(receipt), std::move(body));
}

void AppStoreServer::SetNotJson(bool on) {
  std::lock_guard lock(mu_);
  not_json_ = on;
}

// Sets the HTTP status alone; the body is still chosen as usual, and its own "status" field does
// not change.
void AppStoreServer::SetStatus(int status) {
  std::lock_guard lock(mu_);
  status_ = status;
}

// Makes requests wait until n of them have arrived, which lets a test prove that calls overlap.
// Setting held_ back to 0 starts a new count, and n of 0 turns waiting off.
void AppStoreServer::HoldUntil(int n) {
  std::lock_guard lock(mu_);
  hold_ = n;
  held_ = 0;
}

std::string AppStoreServer::Issue(const std::string& bundle_id, const std::string& product_id,
                                  const std::string& transaction_id) {
  std::lock_guard lock(mu_);
  // Counting under the lock gives each call its own receipt: "issued-1", "issued-2" and so on.
  const std::string receipt = "issued-" + std::to_string(++issued_);
  // The ids are put into the JSON without escaping, so they must not contain quotes or
  // backslashes.
  replies_.insert_or_assign(
      receipt, R"({"status":0,"environment":"Production","receipt":{"receipt_type":"Production",)"
               R"("bundle_id":")" +
                   bundle_id + R"(","in_app":[{"quantity":"1","product_id":")" + product_id +
                   R"(","transaction_id":")" + transaction_id + R"(","original_transaction_id":")" +
                   transaction_id + R"(","purchase_date_ms":"1608000000000"}]}})");
  return receipt;
}

std::vector<AppStoreServer::Request> AppStoreServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

HttpResponse AppStoreServer::Handle(const HttpRequest& req) {
  if (req.path != "/verifyReceipt" && req.path != "/sandbox/verifyReceipt") {
    return {.status = 404, .headers = {}, .body = "not found"};
  }
  Request r{.path = req.path,
            .content_type = req.Header("Content-Type"),
            .body = req.body,
            .receipt = "",
            .problem = ""};
  if (req.method != "POST") {
    r.problem = "method " + req.method;
  } else if (r.content_type != "application/json") {
    r.problem = "Content-Type " + r.content_type;
  } else {
    r.problem = ReadBody(req.body, r.receipt);
  }
  std::unique_lock lock(mu_);
  // Recorded before any waiting, so Requests() already shows a request that is still being held.
  requests_.push_back(r);
  if (hold_ > 0) {
    ++held_;
    arrived_.notify_all();
    // Waiting releases the lock, so other requests can get in and be counted. With HoldUntil(2)
    // the first request waits at 1, the second raises the count to 2 and wakes it, and a third
    // passes at once. After 10 s a request goes on alone, so a missing partner cannot hang the
    // test.
    arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return held_ >= hold_; });
  }
  HttpResponse out{
      .status = status_, .headers = {{"Content-Type", "application/json"}}, .body = ""};
  if (not_json_) {
    // A body with a problem leaves the receipt empty; testing the problem as well keeps such a
    // request from matching an answer registered for an empty receipt.
    out.body = "<html>busy</html>";
  } else if (auto it = replies_.find(r.receipt); r.problem.empty() && it != replies_.end()) {
    out.body = it->second;
  } else {
    out.body = R"({"status":21002})";
  }
  return out;
}

}  // namespace tillwork::testing
