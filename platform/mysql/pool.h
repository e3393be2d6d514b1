#pragma once

// A pool of MariaDB connections. Statements with arguments run as server-side
// prepared statements (kept per connection); statements without arguments run
// as plain queries. Results are read whole, as text per column, before the
// connection goes back to the pool. Safe for many threads.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/error.h"
#include "platform/mysql/rows.h"

namespace tillwork::mysql {

// A statement argument; std::monostate is NULL.
using Value = std::variant<std::monostate, int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t,
                           uint32_t, uint64_t, float, double, std::string, Bytes>;

struct Options {
  std::string host = "127.0.0.1";
  int port = 3306;
  std::string user;
  std::string password;
  std::string database;
  std::string charset = "utf8mb4";
};

struct ExecResult {
  int64_t last_insert_id = 0;
  // Rows changed (an update that writes the values a row already has counts 0).
  int64_t rows_affected = 0;
};

class Conn;

// The statements of one transaction, on the one connection that runs it.
class Tx {
 public:
  [[nodiscard]] base::Result<ExecResult> Exec(std::string_view sql,
                                              std::span<const Value> args = {});
  [[nodiscard]] base::Result<Rows> Query(std::string_view sql, std::span<const Value> args = {});

 private:
  friend class Pool;
  explicit Tx(Conn& c) : c_(c) {}
  Conn& c_;
};

class Pool {
 public:
  // Makes the pool; no connection is opened until one is needed (see Ping).
  [[nodiscard]] static base::Result<std::shared_ptr<Pool>> Open(Options options);

  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Idle connections kept for reuse (default 2); n <= 0 keeps none. A
  // connection given back while a caller waits for one goes to that caller,
  // whatever this limit.
  void SetMaxIdleConns(int n);
  // Open connections at most; n <= 0 means no limit (the default). Callers wait
  // for a connection while the limit is reached.
  void SetMaxOpenConns(int n);

  [[nodiscard]] base::Status Ping();
  [[nodiscard]] base::Result<ExecResult> Exec(std::string_view sql,
                                              std::span<const Value> args = {});
  [[nodiscard]] base::Result<Rows> Query(std::string_view sql, std::span<const Value> args = {});
  [[nodiscard]] Row QueryRow(std::string_view sql, std::span<const Value> args = {}) {
    return Row(Query(sql, args));
  }
  // Runs fn's statements as one transaction on one connection: committed when
  // fn succeeds, rolled back when it fails (its error is returned). When the
  // server ends the transaction as a deadlock's victim, it runs again, fn
  // included, a few times at most.
  [[nodiscard]] base::Status Transact(const std::function<base::Status(Tx&)>& fn);

  // Closes the idle connections; busy ones close when they come back. Later
  // calls fail with "database is closed".
  void Close();

  struct Stats {
    int open = 0;
    int idle = 0;
    int waiting = 0;  // callers waiting for a connection
  };
  Stats GetStats() const;

 private:
  explicit Pool(Options options);

  // A connection, from the idle list or freshly made; `reused` tells which.
  base::Result<std::unique_ptr<Conn>> Acquire(bool& reused);
  void Release(std::unique_ptr<Conn> conn);
  // Applies the limits to the idle list; what no longer fits goes to `drop`.
  void TrimIdleLocked(std::vector<std::unique_ptr<Conn>>& drop);
  // Runs fn on a pooled connection, once more on a fresh one when a reused
  // connection turns out dead before anything was executed.
  template <class T, class F>
  base::Result<T> WithConn(F&& fn);

  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int open_ = 0;
  int waiting_ = 0;
  // Connections given back for the callers waiting; they never count as idle.
  std::vector<std::unique_ptr<Conn>> handed_;
  int max_idle_ = 2;
  int max_open_ = 0;
  bool closed_ = false;
};

}  // namespace tillwork::mysql
