/*
 * Issues 64-bit IDs from one atomic counter whose high bits name a block and whose low 40 bits
 * count within it. Next() advances the counter, refuses counts near the end of the block and, at
 * fixed steps before that, starts a detached thread that runs the installed renewal. The renewal
 * moves the generator on by calling Reset() with a new block. Section_ is a plain field, so set it
 * before Reset() and before threads share the generator.
 */
#include "utils/idgen/internal/idgen.h"

#include <exception>
#include <thread>
#include <utility>

#include "platform/base/stdlog.h"

namespace tillwork::idgen::internal {
namespace {

class StdLogger : public Logger {
 protected:
  void WriteInfo(std::string_view entry) override { base::stdlog::Output(entry); }
  void WriteWarn(std::string_view entry) override { base::stdlog::Output(entry); }
};

constexpr uint64_t kSectionShift = 60;
constexpr uint64_t kLow60Mask = (uint64_t{1} << kSectionShift) - 1;

}  // namespace

std::shared_ptr<Logger> DefaultLogger() {
  static const std::shared_ptr<Logger> logger = std::make_shared<StdLogger>();
  return logger;
}

const base::Error& ErrLowBitsExhausted() {
  static const base::Error e =
      base::Error::Sentinel("<idgen> the low 40 bits are about to run out");
  return e;
}

IDGen::IDGen(Token, std::string tag, std::shared_ptr<Logger> logger)
    : Tag_(std::move(tag)), Logger_(logger ? std::move(logger) : DefaultLogger()) {}

std::shared_ptr<IDGen> NewIDGen(std::string tag, std::shared_ptr<Logger> logger,
                                const std::vector<Option>& options) {
  auto g = std::make_shared<IDGen>(IDGen::Token{}, std::move(tag), std::move(logger));
  for (const Option& o : options) o(*g);
  return g;
}

base::Result<uint64_t> IDGen::Next() {
  // fetch_add returns the old value, so adding 1 gives the ID this call alone has drawn, even with
  // other threads counting.
  const uint64_t x = N_.fetch_add(1) + 1;
  const uint64_t v = x & kLowMask;
  if (v >= kExhaustedAt) return std::unexpected(ErrLowBitsExhausted());
  // A step is 2^33 counts, 128 to a block. 80 % falls at step 102.4 and 96 % at 122.88, so steps
  // 103 to 122 start a renewal, giving a failed one up to 19 more tries.
  if (v >= kRenewAt && (x & kRenewStepMask) == 0) startRenewal();
  return x;
}

void IDGen::Reset(uint64_t n) {
  // The section replaces the top four bits of n: section 3 with block 0xFFFFF gives 0x3FFFFF
  // followed by 40 zero bits.
  if (Section_ != 0) n = (uint64_t{Section_} << kSectionShift) | (n & kLow60Mask);
  N_.store(n);
}

base::Status IDGen::VerifyH24(uint64_t h24) const {
  if (h24 == 0) return base::Fail("the h24 should not be 0. tag: " + Tag_);
  if (Section_ == 0 && h24 > 0xFFFFFF) {
    return base::Fail("the h24 should not exceed 0xFFFFFF. tag: " + Tag_);
  }
  // The section takes four of the 24 bits above the count, which leaves 20 for the block.
  if (Section_ != 0 && h24 >= 0x100000) {
    return base::Fail("the h20 should not exceed 0x0FFFFF. tag: " + Tag_);
  }
  return {};
}

base::Status IDGen::RenewNow() {
  RenewFunc renew;
  {
    // Only the copy is made under the lock; the renewal runs outside it, so a slow one does not
    // hold up SetRenewIfAbsent().
    std::lock_guard lock(mu_);
    renew = Renew_;
  }
  return renew();  // an absent renewal throws
}

void IDGen::SetRenewIfAbsent(RenewFunc renew) {
  std::lock_guard lock(mu_);
  if (!Renew_) Renew_ = std::move(renew);
}

void IDGen::startRenewal() {
  try {
    // The captured shared pointer keeps the generator alive until the detached thread ends. If no
    // thread can be started, the caller of Next() still gets its ID.
    std::thread([self = shared_from_this()] { self->renew(); }).detach();
  } catch (const std::exception& e) {
    Logger_->Warn(base::Sprintf("<idgen> panic, renew failed. tag: %s, reason: %+v", Tag_,
                                std::string_view(e.what())));
  }
}

void IDGen::renew() {
  try {
    auto st = RenewNow();
    if (!st) {
      Logger_->Warn(
          base::Sprintf("<idgen> renew failed. tag: %s, reason: %s", Tag_, st.error().Text()));
    } else {
      Logger_->Info(base::Sprintf("<idgen> renew succeeded. tag: %s", Tag_));
    }
  } catch (const std::exception& e) {
    Logger_->Warn(base::Sprintf("<idgen> panic, renew failed. tag: %s, reason: %+v", Tag_,
                                std::string_view(e.what())));
  } catch (...) {
    Logger_->Warn(base::Sprintf("<idgen> panic, renew failed. tag: %s, reason: %+v", Tag_,
                                std::string_view("unknown failure")));
  }
}

}  // namespace tillwork::idgen::internal
