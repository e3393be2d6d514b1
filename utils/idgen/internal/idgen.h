#pragma once

// A 64-bit ID generator: the high bits hold a block number taken from outside
// (see utils/idgen/redis), the low 40 bits count within the block in the process.
// With a non-zero section, bits 63-60 hold it and the block number has 20 bits.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/format.h"

namespace tillwork::idgen::internal {

inline constexpr int kLowBits = 40;
inline constexpr uint64_t kLowMask = (uint64_t{1} << kLowBits) - 1;
// 80 % and 96 % of the 2^40 counts of a block.
inline constexpr uint64_t kRenewAt = 0xCCCCCCCCCC;
inline constexpr uint64_t kExhaustedAt = 0xF5C28F5C28;
// Past kRenewAt a renewal starts whenever the low 33 bits are zero.
inline constexpr uint64_t kRenewStepMask = (uint64_t{1} << 33) - 1;

// The message sink: each call is one entry, the values separated by blanks.
class Logger {
 public:
  virtual ~Logger() = default;

  template <class... A>
  void Info(const A&... values) {
    WriteInfo(Join(values...));
  }
  template <class... A>
  void Warn(const A&... values) {
    WriteWarn(Join(values...));
  }

 protected:
  virtual void WriteInfo(std::string_view entry) = 0;
  virtual void WriteWarn(std::string_view entry) = 0;

 private:
  template <class... A>
  static std::string Join(const A&... values) {
    std::string s = base::Sprintln(values...);
    s.pop_back();  // the line feed
    return s;
  }
};

// Writes to the standard diagnostic log.
std::shared_ptr<Logger> DefaultLogger();

// "<idgen> the low 40 bits are about to run out"
const base::Error& ErrLowBitsExhausted();

class IDGen;
using Option = std::function<void(IDGen&)>;
using RenewFunc = std::function<base::Status()>;

class IDGen : public std::enable_shared_from_this<IDGen> {
  struct Token {};

 public:
  IDGen(Token, std::string tag, std::shared_ptr<Logger> logger);
  IDGen(const IDGen&) = delete;
  IDGen& operator=(const IDGen&) = delete;

  // The next ID, or ErrLowBitsExhausted() once 96 % of the block is used; from
  // 80 % on it also starts renewals on threads of their own.
  [[nodiscard]] base::Result<uint64_t> Next();
  // Sets the last issued ID to n (with a section: the section over n's low 60 bits).
  void Reset(uint64_t n);
  // Checks a block number for this generator's section.
  [[nodiscard]] base::Status VerifyH24(uint64_t h24) const;
  // Runs the renewal now. Throws std::bad_function_call before the first load.
  [[nodiscard]] base::Status RenewNow();
  // Sets the renewal unless one is set already.
  void SetRenewIfAbsent(RenewFunc renew);

  uint8_t Section() const { return Section_; }
  void SetSection(uint8_t section) { Section_ = section; }
  uint64_t N() const { return N_.load(); }
  const std::string& Tag() const { return Tag_; }
  Logger& GetLogger() const { return *Logger_; }

 private:
  void startRenewal();
  void renew();

  std::mutex mu_;  // guards Renew_ only
  uint8_t Section_ = 0;
  std::atomic<uint64_t> N_{0};
  std::string Tag_;
  std::shared_ptr<Logger> Logger_;
  RenewFunc Renew_;

  friend std::shared_ptr<IDGen> NewIDGen(std::string, std::shared_ptr<Logger>,
                                         const std::vector<Option>&);
};

// A generator with the tag and logger (the default logger when null), the
// options applied in order.
std::shared_ptr<IDGen> NewIDGen(std::string tag, std::shared_ptr<Logger> logger = nullptr,
                                const std::vector<Option>& options = {});

}  // namespace tillwork::idgen::internal
