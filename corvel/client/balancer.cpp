/*
 * Picks one service for a call by taking the clock's nanosecond count modulo the list length,
 * keeping no state between picks.
 */
#include <chrono>

#include "corvel/client/client.h"
#include "corvel/errors.h"

namespace corvel {
namespace {

class defaultBalancer final : public Balancer {
 public:
  explicit defaultBalancer(const tillwork::base::Clock& clock) : clock_(clock) {}

  base::Result<ServiceInfo> Next(const std::vector<ServiceInfo>& services, const Context&,
                                 const std::string&, const ProtoMessage*) override {
    if (services.empty()) return base::Fail(ErrServiceListEmpty());
    if (services.size() == 1) return services[0];
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch())
                  .count();
    // With three services and a reading of 1000 ns, 1000 % 3 = 1 picks the second.
    return services[static_cast<uint64_t>(ns) % services.size()];
  }

 private:
  // Held by reference, so the clock must outlive the balancer.
  const tillwork::base::Clock& clock_;
};

}  // namespace

std::shared_ptr<Balancer> NewDefaultBalancer(const tillwork::base::Clock& clock) {
  return std::make_shared<defaultBalancer>(clock);
}

}  // namespace corvel
