/*
 * A blocking Redis client over a bounded pool of hiredis connections. The typed commands build an
 * argument list and pass through Do to DoAll, which takes a connection with acquire, sends
 * everything in one go with RoundTrip and hands the connection back with release. Replies are
 * copied into Reply values, which AsInteger and AsString then check and unwrap. Transport failures
 * cost the connection, while error replies from the server leave it usable. mu_ guards idle_ and
 * open_, where open_ counts idle, busy and still dialling connections alike.
 */
#include "platform/redis/client.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <charconv>
#include <thread>
#include <utility>

namespace tillwork::redis {
namespace {

// Splits off whole seconds because tv_usec has to stay below one million: 1500 ms becomes 1 s and
// 500000 us.
timeval ToTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

// Copies the reply deeply, arrays by recursion, so the hiredis object can be freed right
// afterwards.
Reply Convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::String;
      // The explicit length keeps values with zero bytes whole.
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::Status;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::Error;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::Integer;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::Array;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    // Takes in the nil reply as well as any reply type not listed above.
    default:
      out.type = Reply::Type::Nil;
      break;
  }
  return out;
}

// hiredis returns a null context when it cannot allocate one, so there is no error text to read in
// that case.
base::Error TransportError(const Options& o, const redisContext* c) {
  return base::Error("redis: " + o.addr + ": " + (c != nullptr ? c->errstr : "out of memory"));
}

// Sends the commands and reads one answer each.
base::Result<std::vector<Reply>> RoundTrip(redisContext* c, const Options& o,
                                           const std::vector<std::vector<std::string>>& cmds) {
  // Both arrays point into cmds and are refilled per command, which works because hiredis formats
  // the command into its own output buffer during the append.
  std::vector<const char*> argv;
  std::vector<size_t> argvlen;
  for (const auto& cmd : cmds) {
    // Commands before this one may already sit in the output buffer, so after this error, as after
    // any other, the caller must discard the connection.
    if (cmd.empty()) return base::Fail("redis: empty command");
    argv.clear();
    argvlen.clear();
    for (const auto& a : cmd) {
      argv.push_back(a.data());
      argvlen.push_back(a.size());
    }
    // Only buffers the command; the first redisGetReply below writes them all out, so a batch
    // costs one round trip.
    if (redisAppendCommandArgv(c, static_cast<int>(argv.size()), argv.data(), argvlen.data()) !=
        REDIS_OK) {
      return std::unexpected(TransportError(o, c));
    }
  }
  std::vector<Reply> replies;
  replies.reserve(cmds.size());
  for (size_t i = 0; i < cmds.size(); ++i) {
    void* raw = nullptr;
    if (redisGetReply(c, &raw) != REDIS_OK || raw == nullptr) {
      return std::unexpected(TransportError(o, c));
    }
    auto* r = static_cast<redisReply*>(raw);
    // An error reply is stored like any other, so one failing command does not hide the answers to
    // the rest.
    replies.push_back(Convert(r));
    freeReplyObject(r);
  }
  return replies;
}

base::Result<int64_t> AsInteger(base::Result<Reply> r) {
  if (!r) return std::unexpected(r.error());
  if (r->type != Reply::Type::Integer) return base::Fail("redis: unexpected reply type");
  return r->integer;
}

base::Result<std::string> AsString(base::Result<Reply> r) {
  if (!r) return std::unexpected(r.error());
  // Turns a missing value into the Nil error, so callers can tell it from an empty string, which
  // is a success.
  if (r->type == Reply::Type::Nil) return std::unexpected(Nil());
  if (r->type != Reply::Type::String && r->type != Reply::Type::Status) {
    return base::Fail("redis: unexpected reply type");
  }
  return std::move(r->str);
}

}  // namespace

const base::Error& Nil() {
  static const base::Error nil = base::Error::Sentinel("redis: nil");
  return nil;
}

// Splits at the last colon, since an IPv6 host has colons of its own: "[::1]:6379" gives "::1" and
// 6379.
base::Result<std::pair<std::string, int>> SplitAddr(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return base::Fail("redis: address " + std::string(addr) + ": missing port");
  }
  std::string_view host = addr.substr(0, colon);
  std::string_view port_text = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  int port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // Comparing end with the end of the text refuses trailing characters such as "6379x", which
  // from_chars alone would accept as 6379.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port <= 0 ||
      port > 65535 || host.empty()) {
    return base::Fail("redis: address " + std::string(addr) + ": invalid host or port");
  }
  return std::make_pair(std::string(host), port);
}

// Opens no connection yet. Without a configured size the pool allows 10 per hardware thread, 80 on
// 8 threads; hardware_concurrency may return 0, and max then keeps the limit at 10.
Client::Client(Options options) : options_(std::move(options)) {
  max_open_ = options_.pool_size > 0
                  ? options_.pool_size
                  : 10 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// Connections in use are not in idle_, so all calls must have returned before the client is
// destroyed.
Client::~Client() {
  for (redisContext* c : idle_) redisFree(c);
}

base::Result<redisContext*> Client::connect() {
  auto hp = SplitAddr(options_.addr);
  if (!hp) return std::unexpected(hp.error());
  redisContext* c = options_.dial_timeout
                        ? redisConnectWithTimeout(hp->first.c_str(), hp->second,
                                                  ToTimeval(*options_.dial_timeout))
                        : redisConnect(hp->first.c_str(), hp->second);
  if (c == nullptr || c->err) {
    base::Error e = TransportError(options_, c);
    if (c != nullptr) redisFree(c);
    return std::unexpected(e);
  }
  if (options_.io_timeout) {
    redisSetTimeout(c, ToTimeval(*options_.io_timeout));
  } else {
    redisSetTimeout(c, timeval{});  // the dial time-out must not bound answers
  }
  // AUTH goes first because a password-protected server refuses SELECT until then. Both are sent
  // together.
  std::vector<std::vector<std::string>> setup;
  if (!options_.password.empty()) setup.push_back({"AUTH", options_.password});
  if (options_.db != 0) setup.push_back({"SELECT", std::to_string(options_.db)});
  if (!setup.empty()) {
    auto replies = RoundTrip(c, options_, setup);
    if (!replies) {
      redisFree(c);
      return std::unexpected(replies.error());
    }
    // RoundTrip reports a refused AUTH or SELECT as a plain reply, so it has to be looked for
    // here; otherwise a connection on the wrong database could enter the pool.
    for (const Reply& r : *replies) {
      if (r.type == Reply::Type::Error) {
        redisFree(c);
        return base::Fail(r.str);
      }
    }
  }
  return c;
}

base::Result<redisContext*> Client::acquire() {
  {
    std::unique_lock lock(mu_);
    // Waits without a time limit until a connection is idle or there is room to open one.
    freed_.wait(lock, [&] { return !idle_.empty() || open_ < max_open_; });
    if (!idle_.empty()) {
      redisContext* c = idle_.back();
      idle_.pop_back();
      return c;
    }
    // The place is claimed before dialling, which happens outside the lock: other threads can go
    // on using the pool meanwhile, yet cannot push it over max_open_.
    ++open_;
  }
  auto c = connect();
  if (!c) {
    // Gives the claimed place back and wakes a waiter, which may now try to dial itself.
    std::lock_guard lock(mu_);
    --open_;
    freed_.notify_one();
  }
  return c;
}

void Client::release(redisContext* c, bool reusable) {
  {
    std::lock_guard lock(mu_);
    if (reusable) {
      idle_.push_back(c);
      // Null marks the connection as owned by the pool again, so it is not freed below.
      c = nullptr;
    } else {
      --open_;
    }
  }
  if (c != nullptr) redisFree(c);
  // Needed in both cases: either a connection became idle or a place became free.
  freed_.notify_one();
}

base::Result<std::vector<Reply>> Client::DoAll(
    const std::vector<std::vector<std::string>>& commands) {
  auto c = acquire();
  if (!c) return std::unexpected(c.error());
  auto replies = RoundTrip(*c, options_, commands);
  // A failed round trip may leave answers unread, which the next user would take for its own, so
  // such a connection is closed.
  release(*c, replies.has_value());
  return replies;
}

base::Result<Reply> Client::Do(const std::vector<std::string>& args) {
  auto replies = DoAll({args});
  if (!replies) return std::unexpected(replies.error());
  // One command went in, so a successful DoAll holds exactly one reply. Here, unlike in DoAll, an
  // error reply becomes an error.
  Reply& r = replies->front();
  if (r.type == Reply::Type::Error) return base::Fail(std::move(r.str));
  return std::move(r);
}

base::Status Client::Ping() {
  auto r = Do({"PING"});
  if (!r) return std::unexpected(r.error());
  return {};
}

base::Result<std::string> Client::Get(std::string_view key) {
  return AsString(Do({"GET", std::string(key)}));
}

// Sends, for 1500 ms, SET key value PX 1500 NX; a ttl of zero or less leaves out PX, so the key
// does not expire. The server answers nil when the key already exists, which yields false and not
// an error.
base::Result<bool> Client::SetNX(std::string_view key, std::string_view value,
                                 std::chrono::milliseconds ttl) {
  std::vector<std::string> args{"SET", std::string(key), std::string(value)};
  if (ttl.count() > 0) {
    args.push_back("PX");
    args.push_back(std::to_string(ttl.count()));
  }
  args.push_back("NX");
  auto r = Do(args);
  if (!r) return std::unexpected(r.error());
  return r->type != Reply::Type::Nil;
}

// Returns how many keys were removed; absent ones do not count.
base::Result<int64_t> Client::Del(const std::vector<std::string>& keys) {
  std::vector<std::string> args{"DEL"};
  args.insert(args.end(), keys.begin(), keys.end());
  return AsInteger(Do(args));
}

base::Result<int64_t> Client::Incr(std::string_view key) {
  return AsInteger(Do({"INCR", std::string(key)}));
}

// A key listed twice is counted twice, so the result can exceed the number of distinct keys.
base::Result<int64_t> Client::Exists(const std::vector<std::string>& keys) {
  std::vector<std::string> args{"EXISTS"};
  args.insert(args.end(), keys.begin(), keys.end());
  return AsInteger(Do(args));
}

// The server answers 0 when the key does not exist, so false means that no expiry was set.
base::Result<bool> Client::Expire(std::string_view key, std::chrono::seconds ttl) {
  auto n = AsInteger(Do({"EXPIRE", std::string(key), std::to_string(ttl.count())}));
  if (!n) return std::unexpected(n.error());
  return *n == 1;
}

// A missing key and a missing field both end in the Nil error.
base::Result<std::string> Client::HGet(std::string_view key, std::string_view field) {
  return AsString(Do({"HGET", std::string(key), std::string(field)}));
}

// Returns 1 for a new field and 0 when an existing one was overwritten, so 0 is no failure.
base::Result<int64_t> Client::HSet(std::string_view key, std::string_view field,
                                   std::string_view value) {
  return AsInteger(Do({"HSET", std::string(key), std::string(field), std::string(value)}));
}

// Returns the value after the change; a missing field starts at 0, and a negative increment
// subtracts.
base::Result<int64_t> Client::HIncrBy(std::string_view key, std::string_view field,
                                      int64_t increment) {
  return AsInteger(
      Do({"HINCRBY", std::string(key), std::string(field), std::to_string(increment)}));
}

}  // namespace tillwork::redis
