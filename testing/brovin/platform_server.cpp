#include "testing/brovin/platform_server.h"

namespace tillwork::testing {

CardPlatformServer::CardPlatformServer() {
  server_ = std::make_unique<HttpServer>([this](const HttpRequest& req) {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    return HttpResponse{
        .status = status_, .headers = {{"Content-Type", "application/json"}}, .body = body_};
  });
}

CardPlatformServer::~CardPlatformServer() { server_->Stop(); }

std::string CardPlatformServer::BaseUrl() const { return server_->BaseUrl(); }

void CardPlatformServer::SetReply(int status, std::string body) {
  std::lock_guard lock(mu_);
  status_ = status;
  body_ = std::move(body);
}

std::vector<HttpRequest> CardPlatformServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

}  // namespace tillwork::testing
