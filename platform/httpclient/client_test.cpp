/*
 * Runs the HTTP client against servers in the test's own process and checks both ends of each
 * exchange. A handler keeps the request it was sent, the test makes a call through Client, then
 * compares the answer with what the handler returned and the kept request with what was asked for.
 * Handlers and tests share their data under a mutex. The later tests turn to what can fail:
 * certificates, time-outs, connection reuse and refused input. One of them changes the
 * process-wide CA file and puts it back before it ends.
 */
#include "platform/httpclient/client.h"

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "gtest/gtest.h"
#include "testing/http/http_server.h"

namespace tillwork::httpclient {
namespace {

using ::tillwork::testing::HttpRequest;
using ::tillwork::testing::HttpResponse;
using ::tillwork::testing::HttpServer;
using ::tillwork::testing::TestCertificates;

// Records the last request seen by a server.
struct Recorder {
  // Guards last: the handler writes it while serving, the test reads it after the call.
  std::mutex mu;
  HttpRequest last;
  // Returns a copy made under the lock, so a later request can replace last while the caller still
  // looks at this one.
  HttpRequest Last() {
    std::lock_guard lock(mu);
    return last;
  }
  void Keep(const HttpRequest& r) {
    std::lock_guard lock(mu);
    last = r;
  }
};

// A 503 is still a Response and not an error, and a header sent twice must arrive twice.
TEST(ClientTest, HeadersStatusLineAndBodyRoundTrip) {
  Recorder rec;
  HttpServer server([&](const HttpRequest& r) {
    rec.Keep(r);
    // The line break inside the body must come through unchanged.
    return HttpResponse{
        503, {{"X-One", "1"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}, "down\r\nfor now"};
  });
  Client client;
  auto res = client.Get(server.BaseUrl() + "/path?q=1",
                        {{"X-Token", "abc"}, {"X-Empty", ""}, {"Accept", "text/xml"}});
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->status_line, "503 Service Unavailable");
  EXPECT_EQ(res->body, "down\r\nfor now");
  EXPECT_EQ(res->Header("x-one"), "1");
  EXPECT_EQ(res->Header("set-cookie"), "a=1");  // first value
  EXPECT_EQ(res->Header("missing"), std::nullopt);
  // Header gives the first value alone, so the second cookie is checked by walking the list.
  std::vector<std::string> cookies;
  for (const auto& [k, v] : res->headers) {
    if (k == "Set-Cookie") cookies.push_back(v);
  }
  EXPECT_EQ(cookies, (std::vector<std::string>{"a=1", "b=2"}));

  HttpRequest seen = rec.Last();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/path?q=1");
  EXPECT_EQ(seen.Header("X-Token"), "abc");
  EXPECT_EQ(seen.Header("Accept"), "text/xml");
  // Header on the kept request also gives an empty text for a missing header, so one sent with an
  // empty value has to be searched for in the list.
  bool has_empty = false;
  for (const auto& [k, v] : seen.headers) has_empty |= k == "X-Empty" && v.empty();
  EXPECT_TRUE(has_empty);
  EXPECT_EQ(seen.Header("Content-Type"), "");
}

TEST(ClientTest, BodiesOfEachKind) {
  Recorder rec;
  HttpServer server([&](const HttpRequest& r) {
    rec.Keep(r);
    return HttpResponse{200, {}, "ok"};
  });
  Client client;

  // Raw body with its content type; large enough that curl would ask for 100-continue.
  std::string big(200000, 'x');
  // The caller's header differs in letter case from the one Post adds, yet must give way to it.
  ASSERT_TRUE(client.Post(server.BaseUrl() + "/raw", "application/json", big,
                          {{"content-type", "text/plain"}}));  // the argument wins
  EXPECT_EQ(rec.Last().body, big);
  EXPECT_EQ(rec.Last().Header("Content-Type"), "application/json");
  // curl can add Expect and Accept by itself; the empty texts show that neither reached the
  // server.
  EXPECT_EQ(rec.Last().Header("Expect"), "");
  EXPECT_EQ(rec.Last().Header("Accept"), "");

  // Form values, in the given order.
  ASSERT_TRUE(client.PostForm(server.BaseUrl() + "/form", {{"b", "x y&z"}, {"a", "é"}}));
  // Pairs keep their order, b before a. The blank becomes '+', '&' becomes %26 so that it does not
  // end the value, and é is escaped as its two UTF-8 bytes, C3 and A9.
  EXPECT_EQ(rec.Last().body, "b=x+y%26z&a=%C3%A9");
  EXPECT_EQ(rec.Last().Header("Content-Type"), "application/x-www-form-urlencoded");

  // Other methods through Do.
  auto put = client.Do({.method = "PUT", .url = server.BaseUrl() + "/put", .body = "data"});
  ASSERT_TRUE(put);
  EXPECT_EQ(rec.Last().method, "PUT");
  EXPECT_EQ(rec.Last().body, "data");
}

TEST(ClientTest, MultipartWithRandomBoundary) {
  Recorder rec;
  HttpServer server([&](const HttpRequest& r) {
    rec.Keep(r);
    return HttpResponse{200, {}, ""};
  });
  Client client;
  // A plain field, a file with a type and a quote in its name, and a file without a type.
  std::vector<MultipartField> fields = {
      {.name = "token", .value = "v1"},
      {.name = "file", .value = "bytes", .filename = "a\"b.txt", .content_type = "text/plain"},
      {.name = "raw", .value = "x", .filename = "r.bin"},
  };
  std::set<std::string> boundaries;
  // The same fields go out twice, so a boundary fixed per client or derived from the content would
  // show up as a repeat.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(client.PostMultipart(server.BaseUrl() + "/upload", fields));
    HttpRequest seen = rec.Last();
    std::string ct = seen.Header("Content-Type");
    const std::string prefix = "multipart/form-data; boundary=";
    // rfind at position 0 asks whether the text starts with the prefix. A failure ends the test,
    // since the substr below takes the rest for the boundary.
    ASSERT_EQ(ct.rfind(prefix, 0), 0u) << ct;
    std::string b = ct.substr(prefix.size());
    EXPECT_GE(b.size(), 32u);
    boundaries.insert(b);
    // Compared byte for byte: the quote in the file name gets a backslash, the file without a type
    // is sent as application/octet-stream, and two dashes after the last boundary close the body.
    EXPECT_EQ(seen.body,
              "--" + b + "\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\nv1\r\n" + "--" +
                  b +
                  "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\\\"b.txt\"\r\n"
                  "Content-Type: text/plain\r\n\r\nbytes\r\n" +
                  "--" + b +
                  "\r\nContent-Disposition: form-data; name=\"raw\"; filename=\"r.bin\"\r\n"
                  "Content-Type: application/octet-stream\r\n\r\nx\r\n" +
                  "--" + b + "--\r\n");
  }
  EXPECT_EQ(boundaries.size(), 2u);
}

TEST(ClientTest, TlsVerifiesAgainstTheConfiguredCa) {
  auto handler = [](const HttpRequest&) { return HttpResponse{200, {}, "secure"}; };
  HttpServer trusted(handler, {.tls = true});
  HttpServer untrusted(handler, {.tls = true, .untrusted = true});

  Client client({.ca_file = TestCertificates::Get().CaFile()});
  auto ok = client.Get(trusted.BaseUrl() + "/");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->body, "secure");

  auto refused = client.Get(untrusted.BaseUrl() + "/x?token=secret");
  ASSERT_FALSE(refused);
  // The error starts with the method and the address without its query: /x?token=secret is named
  // as /x.
  EXPECT_EQ(refused.error().Text().rfind("Get \"" + untrusted.BaseUrl() + "/x\": ", 0), 0u)
      << refused.error().Text();
  EXPECT_NE(refused.error().Text().find("certificate"), std::string::npos)
      << refused.error().Text();
  EXPECT_EQ(refused.error().Text().find("secret"), std::string::npos);

  // A client naming no CA uses the process-wide default.
  const std::string saved = DefaultCaFile();
  SetDefaultCaFile(TestCertificates::Get().CaFile());
  Client by_default;
  // A failure here does not end the test, so the saved path is put back either way and later tests
  // in this process see the default they started with.
  EXPECT_TRUE(by_default.Get(trusted.BaseUrl() + "/"));
  SetDefaultCaFile(saved);
  Client system_ca;
  // With the default restored the same server is refused, which shows that the success above came
  // from the setting.
  EXPECT_FALSE(system_ca.Get(trusted.BaseUrl() + "/"));
}

TEST(ClientTest, TimeOutPerClientAndPerUse) {
  HttpServer server([](const HttpRequest& r) {
    // Holds the answer far longer than the 100 ms either call allows.
    r.WaitForStop(std::chrono::seconds(30));
    return HttpResponse{200, {}, "late"};
  });
  const std::string url = server.BaseUrl() + "/slow?key=secret";
  Client per_client({.timeout = std::chrono::milliseconds(100)});
  auto res = per_client.Get(url);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text().rfind("Get \"" + server.BaseUrl() + "/slow\": ", 0), 0u)
      << res.error().Text();
  EXPECT_NE(res.error().Text().find("timed out"), std::string::npos) << res.error().Text();

  Client none;
  // This client has no time-out of its own, so the limit comes from the request alone.
  res = none.Do({.url = url, .timeout = std::chrono::milliseconds(100)});
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().Text().find("timed out"), std::string::npos) << res.error().Text();
  server.Stop();
}

TEST(ClientTest, ReusesConnectionsAcrossThreads) {
  std::mutex mu;
  std::set<std::string> peers;
  std::atomic<int> calls = 0;
  HttpServer server([&](const HttpRequest& r) {
    std::lock_guard lock(mu);
    // The peer address tells connections apart.
    peers.insert(r.remote_addr);
    ++calls;
    return HttpResponse{200, {}, r.path};
  });
  Client client;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.Get(server.BaseUrl() + "/seq"));
  {
    // The lock ends with this block. The handler takes the same mutex, so holding it during the
    // calls below would block them.
    std::lock_guard lock(mu);
    EXPECT_EQ(peers.size(), 1u);
  }
  std::vector<std::thread> threads;
  std::atomic<int> good = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Each thread expects its own path back as the body, so an answer delivered to the wrong
        // thread is not counted.
        std::string path = "/t" + std::to_string(t);
        auto res = client.Get(server.BaseUrl() + path);
        if (res && res->body == path) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 40);
  std::lock_guard lock(mu);
  // One connection from the calls in sequence and one for each of the 4 threads make 1 + 4 = 5.
  EXPECT_LE(peers.size(), 5u);  // at most one connection per concurrent call
}

// One caller's calls go through one kept transfer on one connection; none
// takes the method, headers, body or time-out of the call before it.
TEST(ClientTest, AReusedTransferCarriesNothingOfTheCallBefore) {
  std::mutex mu;
  std::vector<HttpRequest> seen;
  HttpServer server([&](const HttpRequest& r) {
    {
      // Released before the wait below, so the mutex is not held while the answer is delayed.
      std::lock_guard lock(mu);
      seen.push_back(r);
    }
    // Longer than the time-out of the call before it.
    if (r.path == "/slow") r.WaitForStop(std::chrono::milliseconds(600));
    return HttpResponse{200, {}, "answer of " + r.path};
  });
  Client client;
  const std::string base = server.BaseUrl();
  // Leaves behind as much as a call can: a method, headers, a body and a 300 ms limit. The /slow
  // call takes 600 ms and would fail if that limit stayed on.
  ASSERT_TRUE(client.Do({.method = "PUT",
                         .url = base + "/put",
                         .headers = {{"X-One", "1"}, {"Content-Type", "text/plain"}},
                         .body = "data",
                         .timeout = std::chrono::milliseconds(300)}));
  auto got = client.Get(base + "/get");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, "answer of /get");
  // A HEAD answer has no body to read; if that setting stayed on, the next GET would come back
  // empty.
  ASSERT_TRUE(client.Do({.method = "HEAD", .url = base + "/head"}));
  got = client.Get(base + "/slow");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->body, "answer of /slow");
  ASSERT_TRUE(client.Post(base + "/post", "application/json", "{}", {{"X-Two", "2"}}));
  got = client.Get(base + "/after");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, "answer of /after");

  std::lock_guard lock(mu);
  // The loop below indexes want by the position in seen, so the counts must agree before it runs.
  ASSERT_EQ(seen.size(), 6u);
  struct Want {
    const char* method;
    const char* path;
    const char* body;
    const char* content_type;
  };
  const Want want[] = {{"PUT", "/put", "data", "text/plain"},
                       {"GET", "/get", "", ""},
                       {"HEAD", "/head", "", ""},
                       {"GET", "/slow", "", ""},
                       {"POST", "/post", "{}", "application/json"},
                       {"GET", "/after", "", ""}};
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(want[i].path);
    EXPECT_EQ(seen[i].remote_addr, seen[0].remote_addr);  // the same connection
    EXPECT_EQ(seen[i].method, want[i].method);
    EXPECT_EQ(seen[i].path, want[i].path);
    EXPECT_EQ(seen[i].body, want[i].body);
    EXPECT_EQ(seen[i].Header("Content-Type"), want[i].content_type);
    EXPECT_EQ(seen[i].Header("X-One"), i == 0 ? "1" : "");
    EXPECT_EQ(seen[i].Header("X-Two"), i == 4 ? "2" : "");
    // Only the calls with a body, PUT and POST, announce a length.
    EXPECT_EQ(!seen[i].Header("Content-Length").empty(), std::string_view(want[i].body).size() > 0);
  }
}

TEST(ClientTest, RefusesUnsafeRequestsAndReportsTransportErrors) {
  Client client;
  // A header value that would smuggle a second header.
  auto res = client.Get("http://127.0.0.1:1/", {{"X-A", "1\r\nX-B: 2"}});
  ASSERT_FALSE(res);
  // Nothing listens on port 1, so this text instead of a connect error shows that the header was
  // refused before connecting.
  EXPECT_EQ(res.error().Text(), "Get \"http://127.0.0.1:1/\": invalid header X-A");
  res = client.Do({.method = "GET /x HTTP/1.1\r\n", .url = "http://127.0.0.1:1/"});
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().Text().find("invalid method"), std::string::npos);
  // Nothing listens on port 1; the error names the address without its
  // user information and query.
  res = client.Get("http://user:pw@127.0.0.1:1/p?token=t");
  ASSERT_FALSE(res);
  // Both the user information before '@' and the query after '?' are gone from the address.
  EXPECT_EQ(res.error().Text().rfind("Get \"http://127.0.0.1:1/p\": Failed to connect", 0), 0u)
      << res.error().Text();
  // Only HTTP(S).
  res = client.Get("file:///etc/passwd");
  ASSERT_FALSE(res);
}

TEST(ClientTest, QueryEscape) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"aZ09-_.~", "aZ09-_.~"},  // unreserved kept
      {"a b", "a+b"},            // blank as '+'
      {"a+b&c=d/é", "a%2Bb%26c%3Dd%2F%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryEscape(c.in), c.out) << c.in;
  // Keys are escaped like values, and an empty value keeps its '='.
  EXPECT_EQ(EncodeForm({{"k 1", "v&"}, {"a", ""}}), "k+1=v%26&a=");
}

}  // namespace
}  // namespace tillwork::httpclient
