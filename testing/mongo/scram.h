#pragma once

// The server side of a SCRAM-SHA-1 / SCRAM-SHA-256 exchange as MongoDB drivers
// run it: the SHA-1 variant hashes the password first as MD5 of
// "user:mongo:password". Passwords are taken as given (ASCII in tests).

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace tillwork::testing {

// What a server keeps for one user and one mechanism.
struct ScramCredentials {
  std::string mechanism;  // "SCRAM-SHA-1" or "SCRAM-SHA-256"
  std::string user;
  std::string salt;
  int iterations = 4096;
  std::string stored_key;
  std::string server_key;

  // Derives the keys from the password with a fresh random salt; false for an
  // unknown mechanism.
  static bool Make(std::string_view mechanism, std::string_view user, std::string_view password,
                   ScramCredentials& out);
};

// One conversation: Start takes the client-first message and gives the
// server-first; Finish takes the client-final and gives the server-final
// (its "v=" signature) once the client's proof holds.
class ScramConversation {
 public:
  explicit ScramConversation(const ScramCredentials& credentials) : cred_(credentials) {}

  [[nodiscard]] base::Result<std::string> Start(std::string_view client_first);
  [[nodiscard]] base::Result<std::string> Finish(std::string_view client_final);

 private:
  const ScramCredentials& cred_;
  std::string gs2_header_;
  std::string client_first_bare_;
  std::string server_first_;
  std::string nonce_;
  bool started_ = false;
};

std::string Base64Encode(std::string_view data);
// Standard alphabet with padding; nothing on malformed input.
bool Base64Decode(std::string_view text, std::string& out);

}  // namespace tillwork::testing
