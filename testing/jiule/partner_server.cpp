#include "testing/jiule/partner_server.h"

#include <strings.h>

namespace tillwork::testing {

std::map<std::string, std::string> ParseMultipart(const std::string& content_type,
                                                  const std::string& body, std::string& problem) {
  std::map<std::string, std::string> parts;
  const std::string prefix = "multipart/form-data; boundary=";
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
    pos += delimiter.size();
    if (body.compare(pos, 2, "--") == 0) return parts;  // closing delimiter
    if (body.compare(pos, 2, "\r\n") != 0) break;
    pos += 2;
    const size_t head_end = body.find("\r\n\r\n", pos);
    const size_t next = body.find("\r\n" + delimiter, pos);
    if (head_end == std::string::npos || next == std::string::npos || head_end > next) break;
    const std::string head = body.substr(pos, head_end - pos);
    const size_t name_at = head.find("name=\"");
    if (name_at == std::string::npos) break;
    const size_t name_end = head.find('"', name_at + 6);
    if (name_end == std::string::npos) break;
    const std::string name = head.substr(name_at + 6, name_end - name_at - 6);
    parts[name] = body.substr(head_end + 4, next - head_end - 4);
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

HttpResponse PartnerOrderServer::Handle(const HttpRequest& req) {
  Request got{req.method, req.path, req.Header("Content-Type"), req.headers, req.body, {}, {}};
  if (got.content_type.rfind("multipart/", 0) == 0) {
    got.parts = ParseMultipart(got.content_type, req.body, got.problem);
  }
  std::lock_guard lock(mu_);
  requests_.push_back(got);
  return {status_, {{"Content-Type", "application/json"}}, body_};
}

}  // namespace tillwork::testing
