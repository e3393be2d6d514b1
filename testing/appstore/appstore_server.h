#pragma once

// A stand-in of the receipt-verification service over HTTPS with the test CA.
// It answers POSTs at "/verifyReceipt" (production) and "/sandbox/verifyReceipt"
// (sandbox) whose body is a JSON object with the one member "receipt-data":
// with the reply registered for that receipt, or {"status":21002} for a receipt
// it does not know. Every request is recorded with what was wrong with it.
// Receipts are registered as fixture replies, or issued for a purchase in one
// of the apps (bundles) the stand-in knows.

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/http/http_server.h"

namespace tillwork::testing {

class AppStoreServer {
 public:
  // One verification request as received.
  struct Request {
    std::string path;
    std::string content_type;
    std::string body;
    std::string receipt;  // the "receipt-data" member
    // Empty when method, Content-Type and body were right, else what was wrong.
    std::string problem;
  };

  AppStoreServer();
  ~AppStoreServer();
  AppStoreServer(const AppStoreServer&) = delete;
  AppStoreServer& operator=(const AppStoreServer&) = delete;

  std::string VerifyUrl() const;   // production address
  std::string SandboxUrl() const;  // sandbox address

  // The bundles of the two apps the stand-in sells for.
  static constexpr const char* kBundle = "com.game.demo";
  static constexpr const char* kOtherBundle = "com.other.game";

  // The body answered (status 200) for a receipt.
  void SetReply(std::string receipt, std::string body);
  // A new receipt of one purchase in the app of bundle_id: verified with
  // status 0, the purchase as its one in_app entry.
  std::string Issue(const std::string& bundle_id, const std::string& product_id,
                    const std::string& transaction_id);
  // Holds every answer until n requests have arrived since the call (at most
  // 10 s), so that n verifications are answered together; 0 holds none.
  void HoldUntil(int n);
  // Answers every request with a body that is not JSON.
  void SetNotJson(bool on);
  // The HTTP status of every answer (200 by default); the body stays as above.
  void SetStatus(int status);

  std::vector<Request> Requests() const;

 private:
  HttpResponse Handle(const HttpRequest& req);

  mutable std::mutex mu_;
  std::map<std::string, std::string> replies_;
  bool not_json_ = false;
  int status_ = 200;
  std::vector<Request> requests_;
  int issued_ = 0;
  int hold_ = 0;
  int held_ = 0;
  std::condition_variable arrived_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace tillwork::testing
