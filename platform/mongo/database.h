#pragma once

// MongoDB access over libmongoc: a database handle (its name and a pool of
// connections) and the one read the service makes, a find by "_id" projected to
// one field.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace tillwork::mongo {

struct DialInfo {
  std::vector<std::string> Addrs;  // host:port each
  std::string Database;            // also the database the user is authenticated against
  std::string User;                // empty: no authentication
  std::string Password;
  int PoolLimit = 0;                        // connections at most; 0 or less: the driver's default
  std::chrono::milliseconds Timeout{5000};  // connect, server selection and socket reads
};

// The error of a find that matched no document.
const base::Error& ErrNotFound();

// A document's text fields by name.
using Document = std::map<std::string, std::string>;

class Database {
 public:
  // Connects and checks the server with a ping (authenticating when a user is
  // given); fails when no server answers within the time-out or the login fails.
  [[nodiscard]] static base::Result<std::shared_ptr<const Database>> Dial(const DialInfo& info);

  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::string& Name() const { return name_; }

  // The document of `collection` whose "_id" equals `id`, with only `field`
  // asked for (the server adds "_id"). Fields whose values are not texts are
  // left out. ErrNotFound when no document matches. The text and the number
  // overloads match differently typed ids: "1001" does not find _id 1001, so a
  // caller whose collection keys ids as texts passes a number as its decimal
  // text. Safe to call from any thread.
  [[nodiscard]] base::Result<Document> FindOneById(std::string_view collection, std::string_view id,
                                                   std::string_view field) const;
  [[nodiscard]] base::Result<Document> FindOneById(std::string_view collection, std::int64_t id,
                                                   std::string_view field) const;

 private:
  struct Pool;
  Database(std::string name, std::unique_ptr<Pool> pool);

  std::string name_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace tillwork::mongo
