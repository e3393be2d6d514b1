#pragma once

// A pooled Redis client on one server and one numbered database, safe for many
// threads, with the commands the system uses. Server errors come back as
// values carrying Redis's own text; an absent key or field is the error Nil().

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

struct redisContext;

namespace tillwork::redis {

// "redis: nil": the answer for an absent key or hash field.
const base::Error& Nil();

// One answer of the server.
struct Reply {
  enum class Type { Nil, String, Status, Integer, Array, Error };
  Type type = Type::Nil;
  std::string str;  // String, Status and Error texts
  int64_t integer = 0;
  std::vector<Reply> elements;
};

struct Options {
  std::string addr;      // host:port ("[::1]:6379" for IPv6)
  std::string password;  // AUTH when not empty
  int db = 0;            // SELECT when not 0
  // Connections open at most; a caller waits for a free one beyond that.
  // 0: ten per hardware thread.
  int pool_size = 0;
  // Time to connect; none when absent.
  std::optional<std::chrono::milliseconds> dial_timeout = std::chrono::seconds(5);
  // Time to wait for an answer; none when absent.
  std::optional<std::chrono::milliseconds> io_timeout;
};

class Client {
 public:
  // Connects lazily: the first command opens the first connection.
  explicit Client(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Options& options() const { return options_; }

  // Any command; a server error reply is returned as an error with its text.
  [[nodiscard]] base::Result<Reply> Do(const std::vector<std::string>& args);
  // Several commands on one connection in order, every answer as it came
  // (error replies included); only transport failures are errors.
  [[nodiscard]] base::Result<std::vector<Reply>> DoAll(
      const std::vector<std::vector<std::string>>& commands);

  [[nodiscard]] base::Status Ping();
  // The value, or Nil() when the key is absent.
  [[nodiscard]] base::Result<std::string> Get(std::string_view key);
  // SET key value NX with an expiry (none when ttl is 0): true when set.
  [[nodiscard]] base::Result<bool> SetNX(std::string_view key, std::string_view value,
                                         std::chrono::milliseconds ttl);
  // The number of keys removed.
  [[nodiscard]] base::Result<int64_t> Del(const std::vector<std::string>& keys);
  [[nodiscard]] base::Result<int64_t> Incr(std::string_view key);
  // The number of the given keys that exist.
  [[nodiscard]] base::Result<int64_t> Exists(const std::vector<std::string>& keys);
  // True when the key exists and got the expiry.
  [[nodiscard]] base::Result<bool> Expire(std::string_view key, std::chrono::seconds ttl);
  // The field's value, or Nil() when the hash or the field is absent.
  [[nodiscard]] base::Result<std::string> HGet(std::string_view key, std::string_view field);
  // The number of fields added (not counting updated ones).
  [[nodiscard]] base::Result<int64_t> HSet(std::string_view key, std::string_view field,
                                           std::string_view value);
  [[nodiscard]] base::Result<int64_t> HIncrBy(std::string_view key, std::string_view field,
                                              int64_t increment);

 private:
  base::Result<redisContext*> acquire();
  void release(redisContext* c, bool reusable);
  base::Result<redisContext*> connect();

  Options options_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<redisContext*> idle_;
  int open_ = 0;
  int max_open_ = 0;
};

// Splits "host:port" (brackets around an IPv6 host allowed).
[[nodiscard]] base::Result<std::pair<std::string, int>> SplitAddr(std::string_view addr);

}  // namespace tillwork::redis
