#pragma once

// The request context: what a handler reads of one HTTP request (method, path,
// query values, POST form values, headers, the body, route parameters) and the
// answer it builds (status, headers, body), which the server writes once the
// handler chain has run. Query and form values are kept apart; lookups give the
// first value of a repeated key.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tillwork::http {

// Ordered name/value pairs; a repeated name appears more than once.
using Values = std::vector<std::pair<std::string, std::string>>;

class Context;
using Handler = std::function<void(Context&)>;

// A request as received.
struct Request {
  std::string method = "GET";
  std::string target = "/";  // path and query as sent
  std::string host{};
  std::string remote_addr{};  // "ip:port"
  Values headers{};
  std::string body{};  // whole
};

// The first value of name in values, nothing when absent. exact: case matters.
std::optional<std::string> FirstValue(const Values& values, std::string_view name,
                                      bool exact = true);

// Splits a query or form-encoded text into its pairs, decoded; pairs with a
// malformed escape are left out.
Values ParseQuery(std::string_view text);

class Context {
 public:
  // A context without a request, for calls the service makes itself; route
  // values come through SetParam, every request value reads as empty.
  Context();
  explicit Context(Request request);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // The request.
  bool HasRequest() const { return has_request_; }
  const std::string& Method() const { return request_.method; }
  const std::string& Target() const { return request_.target; }
  // The path, percent-decoded; the router matches this.
  const std::string& Path() const { return path_; }
  const std::string& RawQuery() const { return raw_query_; }
  const std::string& Host() const { return request_.host; }
  const std::string& RemoteAddr() const { return request_.remote_addr; }
  const Values& Headers() const { return request_.headers; }
  // First value, name matched in any case; empty when absent.
  std::string GetHeader(std::string_view name) const;
  const std::string& Body() const { return request_.body; }
  // Whether the path held a malformed escape (the server answers 400).
  bool BadPath() const { return bad_path_; }

  // Route parameters (":type" → Param("type")); empty when absent.
  std::string Param(std::string_view name) const;
  const Values& Params() const { return params_; }
  void SetParam(std::string name, std::string value);

  // Query string values.
  std::string Query(std::string_view key) const;
  std::optional<std::string> GetQuery(std::string_view key) const;
  const Values& QueryValues() const { return query_; }

  // Values of an application/x-www-form-urlencoded body of POST, PUT or PATCH;
  // the query string is not among them.
  std::string PostForm(std::string_view key) const;
  std::optional<std::string> GetPostForm(std::string_view key) const;
  const Values& PostFormValues() const { return form_; }

  // The answer.
  // Replaces an answer header; an empty value removes it.
  void SetHeader(std::string_view name, std::string value);
  // Status, Content-Type (none when content_type is empty) and body. Later
  // calls append to the body; status and headers stay as first written.
  void Data(int status, std::string_view content_type, std::string_view body);
  // Data with "application/json; charset=utf-8"; json is the encoded text.
  void JSON(int status, std::string_view json);
  // Sets the status without writing a body.
  void Status(int status);
  bool Written() const { return written_; }
  int ResponseStatus() const { return status_; }
  const Values& ResponseHeaders() const { return response_headers_; }
  std::string ResponseHeader(std::string_view name) const;
  const std::string& ResponseBody() const { return response_body_; }

  // The handler chain: Next runs the handlers after the current one; Abort
  // keeps the rest from running.
  void Next();
  void Abort() { aborted_ = true; }
  void AbortWithStatus(int status);
  bool IsAborted() const { return aborted_; }
  // Runs handlers as a chain on this context (the router does this).
  void Run(std::vector<const Handler*> chain);

 private:
  bool has_request_ = false;
  Request request_;
  std::string path_, raw_query_;
  bool bad_path_ = false;
  Values params_, query_, form_;

  int status_ = 200;
  bool written_ = false;
  Values response_headers_;
  std::string response_body_;

  std::vector<const Handler*> chain_;
  int index_ = -1;
  bool aborted_ = false;
};

}  // namespace tillwork::http
