/*
 * Parses a request once, when the context is built, and then gathers the answer in memory while
 * the handlers run. Run installs the chain and Next walks it with an index kept in the context, so
 * a handler may call Next itself to run the rest before it finishes. The first Data call or
 * AbortWithStatus marks the answer as written, which fixes the status; later Data calls only add
 * to the body.
 */
#include "platform/http/context.h"

namespace tillwork::http {
namespace {

// Folds ASCII letters only, whatever the process locale.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; plus: '+' is a blank. Nothing on a malformed escape.
std::optional<std::string> Unescape(std::string_view s, bool plus) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Both digits must lie inside the text, so "%4" at the end is malformed. "%41" gives 4 * 16
      // + 1 = 65, "A"; the loop's own step passes the percent sign.
      if (i + 2 >= s.size() || Hex(s[i + 1]) < 0 || Hex(s[i + 2]) < 0) return std::nullopt;
      out += static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
      i += 2;
    } else if (plus && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// The media type of a Content-Type value, without parameters, lower case.
std::string MediaType(std::string_view content_type) {
  // Without a semicolon find gives npos and the whole value is taken. "Text/HTML; charset=utf-8"
  // becomes "text/html".
  std::string_view t = content_type.substr(0, content_type.find(';'));
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  std::string out;
  for (char c : t) out += Lower(c);
  return out;
}

}  // namespace

std::optional<std::string> FirstValue(const Values& values, std::string_view name, bool exact) {
  for (const auto& [k, v] : values) {
    if (exact ? k == name : EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

// "a=1&&b&c=%zz" gives a with "1" and b with an empty value: the empty pair is skipped and c is
// dropped for its escape. Only the first "=" splits, so "a=b=c" has the value "b=c".
Values ParseQuery(std::string_view text) {
  Values out;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq), true);
    auto value = eq == std::string_view::npos ? std::optional<std::string>("")
                                              : Unescape(pair.substr(eq + 1), true);
    if (key && value) out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

Context::Context() {
  // Request defaults to GET and "/", which would otherwise look like a real request.
  request_.method.clear();
  request_.target.clear();
}

Context::Context(Request request) : has_request_(true), request_(std::move(request)) {
  std::string_view target = request_.target;
  size_t q = target.find('?');
  if (q != std::string_view::npos) raw_query_ = std::string(target.substr(q + 1));
  // Splitting comes before decoding, so an escaped "?" (%3F) stays part of the path. A "+" is kept
  // as it is here, unlike in the query.
  auto path = Unescape(target.substr(0, q), false);
  bad_path_ = !path;
  // On a malformed escape the path stays as sent, with bad_path_ telling the two cases apart.
  path_ = path ? std::move(*path) : std::string(target.substr(0, q));
  query_ = ParseQuery(raw_query_);
  const std::string& m = request_.method;
  if ((m == "POST" || m == "PUT" || m == "PATCH") &&
      MediaType(GetHeader("Content-Type")) == "application/x-www-form-urlencoded") {
    form_ = ParseQuery(request_.body);
  }
}

std::string Context::GetHeader(std::string_view name) const {
  return FirstValue(request_.headers, name, false).value_or("");
}

std::string Context::Param(std::string_view name) const {
  return FirstValue(params_, name).value_or("");
}

// Overwrites an existing name, because Param returns the first match and would never reach a
// second entry.
void Context::SetParam(std::string name, std::string value) {
  for (auto& [k, v] : params_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  params_.emplace_back(std::move(name), std::move(value));
}

std::string Context::Query(std::string_view key) const { return GetQuery(key).value_or(""); }

std::optional<std::string> Context::GetQuery(std::string_view key) const {
  return FirstValue(query_, key);
}

std::string Context::PostForm(std::string_view key) const { return GetPostForm(key).value_or(""); }

std::optional<std::string> Context::GetPostForm(std::string_view key) const {
  return FirstValue(form_, key);
}

void Context::SetHeader(std::string_view name, std::string value) {
  // Removes every spelling of the name before adding, so a header appears at most once. This does
  // not look at written_.
  std::erase_if(response_headers_, [&](const auto& h) { return EqualFold(h.first, name); });
  if (!value.empty()) response_headers_.emplace_back(std::string(name), std::move(value));
}

std::string Context::ResponseHeader(std::string_view name) const {
  return FirstValue(response_headers_, name, false).value_or("");
}

void Context::Data(int status, std::string_view content_type, std::string_view body) {
  if (!written_) {
    // An empty content_type leaves a Content-Type set earlier in place.
    if (!content_type.empty()) SetHeader("Content-Type", std::string(content_type));
    status_ = status;
    written_ = true;
  }
  response_body_.append(body);
}

void Context::JSON(int status, std::string_view json) {
  Data(status, "application/json; charset=utf-8", json);
}

void Context::Status(int status) {
  if (!written_) status_ = status;
}

void Context::AbortWithStatus(int status) {
  // Must come before written_ is set, since Status ignores its argument after that. If an answer
  // was already written, its status stays and only the chain is stopped.
  Status(status);
  written_ = true;
  Abort();
}

void Context::Next() {
  // The index is shared by nested calls. In a chain of three, if the first handler calls Next, the
  // inner loop runs the other two and leaves the index at 3, so the outer loop ends without
  // running them again. A handler that does not call Next is still followed by the next one.
  for (++index_; index_ < static_cast<int>(chain_.size()); ++index_) {
    if (aborted_) return;
    (*chain_[index_])(*this);
  }
}

void Context::Run(std::vector<const Handler*> chain) {
  chain_ = std::move(chain);
  // Next steps before it runs, so -1 makes it begin with handler 0. The aborted flag is not reset,
  // and the chain holds plain pointers, so the handlers must outlive the run.
  index_ = -1;
  Next();
}

}  // namespace tillwork::http
