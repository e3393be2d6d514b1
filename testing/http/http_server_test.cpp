/*
 * Runs the server against real client sockets on the loopback and checks request parsing, error
 * replies, handler replacement, shutdown and certificate checks. The plain client keeps one
 * connection and throws on a transport error, which fails the test; the TLS helper returns the
 * error instead, since a refused handshake is an expected result. Handlers run on server threads,
 * so the state they share with a test body is atomic or locked.
 */
#include "testing/http/http_server.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <thread>

#include "gtest/gtest.h"

namespace tillwork::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// A plain client: several requests over one connection.
class Conn {
 public:
  explicit Conn(int port) : socket_(ioc_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  // Sends one request and blocks until its whole reply is read. The buffer is a member because a
  // read may take in more than one reply's bytes.
  http::response<http::string_body> Send(http::request<http::string_body> req) {
    req.prepare_payload();
    http::write(socket_, req);
    http::response<http::string_body> res;
    http::read(socket_, buffer_, res);
    return res;
  }
  // True when the server closed the connection.
  bool ReadsEof() {
    // Blocks until a byte or an error arrives. A reset counts as closed too, since the peer's
    // close can show up as either; a received byte gives false.
    char c;
    beast::error_code ec;
    socket_.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

 private:
  // Must stay declared before the socket, which is built on it and has to be destroyed first.
  asio::io_context ioc_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

// Version 11 means HTTP/1.1, where connections persist by default, so tests can send again on the
// same one.
http::request<http::string_body> Get(std::string target) {
  http::request<http::string_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1");
  return req;
}

TEST(HttpServerTest, RequestFieldsAndKeepAlive) {
  // Declared before the server, so these outlive the handler that refers to them: the server's
  // destructor joins its threads first.
  std::atomic<int> calls = 0;
  HttpRequest seen;
  std::mutex mu;
  HttpServer server([&](const HttpRequest& r) {
    std::lock_guard lock(mu);
    seen = r;
    ++calls;
    return HttpResponse{201, {{"X-Reply", "yes"}, {"Content-Type", "text/plain"}}, "got " + r.body};
  });
  EXPECT_EQ(server.BaseUrl(), "http://127.0.0.1:" + std::to_string(server.Port()));

  Conn conn(server.Port());
  // Covers a plus sign, a valid and a malformed escape, a repeated key and a key without a value
  // in one query.
  auto req = Get("/a/b?x=1+2&y=%41%zz&x=3&flag");
  req.method(http::verb::post);
  req.set("X-Custom", "v1");
  req.body() = "payload";
  auto res = conn.Send(req);
  EXPECT_EQ(res.result_int(), 201);
  EXPECT_EQ(res["X-Reply"], "yes");
  EXPECT_EQ(res.body(), "got payload");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/a/b?x=1+2&y=%41%zz&x=3&flag");
    EXPECT_EQ(seen.path, "/a/b");
    EXPECT_EQ(seen.query, "x=1+2&y=%41%zz&x=3&flag");
    EXPECT_EQ(seen.Header("x-custom"), "v1");
    EXPECT_EQ(seen.Header("missing"), "");
    EXPECT_EQ(seen.Query("x"), "1 2");   // first value, '+' decoded
    EXPECT_EQ(seen.Query("y"), "A%zz");  // bad escape kept
    EXPECT_EQ(seen.Query("flag"), "");   // key without value
    EXPECT_EQ(seen.Query("none"), std::nullopt);
  }
  // Second request on the same connection.
  res = conn.Send(Get("/second"));
  EXPECT_EQ(res.result_int(), 201);
  // Both requests reached the handler, so the first reply did not end the connection.
  EXPECT_EQ(calls.load(), 2);
}

TEST(HttpServerTest, FailingHandlerAnswers500AndServerGoesOn) {
  HttpServer server([](const HttpRequest& r) -> HttpResponse {
    if (r.path == "/boom") throw std::runtime_error("broken");
    return {200, {}, "fine"};
  });
  Conn conn(server.Port());
  auto res = conn.Send(Get("/boom"));
  EXPECT_EQ(res.result_int(), 500);
  EXPECT_EQ(res.body(), "handler failed: broken");
  // Sent on the same connection: the exception cost one reply, not the connection or its thread.
  EXPECT_EQ(conn.Send(Get("/ok")).body(), "fine");
}

TEST(HttpServerTest, SetHandlerReplacesTheHandler) {
  HttpServer server([](const HttpRequest&) { return HttpResponse{200, {}, "one"}; });
  Conn conn(server.Port());
  EXPECT_EQ(conn.Send(Get("/")).body(), "one");
  // The connection stays open across the change, which shows that the handler is looked up per
  // request and not per connection.
  server.SetHandler([](const HttpRequest&) { return HttpResponse{200, {}, "two"}; });
  EXPECT_EQ(conn.Send(Get("/")).body(), "two");
}

TEST(HttpServerTest, StopEndsLongPollsAndIdleConnections) {
  std::atomic<bool> in_handler = false;
  HttpServer server([&](const HttpRequest& r) {
    in_handler = true;
    // Ten minutes is far longer than a test should take, so the "stopping" body shows that the
    // signal ended the wait.
    bool stopping = r.WaitForStop(std::chrono::minutes(10));
    return HttpResponse{200, {}, stopping ? "stopping" : "timeout"};
  });
  // Connects first and sends nothing. Connections are accepted in order, so once the polling one
  // is in the handler this one has been accepted as well.
  Conn idle(server.Port());
  Conn polling(server.Port());
  std::string body;
  // Needs a thread of its own, because Send() blocks until the stop lets the handler answer.
  std::thread poller([&] { body = polling.Send(Get("/poll")).body(); });
  while (!in_handler) std::this_thread::yield();
  server.Stop();
  // Joined before body is read, as the poller thread writes it.
  poller.join();
  EXPECT_EQ(body, "stopping");
  // The idle connection is shut by Stop() itself; the polling one gets its reply first and closes
  // because keep-alive is turned off while stopping.
  EXPECT_TRUE(idle.ReadsEof());
  EXPECT_TRUE(polling.ReadsEof());
  server.Stop();  // a second stop is harmless
}

// Handshakes with the server, trusting ca_file and checking the address.
beast::error_code TlsHandshake(int port, const std::string& ca_file) {
  asio::io_context ioc;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.load_verify_file(ca_file);
  ctx.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<tcp::socket> stream(ioc, ctx);
  // Set before the handshake, so that verification also requires the certificate to name this
  // address, not just a chain to the CA.
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(stream.native_handle()), "127.0.0.1");
  stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  beast::error_code ec;
  stream.handshake(asio::ssl::stream_base::client, ec);
  if (ec) return ec;
  auto req = Get("/tls");
  // A full exchange follows the handshake, to show that data passes over the connection. An
  // unexpected body is reported as invalid_argument.
  http::write(stream, req, ec);
  if (ec) return ec;
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res, ec);
  if (!ec && res.body() != "secure") return asio::error::invalid_argument;
  return ec;
}

TEST(HttpServerTest, TlsWithTheTestCa) {
  auto handler = [](const HttpRequest&) { return HttpResponse{200, {}, "secure"}; };
  HttpServer trusted(handler, {.tls = true});
  HttpServer untrusted(handler, {.tls = true, .untrusted = true});
  EXPECT_EQ(trusted.BaseUrl().rfind("https://127.0.0.1:", 0), 0u);

  EXPECT_FALSE(TlsHandshake(trusted.Port(), TestCertificates::Get().CaFile()));
  // The server presents a certificate of the other CA, so the client must refuse it; the message
  // check rules out a failure for another reason, such as a refused connection.
  beast::error_code ec = TlsHandshake(untrusted.Port(), TestCertificates::Get().CaFile());
  EXPECT_TRUE(ec);
  EXPECT_NE(ec.message().find("certificate verify failed"), std::string::npos) << ec.message();
  // The unrelated CA vouches for its own server only.
  EXPECT_FALSE(TlsHandshake(untrusted.Port(), TestCertificates::Untrusted().CaFile()));
}

}  // namespace
}  // namespace tillwork::testing
