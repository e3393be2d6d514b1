#include "platform/httpclient/client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>

namespace tillwork::httpclient {
namespace {

// Idle easy handles kept per client; each keeps its own live connections. A
// handle is made only when every kept one is in use, so this is a bound on the
// callers at once: below it no handle (nor its TLS connection) is made and
// dropped again under load.
constexpr size_t kMaxIdleHandles = 256;

// libcurl's global set-up must be complete before handles are used; call_once makes concurrent
// first callers wait for it.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Guards the string behind DefaultCa, which takes no lock itself: hold this shared to read it and
// exclusively to replace it.
std::shared_mutex ca_mu;
// TILLWORK_CA_FILE, else the bundle libcurl was built to use.
std::string& DefaultCa() {
  // Resolved once, on first use. The string is never deleted, so it stays valid for code that runs
  // during static destruction.
  static std::string* ca = [] {
    const char* env = std::getenv("TILLWORK_CA_FILE");
    // A variable that is set but empty counts as unset.
    if (env != nullptr && *env != 0) return new std::string(env);
    GlobalInit();
    auto* path = new std::string;
    if (CURL* h = curl_easy_init()) {
      char* built_in = nullptr;
      if (curl_easy_getinfo(h, CURLINFO_CAINFO, &built_in) == CURLE_OK && built_in != nullptr) {
        *path = built_in;
      }
      // The path was copied above because libcurl owns the text it hands out. If the query failed,
      // the path stays empty and Do sets no CA option.
      curl_easy_cleanup(h);
    }
    return path;
  }();
  return *ca;
}

// ASCII only and independent of the locale, as header names and methods need.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // The end also loses CR and LF, since libcurl passes header lines with their line ending.
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// An HTTP token: what a method or header name may consist of.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    // The unsigned byte matters: bytes from 0x80 up compare as large values and are refused, while
    // the first test covers NUL, tab, blank and the other control characters.
    if (c <= ' ' || c >= 0x7f ||
        std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// The address without user information, query and fragment, for error texts:
// these may carry passwords and tokens.
std::string Redacted(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  size_t scheme = url.find("://");
  size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t at = url.rfind('@', url.find('/', start));
  if (at == std::string_view::npos || at < start) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(at + 1));
}

// "GET" becomes "Get", for error texts only; the request line carries the method as the caller
// wrote it.
std::string CapitalMethod(std::string_view method) {
  std::string m;
  for (char c : method) m += Lower(c);
  if (!m.empty() && m[0] >= 'a' && m[0] <= 'z') m[0] = static_cast<char>(m[0] - 'a' + 'A');
  return m;
}

// Owns a header list. libcurl copies each added line but not the list, so this object must outlive
// the transfer that uses it.
struct Slist {
  curl_slist* list = nullptr;
  ~Slist() { curl_slist_free_all(list); }
  void Add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

// libcurl calls this once per header line, status line and closing blank line included. Returning
// any count but the full length would abort the transfer, so lines without a name are skipped and
// still reported as consumed.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* res = static_cast<Response*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new status line (after "100 Continue"): start over.
    res->headers.clear();
    // "HTTP/1.1 503 Service Unavailable" leaves "503 Service Unavailable". The min turns a missing
    // blank into an empty rest, where substr would throw on npos.
    std::string_view rest = line.substr(std::min(line.find(' '), line.size()));
    res->status_line = std::string(Trim(rest));
    return line.size();
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    res->headers.emplace_back(std::string(line.substr(0, colon)),
                              std::string(Trim(line.substr(colon + 1))));
  }
  return line.size();
}

// A body may arrive in many pieces; they are appended in order, and NUL bytes survive because the
// length is explicit.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  static_cast<Response*>(user)->body.append(data, size * n);
  return size * n;
}

std::string RandomBoundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string b;
  // Eight 32-bit values of eight hex digits each give 64 characters, within the 70 that multipart
  // allows a boundary.
  for (int i = 0; i < 8; ++i) {
    unsigned v = rd();
    for (int j = 0; j < 8; ++j, v >>= 4) b += kHex[v & 15];
  }
  return b;
}

// Quotes a name or file name of a multipart header.
std::string QuoteParam(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // A quote or backslash gets a backslash, and line breaks become percent codes so that a name
    // cannot end its header line: a"b.txt is written as "a\"b.txt".
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::optional<std::string> Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

// An easy handle with what every call shares set once, and what the last call
// left that differs from a new handle's state.
struct Handle {
  CURL* h = nullptr;
  std::string ca;       // the CA bundle it verifies with
  long timeout_ms = 0;  // 0: none

  ~Handle() {
    if (h != nullptr) curl_easy_cleanup(h);
  }

  // A handle for any call: protocols, HTTP/1.1, no signals, verified
  // certificates and the answer's readers.
  static std::unique_ptr<Handle> Make() {
    auto made = std::make_unique<Handle>();
    made->h = curl_easy_init();
    if (made->h == nullptr) return nullptr;
    CURL* h = made->h;
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    return made;
  }
};

struct Client::Impl {
  Options options;
  std::mutex mu;
  std::vector<std::unique_ptr<Handle>> idle;

  std::unique_ptr<Handle> Take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        auto h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    return Handle::Make();
  }

  void Give(std::unique_ptr<Handle> h) {
    std::unique_lock lock(mu);
    if (idle.size() < kMaxIdleHandles) {
      idle.push_back(std::move(h));
      return;
    }
    lock.unlock();
    // Closed here, outside the lock.
  }
};

Client::Client(Options options) : impl_(new Impl{std::move(options), {}, {}}) { GlobalInit(); }

Client::~Client() { delete impl_; }

base::Result<Response> Client::Do(const Request& request) {
  const std::string what = CapitalMethod(request.method) + " \"" + Redacted(request.url) + "\"";
  if (!IsToken(request.method)) return base::Fail(what + ": invalid method");

  Slist headers;
  bool has_content_type = false, has_accept = false;
  for (const auto& [name, value] : request.headers) {
    if (!IsToken(name) || HasLineBreak(value)) {
      return base::Fail(what + ": invalid header " + (IsToken(name) ? name : std::string("name")));
    }
    if (EqualFold(name, "Content-Type")) has_content_type = true;
    if (EqualFold(name, "Accept")) has_accept = true;
    // "Name;" is libcurl's way of sending an empty value.
    headers.Add(value.empty() ? name + ";" : name + ": " + value);
  }
  // Only what the caller gave: none of libcurl's Expect, Accept or form
  // Content-Type.
  headers.Add("Expect:");
  if (!has_accept) headers.Add("Accept:");
  if (!has_content_type) headers.Add("Content-Type:");

  std::string ca = impl_->options.ca_file.empty() ? DefaultCaFile() : impl_->options.ca_file;
  std::unique_ptr<Handle> handle = impl_->Take();
  // No bundle named: libcurl's own, which only a new handle has.
  if (handle != nullptr && ca.empty() && !handle->ca.empty()) handle = Handle::Make();
  if (handle == nullptr) return base::Fail(what + ": cannot create a transfer");
  CURL* h = handle->h;

  // What a call sets beyond the handle's own settings is set back after it,
  // so the next call starts from a new handle's state but for its connections.
  if (ca != handle->ca) {
    curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
    handle->ca = std::move(ca);
  }
  auto timeout = request.timeout ? request.timeout : impl_->options.timeout;
  // 0 would mean none; the shortest time-out is one millisecond.
  long timeout_ms = timeout ? std::max<long>(1, static_cast<long>(timeout->count())) : 0;
  if (timeout_ms != handle->timeout_ms) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
    handle->timeout_ms = timeout_ms;
  }

  Response response;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // A plain GET is a new handle's method; any other is set back after the call.
  const bool plain_get = request.method == "GET" && request.body.empty();
  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (!plain_get) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    if (request.method != "POST") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response);

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The handle keeps its connection for the next call; it keeps no pointer
  // into this call, and its method is a new handle's again.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  if (!plain_get) {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    curl_easy_setopt(h, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  impl_->Give(std::move(handle));

  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] != 0 ? std::string(Trim(errbuf)) : curl_easy_strerror(rc);
    return base::Fail(what + ": " + detail);
  }
  response.status = static_cast<int>(status);
  return response;
}

base::Result<Response> Client::Get(const std::string& url, Headers headers) {
  return Do(Request{.method = "GET", .url = url, .headers = std::move(headers)});
}

base::Result<Response> Client::Post(const std::string& url, std::string_view content_type,
                                    std::string body, Headers headers) {
  // Drops the caller's own content type in any letter case, so the header goes out once, with the
  // argument's value.
  std::erase_if(headers, [](const auto& h) { return EqualFold(h.first, "Content-Type"); });
  headers.emplace(headers.begin(), "Content-Type", std::string(content_type));
  return Do(Request{
      .method = "POST", .url = url, .headers = std::move(headers), .body = std::move(body)});
}

base::Result<Response> Client::PostForm(
    const std::string& url, const std::vector<std::pair<std::string, std::string>>& values,
    Headers headers) {
  return Post(url, "application/x-www-form-urlencoded", EncodeForm(values), std::move(headers));
}

base::Result<Response> Client::PostMultipart(const std::string& url,
                                             const std::vector<MultipartField>& fields,
                                             Headers headers) {
  const std::string boundary = RandomBoundary();
  std::string body;
  for (const auto& f : fields) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=" + QuoteParam(f.name);
    if (!f.filename.empty()) {
      body += "; filename=" + QuoteParam(f.filename) + "\r\nContent-Type: ";
      // A type with a line break is replaced, as it could otherwise add header lines to the part.
      body += f.content_type.empty() || HasLineBreak(f.content_type) ? "application/octet-stream"
                                                                     : f.content_type;
    }
    body += "\r\n\r\n" + f.value + "\r\n";
  }
  // The closing delimiter has two extra dashes; with no fields it is the whole body.
  body += "--" + boundary + "--\r\n";
  return Post(url, "multipart/form-data; boundary=" + boundary, std::move(body),
              std::move(headers));
}

void SetDefaultCaFile(std::string path) {
  std::unique_lock lock(ca_mu);
  DefaultCa() = std::move(path);
}

std::string DefaultCaFile() {
  // The copy is made under the lock, because the string may be replaced as soon as the lock is
  // released.
  std::shared_lock lock(ca_mu);
  return DefaultCa();
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Works byte by byte on unsigned values, so both hex digits stay in range and "é" in UTF-8
  // becomes %C3%A9.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string EncodeForm(const std::vector<std::pair<std::string, std::string>>& values) {
  std::string out;
  for (const auto& [k, v] : values) {
    // An empty result marks the first pair reliably, since even an empty key and value write "=".
    if (!out.empty()) out += '&';
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

}  // namespace tillwork::httpclient
