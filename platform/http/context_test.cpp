/*
 * Tests request contexts and the router on Request values built in memory, with no socket
 * involved. The context cases read a request back through the accessors, or write an answer and
 * inspect its status, body and headers. The router cases register middleware and routes first,
 * pass a Context to Serve, then look at what the handlers left in captured variables and in the
 * context. Handlers hold those variables by reference, so they must live as long as requests are
 * served.
 */
#include "platform/http/context.h"

#include <stdexcept>

#include "gtest/gtest.h"
#include "platform/http/router.h"

namespace tillwork::http {
namespace {

// The content type's name is lower case here while a test asks for "Content-Type", so the lookup
// has to ignore case.
Request Post(std::string target, std::string content_type, std::string body) {
  return Request{.method = "POST",
                 .target = std::move(target),
                 .headers = {{"content-type", std::move(content_type)}, {"X-Sig", "s1"}},
                 .body = std::move(body)};
}

TEST(ContextTest, QueryAndFormKeptApart) {
  // The key "a" stands in both query and form with different values, so a mix-up of the two
  // sources would show. "%zz" has no hex digits and "flag" has no '='; both shapes are checked
  // below.
  Context c(Post("/cb/p%20q?a=1&a=2&b=x+y%21&bad=%zz&flag",
                 "application/x-www-form-urlencoded; charset=utf-8", "a=form&c=3&c=4"));
  EXPECT_TRUE(c.HasRequest());
  EXPECT_EQ(c.Path(), "/cb/p q");  // decoded, '+' kept as is in paths
  // The raw query keeps its escapes, and also the malformed pair that the parsed values leave out.
  EXPECT_EQ(c.RawQuery(), "a=1&a=2&b=x+y%21&bad=%zz&flag");
  EXPECT_EQ(c.Query("a"), "1");  // first of a repeated key
  EXPECT_EQ(c.Query("b"), "x y!");
  EXPECT_EQ(c.GetQuery("bad"), std::nullopt);  // malformed escape: left out
  // A key without '=' is present with an empty value, whereas an absent key gives nullopt.
  EXPECT_EQ(c.GetQuery("flag"), "");
  EXPECT_EQ(c.GetQuery("c"), std::nullopt);  // form values are not query values
  EXPECT_EQ(c.PostForm("a"), "form");        // and the other way round
  EXPECT_EQ(c.PostForm("c"), "3");
  EXPECT_EQ(c.GetPostForm("b"), std::nullopt);
  EXPECT_EQ(c.Body(), "a=form&c=3&c=4");  // still there after parsing
  EXPECT_EQ(c.GetHeader("X-SIG"), "s1");
  EXPECT_EQ(c.GetHeader("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
}

TEST(ContextTest, FormOnlyFromFormBodiesOfBodyMethods) {
  struct Case {
    const char* method;
    const char* content_type;
    bool parsed;
  } cases[] = {
      {"POST", "application/x-www-form-urlencoded", true},
      {"PUT", "Application/X-WWW-Form-Urlencoded", true},  // media type in any case
      {"POST", "application/json", false},
      {"GET", "application/x-www-form-urlencoded", false},
  };
  for (const auto& tc : cases) {
    // The helper sets POST, so the method is replaced before the context takes the request over.
    // The GET row has a form type and a form body, which leaves its method as the reason for not
    // parsing.
    Request r = Post("/", tc.content_type, "k=v");
    r.method = tc.method;
    Context c(std::move(r));
    EXPECT_EQ(c.GetPostForm("k").has_value(), tc.parsed) << tc.method << " " << tc.content_type;
  }
}

TEST(ContextTest, WithoutRequest) {
  // Without a request the readers give empty strings rather than fail, and route parameters can
  // still be set. The second value for "order_id" replaces the first.
  Context c;
  c.SetParam("order_id", "o1");
  c.SetParam("order_id", "o2");
  EXPECT_FALSE(c.HasRequest());
  EXPECT_EQ(c.Param("order_id"), "o2");
  EXPECT_EQ(c.Param("amount"), "");
  EXPECT_EQ(c.Body(), "");
  EXPECT_EQ(c.Method(), "");
  EXPECT_EQ(c.Query("x"), "");
}

TEST(ContextTest, MalformedPathIsFlagged) {
  // "%2" lacks its second hex digit. In the next line "%2F" is complete and the lone '%' comes
  // after the '?', so it does not count against the path.
  EXPECT_TRUE(Context(Request{.target = "/a%2"}).BadPath());
  EXPECT_FALSE(Context(Request{.target = "/a%2F?x=%"}).BadPath());
}

TEST(ContextTest, AnswerKeepsFirstStatusAndAppendsBody) {
  Context c;
  c.SetHeader("X-A", "1");
  c.SetHeader("x-a", "2");  // replaces, any case
  c.SetHeader("X-Gone", "1");
  c.SetHeader("X-Gone", "");  // removes
  c.Data(201, "", "one");     // no content type
  c.JSON(500, "two");
  EXPECT_EQ(c.ResponseStatus(), 201);
  EXPECT_EQ(c.ResponseBody(), "onetwo");
  // Comparing the whole list also shows that neither the empty content type nor the late JSON call
  // added a header, and that a replaced header takes the newer spelling of its name.
  EXPECT_EQ(c.ResponseHeaders(), (Values{{"x-a", "2"}}));
}

// Records the order in which a chain's handlers ran.
struct Trace {
  std::string text;
  // The handler writes "name>" before the rest of the chain and "<name" after it, so nesting can
  // be read from the text. It captures this, so the Trace must outlive the router's use of it.
  Handler Mark(std::string name, bool next = true) {
    return [this, name, next](Context& c) {
      text += name + ">";
      if (next) c.Next();
      text += "<" + name;
    };
  }
};

TEST(RouterTest, MatchesMethodAndPattern) {
  Router r;
  std::string hit;
  r.POST("/callback/:type/:app_id",
         [&](Context& c) { hit = "post " + c.Param("type") + " " + c.Param("app_id"); });
  r.GET("/callback/:type/:app_id", [&](Context& c) { hit = "get " + c.Param("type"); });
  // Registered after the ":type" pattern that also matches "/callback/fixed/9", so taking the
  // first match would pick the wrong handler.
  r.POST("/callback/fixed/:app_id", [&](Context& c) { hit = "fixed " + c.Param("app_id"); });
  r.POST("/order/list", [&](Context&) { hit = "list"; });

  struct Case {
    const char* method;
    const char* target;
    const char* hit;  // empty: 404
  } cases[] = {
      {"POST", "/callback/alipayPc/1001?x=1", "post alipayPc 1001"},
      {"GET", "/callback/wx/7", "get wx"},
      {"POST", "/callback/fixed/9", "fixed 9"},  // fixed segment wins over a parameter
      {"POST", "/callback/a%2Fb/9", ""},         // decoded '/' splits the segment
      {"POST", "/callback//9", ""},              // empty parameter
      {"POST", "/order/list", "list"},
      {"POST", "/order/list/", ""},  // no trailing-slash guessing
      {"PUT", "/order/list", ""},    // no route for the method
      {"POST", "/callback/wx", ""},
  };
  for (const auto& tc : cases) {
    // Text left from the previous row would make a 404 row fail, since those rows expect no
    // handler to have written.
    hit.clear();
    Context c(Request{.method = tc.method, .target = tc.target});
    r.Serve(c);
    EXPECT_EQ(hit, tc.hit) << tc.method << " " << tc.target;
    if (std::string(tc.hit).empty()) {
      EXPECT_EQ(c.ResponseStatus(), 404) << tc.target;
      EXPECT_EQ(c.ResponseBody(), "404 page not found");
    } else {
      // These handlers write no answer, so 200 is the status a context starts with.
      EXPECT_EQ(c.ResponseStatus(), 200) << tc.target;
    }
  }
}

TEST(RouterTest, RejectsBadPatterns) {
  Router r;
  r.GET("/a/:x", [](Context&) {});
  // Parameter names do not tell patterns apart: ":x" and ":y" match the same paths, so the second
  // could not be chosen reliably.
  EXPECT_THROW(r.GET("/a/:y", [](Context&) {}), std::invalid_argument);  // same shape
  EXPECT_THROW(r.GET("a", [](Context&) {}), std::invalid_argument);
  EXPECT_THROW(r.GET("/a/:", [](Context&) {}), std::invalid_argument);
  r.POST("/a/:x", [](Context&) {});  // other method: fine
}

TEST(RouterTest, MiddlewareRunsInOrderAlsoWithoutRoute) {
  Trace trace;
  Router r;
  r.Use(trace.Mark("m1"));
  r.Use([](Context& c) {
    c.SetHeader("X-Layer", "on");
    // Returning without c.Next() ends the chain here; m1, which is further out, still gets to
    // write its closing mark.
    if (c.Method() == "OPTIONS") return c.AbortWithStatus(204);
    c.Next();
  });
  r.GET("/x", trace.Mark("h"));

  Context ok(Request{.target = "/x"});
  r.Serve(ok);
  EXPECT_EQ(trace.text, "m1>h><h<m1");

  trace.text.clear();
  Context preflight(Request{.method = "OPTIONS", .target = "/x"});
  // No OPTIONS route exists, so the chain ends in the 404 handler. The empty body below shows that
  // it was not reached.
  r.Serve(preflight);
  EXPECT_EQ(trace.text, "m1><m1");  // stopped before the handler
  EXPECT_EQ(preflight.ResponseStatus(), 204);
  EXPECT_EQ(preflight.ResponseBody(), "");

  Context missing(Request{.target = "/none"});
  r.Serve(missing);
  EXPECT_EQ(missing.ResponseStatus(), 404);
  // The 404 handler is the last link of the same chain, so headers set by middleware are kept on
  // its answer.
  EXPECT_EQ(missing.ResponseHeader("X-Layer"), "on");
}

// A clock that moves on one second per reading: the first call gives 1000 ms, the second 2000 ms.
// The logger reads it once before and once after the handlers, so each latency is exactly one
// second; a further reading in between would change that.
class FixedClock : public base::Clock {
 public:
  base::TimePoint Now() const override {
    return base::TimePoint(std::chrono::milliseconds(1000 * ++calls_));
  }
  mutable int calls_ = 0;
};

TEST(RouterTest, LoggerAndRecovery) {
  FixedClock clock;
  std::vector<AccessEntry> entries;
  std::vector<std::string> failures;
  Router r;
  // The logger goes first and so wraps the recovery layer. In the other order it would report the
  // failure while the exception passes, before the 500 is set.
  r.Use(Logger([&](const AccessEntry& e) { entries.push_back(e); }, clock));
  r.Use(Recovery([&](std::string_view text) { failures.emplace_back(text); }));
  r.GET("/boom", [](Context&) { throw std::runtime_error("bad input"); });
  r.GET("/late", [](Context& c) {
    c.Data(202, "text/plain", "partial");
    throw std::runtime_error("after answer");
  });

  // The query holds a token, and the entry's path is expected to be "/boom" without it.
  Context boom(Request{.target = "/boom?token=t", .remote_addr = "1.2.3.4:5"});
  r.Serve(boom);
  EXPECT_EQ(boom.ResponseStatus(), 500);
  EXPECT_EQ(boom.ResponseBody(), "");
  Context late(Request{.target = "/late"});
  r.Serve(late);
  EXPECT_EQ(late.ResponseStatus(), 202);  // an answer already written stays

  EXPECT_EQ(failures, (std::vector<std::string>{"handler failed: bad input",
                                                "handler failed: after answer"}));
  // ASSERT ends the test here on a wrong count, so the indexing below stays within the vector.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].method, "GET");
  EXPECT_EQ(entries[0].path, "/boom");
  EXPECT_EQ(entries[0].remote_addr, "1.2.3.4:5");
  EXPECT_EQ(entries[0].status, 500);
  EXPECT_EQ(entries[0].latency, std::chrono::seconds(1));
  EXPECT_EQ(entries[1].status, 202);
  EXPECT_EQ(entries[1].body_size, 7u);
}

}  // namespace
}  // namespace tillwork::http
