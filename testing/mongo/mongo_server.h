#pragma once

// A loopback server speaking MongoDB's wire protocol as libmongoc uses it, over
// in-memory collections a test fills: the handshake (answering as a standalone
// server), ping, SCRAM-SHA-256 / SCRAM-SHA-1 login of one user, find by "_id"
// with a projection, and endSessions. Any other command gets an error reply.
// Each connection is served on a thread of its own.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tillwork::testing {

struct MongoServerOptions {
  // The user and the database it is defined in (its authentication database).
  // With an empty user no login is asked for.
  std::string user;
  std::string password;
  std::string auth_database = "admin";
  // What the user can log in with, in the order the server offers them.
  std::vector<std::string> mechanisms{"SCRAM-SHA-256", "SCRAM-SHA-1"};
};

class MongoServer {
 public:
  explicit MongoServer(MongoServerOptions options = {});
  ~MongoServer();
  MongoServer(const MongoServer&) = delete;
  MongoServer& operator=(const MongoServer&) = delete;

  int Port() const;
  std::string Addr() const;  // "127.0.0.1:<port>"

  // Adds a document to database.collection, given as extended JSON
  // ({"_id": {"$numberLong": "1001"}} for a 64-bit number) or as BSON bytes.
  // Throws std::invalid_argument when it is malformed, has no "_id" or repeats one.
  void Insert(std::string_view database, std::string_view collection, std::string_view json);
  void InsertBson(std::string_view database, std::string_view collection,
                  std::span<const std::uint8_t> bson);

  // Names of the commands received so far, in order.
  std::vector<std::string> CommandNames() const;
  // The last command of that name as relaxed extended JSON ("" when none; login
  // commands are kept by name only).
  std::string LastCommand(std::string_view name) const;

  // Closes the listener and every connection; later connections are refused.
  void Stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tillwork::testing
