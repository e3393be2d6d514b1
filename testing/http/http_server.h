#pragma once

// A loopback HTTP(S) server driven by a callback per test, on a port the system
// picks. The stand-ins of outside services are built on it. Each connection is
// served on a thread of its own, so a handler may block (long polls).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tillwork::testing {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Set when the server starts stopping; handlers that block wait on it.
class StopSignal;

struct HttpRequest {
  std::string method;
  std::string target;  // path and query as received
  std::string path;    // without the query
  std::string query;   // after '?', undecoded
  HttpHeaders headers;
  std::string body;
  std::string remote_addr;  // "ip:port" of the peer; one per connection

  // First value, matched case-insensitively; empty when absent.
  std::string Header(std::string_view name) const;
  // First value of a query parameter, decoded; nothing when absent.
  std::optional<std::string> Query(std::string_view key) const;

  // Waits up to timeout for the server to start stopping; true when it is.
  // A handler that blocks (a long poll) must wait through this, or Stop()
  // waits for it to return.
  bool WaitForStop(std::chrono::milliseconds timeout) const;
  // Whether the server is stopping.
  bool Stopping() const;

  // Set by the server; without it WaitForStop just waits for the time-out.
  std::shared_ptr<const StopSignal> stop;
};

// The status of an answer never sent: the connection is closed instead.
inline constexpr int kCloseConnection = -1;

struct HttpResponse {
  int status = 200;
  HttpHeaders headers;
  std::string body;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// Query decoding: '+' is a blank, %XX a byte; a malformed escape stays as is.
std::string QueryUnescape(std::string_view s);

// The decoded key=value pairs of a query or form text, in order; empty pairs
// are skipped.
HttpHeaders ParseForm(std::string_view text);

// A test CA and a server certificate for 127.0.0.1 and localhost, generated once
// per test process into a temporary folder.
class TestCertificates {
 public:
  static const TestCertificates& Get();
  // A second, unrelated CA with its own server certificate: clients trusting
  // Get().CaFile() must refuse servers using it.
  static const TestCertificates& Untrusted();

  const std::string& CaFile() const { return ca_file_; }
  const std::string& CertFile() const { return cert_file_; }
  const std::string& KeyFile() const { return key_file_; }

  explicit TestCertificates(std::string_view label);

 private:
  std::string ca_file_, cert_file_, key_file_;
};

class HttpServer {
 public:
  struct Options {
    bool tls = false;
    // With tls: serve with the Untrusted() certificates.
    bool untrusted = false;
  };

  explicit HttpServer(HttpHandler handler);
  HttpServer(HttpHandler handler, Options options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int Port() const;
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string BaseUrl() const;
  void SetHandler(HttpHandler handler);
  // Stops accepting, signals handlers (HttpRequest::WaitForStop), closes
  // connections and joins their threads once the running handlers return.
  // Called by the destructor.
  void Stop();

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace tillwork::testing
