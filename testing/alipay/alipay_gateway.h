#pragma once

// A stand-in of the Alipay open gateway over HTTPS with the test CA. It takes
// what a browser submits to "/gateway.do" (the signed parameters in the query
// of a GET, or as the form body of a POST), checks the RSA2 signature with the
// merchant's public key it was given, and records each submission.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/http/http_server.h"

namespace tillwork::testing {

class AlipayGateway {
 public:
  struct Submission {
    std::string method;
    std::string path;
    std::string query;  // undecoded
    // The parameters in the order sent: the query's for a GET, the body's for a POST.
    std::vector<std::pair<std::string, std::string>> params;
    // The text the signature was checked over.
    std::string signed_text;
    // Empty when the parameters were well formed and the signature right, else
    // what was wrong.
    std::string problem;

    // The first value of a parameter; empty when absent.
    std::string Get(std::string_view name) const;
    bool Has(std::string_view name) const;
  };

  // merchant_public_key: Base64 of the DER SubjectPublicKeyInfo.
  explicit AlipayGateway(std::string_view merchant_public_key);
  ~AlipayGateway();
  AlipayGateway(const AlipayGateway&) = delete;
  AlipayGateway& operator=(const AlipayGateway&) = delete;

  std::string BaseUrl() const;
  std::vector<Submission> Submissions() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tillwork::testing
