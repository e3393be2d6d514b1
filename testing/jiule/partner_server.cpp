/*
 * Records partner requests and answers them with a reply the test sets, or with 401 when a chosen
 * signature check fails. Multipart bodies are split into named parts on arrival; the two signature
 * schemes build their text differently, one from those parts and the other from form fields and
 * headers. Settings and records are shared between server threads and the test under one mutex.
 */
#include "testing/jiule/partner_server.h"

#include <openssl/evp.h>
#include <strings.h>

#include <cctype>
#include <cstdio>

namespace tillwork::testing {

// Expects the boundary right at the start of the body and CRLF line ends. On a fault it sets
// problem and returns the parts read so far; on success problem is left untouched.
std::map<std::string, std::string> ParseMultipart(const std::string& content_type,
                                                  const std::string& body, std::string& problem) {
  std::map<std::string, std::string> parts;
  const std::string prefix = "multipart/form-data; boundary=";
  // The rest of the header after the prefix is taken as the boundary, so this parameter must be
  // the last one.
  if (content_type.rfind(prefix, 0) != 0 || content_type.size() == prefix.size()) {
    problem = "content type " + content_type;
    return parts;
  }
  const std::string delimiter = "--" + content_type.substr(prefix.size());
  size_t pos = body.find(delimiter);
  if (pos != 0) {
    problem = "body does not start with the boundary";
    return parts;
  }
  while (true) {
    // At the top of each round pos stands on a delimiter. What follows decides: "--" ends the
    // body, a line break starts a part, and anything else is malformed.
    pos += delimiter.size();
    if (body.compare(pos, 2, "--") == 0) return parts;  // closing delimiter
    if (body.compare(pos, 2, "\r\n") != 0) break;
    pos += 2;
    const size_t head_end = body.find("\r\n\r\n", pos);
    const size_t next = body.find("\r\n" + delimiter, pos);
    // A header end found beyond the next delimiter belongs to a later part, so this part has none.
    if (head_end == std::string::npos || next == std::string::npos || head_end > next) break;
    const std::string head = body.substr(pos, head_end - pos);
    const size_t name_at = head.find("name=\"");
    if (name_at == std::string::npos) break;
    // The 6 is the length of name=" including its opening quote.
    const size_t name_end = head.find('"', name_at + 6);
    if (name_end == std::string::npos) break;
    const std::string name = head.substr(name_at + 6, name_end - name_at - 6);
    // Skips the four characters of the blank line; the value ends before the line break that
    // precedes the delimiter. A repeated name keeps its last value.
    parts[name] = body.substr(head_end + 4, next - head_end - 4);
    // Steps over that line break, so that pos is on the delimiter again for the next round.
    pos = next + 2;
  }
  problem = "malformed multipart body";
  return parts;
}

std::string PartnerOrderServer::Request::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

PartnerOrderServer::PartnerOrderServer(bool tls) {
  server_ = std::make_unique<HttpServer>([this](const HttpRequest& req) { return Handle(req); },
                                         HttpServer::Options{.tls = tls});
}

// Joins the server threads, which call Handle() on this object, before its members go away.
PartnerOrderServer::~PartnerOrderServer() { server_->Stop(); }

std::string PartnerOrderServer::BaseUrl() const { return server_->BaseUrl(); }

void PartnerOrderServer::SetReply(int status, std::string body) {
  std::lock_guard lock(mu_);
  status_ = status;
  body_ = std::move(body);
}

std::vector<PartnerOrderServer::Request> PartnerOrderServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

namespace {

// The 16 digest bytes give 32 lower-case digits; buf holds two digits and the terminator.
std::string md5Lower(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
  std::string hex;
  char buf[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", digest[i]);
    hex += buf;
  }
  return hex;
}

std::string formDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() &&
               std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      // "%2B" gives 2 * 16 + 11 = 43, a plus sign. The digit tests above keep stoi from throwing
      // on other text.
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// name -> value of a form body; the first value of a name.
std::map<std::string, std::string> formFields(std::string_view body) {
  std::map<std::string, std::string> out;
  while (!body.empty()) {
    const size_t amp = body.find('&');
    const std::string_view pair = body.substr(0, amp);
    const size_t eq = pair.find('=');
    // emplace leaves an existing entry alone, so "a=1&a=2" keeps "1". The map also sorts by name,
    // which the signature text relies on.
    out.emplace(formDecode(pair.substr(0, eq)),
                eq == std::string_view::npos ? "" : formDecode(pair.substr(eq + 1)));
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
  }
  return out;
}

}  // namespace

// Replaces whichever check was chosen before; later requests are tested against this key.
void PartnerOrderServer::CheckJiuLeSign(std::string app_key) {
  std::lock_guard lock(mu_);
  check_ = Check::kJiuLe;
  key_ = std::move(app_key);
}

void PartnerOrderServer::CheckLeHaiSign(std::string app_key, std::string secret) {
  std::lock_guard lock(mu_);
  check_ = Check::kLeHai;
  key_ = std::move(app_key);
  secret_ = std::move(secret);
}

// The request is recorded before its signature is tested, so refused ones appear in Requests() as
// well. Without a chosen check the set reply is sent.
HttpResponse PartnerOrderServer::Handle(const HttpRequest& req) {
  Request got{req.method, req.path, req.Header("Content-Type"), req.headers, req.body, {}, {}};
  if (got.content_type.rfind("multipart/", 0) == 0) {
    got.parts = ParseMultipart(got.content_type, req.body, got.problem);
  }
  std::lock_guard lock(mu_);
  requests_.push_back(got);
  bool signed_right = true;
  if (check_ == Check::kJiuLe) {
    // A copy, because the sign part is removed and the key added for the text, while the recorded
    // parts stay as received.
    std::map<std::string, std::string> fields = got.parts;
    // A missing sign part reads as an empty string, which is refused below.
    const std::string sign = fields["sign"];
    fields.erase("sign");
    // Overwrites an appkey the client sent and takes its place in name order: parts b=2 and a=1
    // with key k sign the text "a=1&appkey=k&b=2".
    fields["appkey"] = key_;
    std::string text;
    for (const auto& [k, v] : fields) text += (text.empty() ? "" : "&") + k + "=" + v;
    signed_right = !sign.empty() && sign == md5Lower(text);
  } else if (check_ == Check::kLeHai) {
    std::string text;
    // Values alone, in the order of their names: body "b=2&a=1" with headers K, T and N and secret
    // S signs the text "12KTNS".
    for (const auto& [k, v] : formFields(req.body)) text += v;
    text += req.Header("AppKey") + req.Header("Timestamp") + req.Header("Nonce") + secret_;
    // The AppKey header must also equal the expected key; a matching digest alone is not enough.
    signed_right = req.Header("AppKey") == key_ && req.Header("Sign") == md5Lower(text);
  }
  if (!signed_right) return {401, {{"Content-Type", "application/json"}}, kBadSignature};
  return {status_, {{"Content-Type", "application/json"}}, body_};
}

}  // namespace tillwork::testing
