/*
 * Sends a POST and reduces the answer to a body or an error. Post first rewrites the header names
 * through CanonicalHeaderKey, merging names that become equal, then sends the request with the
 * calling thread's client. Transport errors pass through unchanged.
 */
#include "utils/post.h"

#include "platform/httpclient/client.h"

namespace tillwork::utils {
namespace {

// The characters HTTP allows in a token. Space, colon, control characters and bytes above 127 fall
// through to false.
bool IsTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

httpclient::Client& SharedClient() {
  // One per thread: each keeps its own reused connections.
  thread_local httpclient::Client client;
  return client;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  if (!ValidName(name)) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

base::Result<std::string> Post(const std::string& address, std::string_view body,
                               const std::map<std::string, std::string>& header, bool isHttps) {
  (void)isHttps;  // every TLS connection is verified
  // Setting a canonical name twice keeps the later value, as a header set does.
  std::map<std::string, std::string> canonical;
  // The map is walked in byte order, where capitals come before small letters: given both
  // "Content-Type" and "content-type", the value of the latter is sent.
  for (const auto& [name, value] : header)
    canonical.insert_or_assign(CanonicalHeaderKey(name), value);
  httpclient::Request req;
  req.method = "POST";
  req.url = address;
  req.body = std::string(body);
  req.headers.assign(canonical.begin(), canonical.end());
  auto resp = SharedClient().Do(req);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200) return base::Fail(resp->status_line);
  // The move must be explicit, because a member of a local is not moved by a plain return.
  return std::move(resp->body);
}

}  // namespace tillwork::utils
