#pragma once

// The HTTP client of every outgoing call: method, address, headers as given, body
// (raw bytes, form values, multipart), a time-out per client or per use (none
// unless one is given), the answer's status line, headers and whole body.
// TLS certificates are always verified; the CA file is a setting (see
// SetDefaultCaFile) so tests can trust their own CA. Connections are reused.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace tillwork::httpclient {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url{};
  Headers headers{};  // sent as given, in order
  std::string body{};
  // Overrides the client's time-out for this call.
  std::optional<std::chrono::milliseconds> timeout{};
};

struct Response {
  int status = 0;
  std::string status_line;  // code and reason, e.g. "500 Internal Server Error"
  Headers headers;          // as received, in order
  std::string body;

  // The first value of a header, matched case-insensitively.
  std::optional<std::string> Header(std::string_view name) const;
};

struct MultipartField {
  std::string name{};
  std::string value{};
  std::string filename{};      // non-empty: sent as a file part
  std::string content_type{};  // of a file part
};

struct Options {
  // Whole-call time-out; none when absent.
  std::optional<std::chrono::milliseconds> timeout{};
  // CA bundle to verify servers with; empty: the process-wide default.
  std::string ca_file{};
};

class Client {
 public:
  explicit Client(Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Any answer with a status is a Response (also 4xx/5xx); only transport
  // failures (resolve, connect, TLS, time-out) are errors.
  [[nodiscard]] base::Result<Response> Do(const Request& request);

  [[nodiscard]] base::Result<Response> Get(const std::string& url, Headers headers = {});
  [[nodiscard]] base::Result<Response> Post(const std::string& url, std::string_view content_type,
                                            std::string body, Headers headers = {});
  // application/x-www-form-urlencoded
  [[nodiscard]] base::Result<Response> PostForm(
      const std::string& url, const std::vector<std::pair<std::string, std::string>>& values,
      Headers headers = {});
  // multipart/form-data with a random boundary
  [[nodiscard]] base::Result<Response> PostMultipart(const std::string& url,
                                                     const std::vector<MultipartField>& fields,
                                                     Headers headers = {});

 private:
  struct Impl;
  Impl* impl_;
};

// The CA bundle every client uses unless its options name one. Starts from the
// environment variable TILLWORK_CA_FILE, else the system's bundle.
void SetDefaultCaFile(std::string path);
std::string DefaultCaFile();

// Query/form escaping: spaces as '+', unreserved characters kept.
std::string QueryEscape(std::string_view s);
// key=value pairs joined by '&', both escaped, in the given order.
std::string EncodeForm(const std::vector<std::pair<std::string, std::string>>& values);

}  // namespace tillwork::httpclient
