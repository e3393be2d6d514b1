/*
 * Matches requests to routes segment by segment and runs them through a chain of middleware ending
 * in a handler. Handle checks and stores patterns; Serve looks the route up, sets its parameters
 * and hands the chain to the context. Logger and Recovery are middleware that wrap the rest of the
 * chain through c.Next(). Registration must be over before serving starts, because a running chain
 * points into the router's own vectors.
 */
#include "platform/http/router.h"

#include <exception>
#include <stdexcept>

#include "platform/base/stdlog.h"

namespace tillwork::http {
namespace {

// The path must not be empty; callers check for the leading '/' first. "/order/list/" gives
// "order", "list" and "", which is why a trailing slash makes a different route. The views point
// into the caller's text.
std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> out;
  path.remove_prefix(1);  // leading '/'
  for (;;) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

Router::Router() {
  not_found_ = [](Context& c) {
    // Middleware may have answered and still called c.Next(); that answer is then left alone.
    if (!c.Written()) c.Data(404, "text/plain", "404 page not found");
  };
}

void Router::Use(Handler middleware) { middleware_.push_back(std::move(middleware)); }

// The route is stored after all checks have passed, so a throw leaves the table as it was.
void Router::Handle(std::string method, std::string_view pattern, Handler handler) {
  if (pattern.empty() || pattern.front() != '/') {
    throw std::invalid_argument("route pattern must begin with '/': " + std::string(pattern));
  }
  Route route{std::move(method), {}, std::move(handler)};
  for (std::string_view s : Split(pattern)) {
    bool param = !s.empty() && s.front() == ':';
    if (param && s.size() == 1) {
      throw std::invalid_argument("route parameter without a name: " + std::string(pattern));
    }
    route.segments.push_back({std::string(param ? s.substr(1) : s), param});
  }
  for (const Route& r : routes_) {
    if (r.method != route.method || r.segments.size() != route.segments.size()) continue;
    bool same = true;
    for (size_t i = 0; i < r.segments.size() && same; ++i) {
      const Segment &a = r.segments[i], &b = route.segments[i];
      // Two parameters count as equal whatever their names, while fixed segments must have the
      // same text.
      same = a.param == b.param && (a.param || a.text == b.text);
    }
    if (same) throw std::invalid_argument("route registered twice: " + std::string(pattern));
  }
  routes_.push_back(std::move(route));
}

// The route whose segments all match; where several do, the one with a fixed
// segment at the first place where they differ.
const Router::Route* Router::Match(const Context& c, Values& params) const {
  const std::string& path = c.Path();
  if (path.empty() || path.front() != '/') return nullptr;
  std::vector<std::string_view> parts = Split(path);
  const Route* best = nullptr;
  for (const Route& r : routes_) {
    if (r.method != c.Method() || r.segments.size() != parts.size()) continue;
    bool ok = true;
    for (size_t i = 0; i < parts.size() && ok; ++i) {
      const Segment& s = r.segments[i];
      ok = s.param ? !parts[i].empty() : s.text == parts[i];
    }
    if (!ok) continue;
    if (best != nullptr) {
      // For "/callback/fixed/9" the patterns "/callback/:type/:app_id" and
      // "/callback/fixed/:app_id" first differ at the second segment, and the fixed one wins. Two
      // matching routes do differ somewhere, since Handle refuses a repeated shape.
      for (size_t i = 0; i < parts.size(); ++i) {
        if (best->segments[i].param != r.segments[i].param) {
          if (!r.segments[i].param) best = &r;
          break;
        }
      }
    } else {
      best = &r;
    }
  }
  // Parameters are filled in once the winner is known, so routes that lost leave none behind.
  if (best != nullptr) {
    for (size_t i = 0; i < parts.size(); ++i) {
      if (best->segments[i].param) params.emplace_back(best->segments[i].text, parts[i]);
    }
  }
  return best;
}

void Router::Serve(Context& c) const {
  Values params;
  const Route* route = Match(c, params);
  // Set before the chain runs, so middleware can read the route parameters too.
  for (auto& [k, v] : params) c.SetParam(std::move(k), std::move(v));
  // The chain borrows the handlers rather than copying them; adding a route or middleware during a
  // request could move them away.
  std::vector<const Handler*> chain;
  chain.reserve(middleware_.size() + 1);
  for (const Handler& m : middleware_) chain.push_back(&m);
  chain.push_back(route != nullptr ? &route->handler : &not_found_);
  c.Run(std::move(chain));
}

std::string AccessLine(const AccessEntry& e) {
  return base::Sprintf("http: %d %s %s %s %dus", e.status, e.method, e.path, e.remote_addr,
                       static_cast<long long>(e.latency.count()));
}

// The clock is kept by reference and must outlive the returned handler.
Handler Logger(std::function<void(const AccessEntry&)> sink, const base::Clock& clock) {
  if (!sink) {
    sink = [](const AccessEntry& e) { base::stdlog::Output(AccessLine(e)); };
  }
  return [sink = std::move(sink), &clock](Context& c) {
    base::TimePoint start = clock.Now();
    auto report = [&] {
      sink(AccessEntry{
          .method = c.Method(),
          .path = c.Path(),
          .remote_addr = c.RemoteAddr(),
          .status = c.ResponseStatus(),
          .body_size = c.ResponseBody().size(),
          .latency = std::chrono::duration_cast<std::chrono::microseconds>(clock.Now() - start),
      });
    };
    try {
      c.Next();
    } catch (...) {
      report();  // a recovery layer further out sets the answer
      // Passing the exception on lets a recovery layer further out see the failure; swallowing it
      // would leave the request without its 500.
      throw;
    }
    report();
  };
}

Handler Recovery(std::function<void(std::string_view)> sink) {
  if (!sink) sink = [](std::string_view text) { base::stdlog::Println("http:", text); };
  return [sink = std::move(sink)](Context& c) {
    // The text is copied out because the exception is gone once its catch block ends, and the sink
    // is called after that.
    std::string failure;
    try {
      c.Next();
      return;
    } catch (const std::exception& e) {
      failure = std::string("handler failed: ") + e.what();
    } catch (...) {
      failure = "handler failed";
    }
    sink(failure);
    if (!c.Written()) c.AbortWithStatus(500);
    // Reached on both paths, so the chain is also aborted when an answer was already written.
    c.Abort();
  };
}

}  // namespace tillwork::http
