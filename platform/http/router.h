#pragma once

// The router: routes by method and path pattern ("/callback/:type/:app_id", a
// ":name" segment matching one non-empty segment), middleware that runs for
// every request (also those without a route, which get 404), and the stock
// middleware: request logging and recovery from a failed handler.
//
// Routes and middleware are set up before serving; Serve may then be called
// from any number of threads.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/clock.h"
#include "platform/http/context.h"

namespace tillwork::http {

class Router {
 public:
  Router();

  // Adds middleware; it runs before the route's handler, in the order added,
  // and calls c.Next() to go on (or not, to end the request there).
  void Use(Handler middleware);

  // Throws std::invalid_argument for a malformed or repeated pattern.
  void Handle(std::string method, std::string_view pattern, Handler handler);
  void GET(std::string_view pattern, Handler handler) {
    Handle("GET", pattern, std::move(handler));
  }
  void POST(std::string_view pattern, Handler handler) {
    Handle("POST", pattern, std::move(handler));
  }

  // Runs the middleware and then the route's handler (or the 404 answer) for
  // the request of c, setting c's route parameters.
  void Serve(Context& c) const;

 private:
  struct Segment {
    std::string text;
    bool param;
  };
  struct Route {
    std::string method;
    std::vector<Segment> segments;
    Handler handler;
  };
  const Route* Match(const Context& c, Values& params) const;

  std::vector<Handler> middleware_;
  std::vector<Route> routes_;
  Handler not_found_;
};

// What the request logger reports once a request has been answered.
struct AccessEntry {
  std::string method;
  std::string path;
  std::string remote_addr;
  int status = 0;
  size_t body_size = 0;
  std::chrono::microseconds latency{0};
};

// The access line of an entry: "http: <status> <method> <path> <remote> <n>us".
std::string AccessLine(const AccessEntry& e);

// Request logging: reports each request to sink after the handlers ran. An
// empty sink writes a line to the standard diagnostic log. Query strings and
// bodies are not reported: they may carry signatures and tokens.
Handler Logger(std::function<void(const AccessEntry&)> sink = {},
               const base::Clock& clock = base::SystemClock());

// Recovery: a handler that throws is reported to sink ("handler failed: " and
// the exception's text; the standard diagnostic log when empty) and, unless it
// answered already, answered with status 500 and no body.
Handler Recovery(std::function<void(std::string_view)> sink = {});

}  // namespace tillwork::http
