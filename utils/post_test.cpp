/*
 * Tests Post against local HTTP and HTTPS servers. A handler made by Recording gives a fixed
 * answer and stores the request, so a test can check both what Post returned and what arrived on
 * the wire. Failures are checked by their text, since callers receive the status line or the
 * transport's message.
 */
#include "utils/post.h"

#include <gtest/gtest.h>

#include <mutex>

#include "platform/httpclient/client.h"
#include "testing/env.h"
#include "testing/http/http_server.h"

namespace tillwork::utils {
namespace {

using testing::HttpRequest;
using testing::HttpResponse;
using testing::HttpServer;
using testing::TestCertificates;

class PostTest : public ::testing::Test {
 protected:
  // Runs once before the suite's first test and makes the test CA the client's default, which the
  // HTTPS test needs for its successful request.
  static void SetUpTestSuite() { httpclient::SetDefaultCaFile(TestCertificates::Get().CaFile()); }

  // Answers with `answer` and remembers the request.
  testing::HttpHandler Recording(HttpResponse answer) {
    // The handler writes into the fixture, so a server using it must end before the fixture does;
    // the tests keep their servers as locals. The lock covers a handler that runs on another
    // thread.
    return [this, answer](const HttpRequest& r) {
      std::lock_guard lock(mu_);
      seen_ = r;
      return answer;
    };
  }
  HttpRequest Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  std::mutex mu_;
  HttpRequest seen_;
};

TEST(CanonicalHeaderKey, CapitalisesEachWord) {
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("x-API-key"), "X-Api-Key");
  EXPECT_EQ(CanonicalHeaderKey("SOAPACTION"), "Soapaction");
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");  // not a header name: unchanged
}

TEST_F(PostTest, SendsBodyAndCanonicalHeadersAndReturnsThe200Body) {
  HttpServer server(Recording({200, {{"Content-Type", "text/xml"}}, "<xml>ok</xml>"}));
  // The explicit length of 20 keeps the NUL and the six characters after it. Built from the
  // literal alone, the string would stop at 13 characters, and the test would not show that the
  // body is sent by length.
  const std::string body("<xml><a>1</a>\0</xml>", 20);
  auto r = Post(server.BaseUrl() + "/pay/unifiedorder?x=1", body,
                {{"content-type", "text/xml"}, {"x-request-ID", "abc"}}, false);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, "<xml>ok</xml>");
  HttpRequest seen = Seen();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/pay/unifiedorder?x=1");
  EXPECT_EQ(seen.body, body);
  // The count shows that the header goes out once, and the check in the loop that the caller's
  // spelling is not sent beside it.
  int content_types = 0;
  for (const auto& [name, value] : seen.headers) {
    if (name == "Content-Type") {
      ++content_types;
      EXPECT_EQ(value, "text/xml");
    }
    EXPECT_NE(name, "content-type");
  }
  EXPECT_EQ(content_types, 1);
  EXPECT_EQ(seen.Header("X-Request-Id"), "abc");
}

TEST_F(PostTest, NoContentTypeUnlessGiven) {
  HttpServer server(Recording({200, {}, "ok"}));
  ASSERT_TRUE(Post(server.BaseUrl(), "a=1", {}, false).has_value());
  // Header gives an empty string here, so the client has not added a type of its own.
  EXPECT_EQ(Seen().Header("Content-Type"), "");
}

TEST_F(PostTest, StatusOtherThan200IsTheStatusLine) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {500, "boom", "500 Internal Server Error"},
      {404, "", "404 Not Found"},
      {201, "created", "201 Created"},  // only 200 is success
  };
  for (const Case& tc : cases) {
    // A new server for each case, as the answer is fixed when the handler is made. The body "boom"
    // must not show up in the error.
    HttpServer server(Recording({tc.status, {}, tc.body}));
    auto r = Post(server.BaseUrl(), "x", {}, false);
    ASSERT_FALSE(r.has_value()) << tc.status;
    EXPECT_EQ(r.error().Text(), tc.error);
  }
}

// Success depends on the status alone; an empty body is passed on as an empty string.
TEST_F(PostTest, Empty200BodyIsNoError) {
  HttpServer server(Recording({200, {}, ""}));
  auto r = Post(server.BaseUrl(), "", {}, false);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, "");
}

TEST_F(PostTest, HttpsVerifiesTheServer) {
  HttpServer trusted(Recording({200, {}, "secure"}), {.tls = true});
  auto ok = Post(trusted.BaseUrl() + "/x", "x", {}, true);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(*ok, "secure");

  HttpServer unknown_ca(Recording({200, {}, "never"}), {.tls = true, .untrusted = true});
  // Both values must be refused alike, which shows that the flag does not switch verification off.
  for (bool is_https : {true, false}) {
    auto refused = Post(unknown_ca.BaseUrl() + "/x", "x", {}, is_https);
    ASSERT_FALSE(refused.has_value()) << is_https;
    // rfind with position 0 matches only at the start, so this checks the prefix. The detail after
    // it is tested just for the word "certificate".
    EXPECT_EQ(refused.error().Text().rfind("Post \"" + unknown_ca.BaseUrl() + "/x\": ", 0), 0u)
        << refused.error().Text();
    EXPECT_NE(refused.error().Text().find("certificate"), std::string::npos)
        << refused.error().Text();
  }
}

TEST_F(PostTest, TransportAndRequestErrors) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(testing::FreePort()) + "/";
  auto refused = Post(dead, "x", {}, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text().rfind("Post \"" + dead + "\": ", 0), 0u)
      << refused.error().Text();

  // A header value that would split the request is refused, not sent.
  HttpServer server(Recording({200, {}, "ok"}));
  // Sent as it stands, the CR LF would end the x-a line and make X-Injected a header of its own.
  // The error names X-A because the names are rewritten before the client checks the values.
  auto split = Post(server.BaseUrl(), "x", {{"x-a", "1\r\nX-Injected: yes"}}, false);
  ASSERT_FALSE(split.has_value());
  EXPECT_EQ(split.error().Text(), "Post \"" + server.BaseUrl() + "\": invalid header X-A");
}

}  // namespace
}  // namespace tillwork::utils
