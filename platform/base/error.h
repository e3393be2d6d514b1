#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tillwork::base {

// An error value carrying a message text. Sentinel errors (compared by identity,
// like "end of stream") carry a tag that survives wrapping.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  // A distinct error identity; keep the returned value in a static and compare
  // with Is().
  static Error Sentinel(std::string text);

  // "wrapping: cause", keeping the cause's identity.
  static Error Wrap(std::string_view wrapping, const Error& cause);

  // An error with its own text and the identity of kind (a sentinel), for
  // families of errors whose texts differ.
  static Error OfKind(std::string text, const Error& kind) {
    Error e(std::move(text));
    e.tag_ = kind.tag_;
    return e;
  }

  const std::string& Text() const { return text_; }
  bool Is(const Error& target) const { return tag_ != nullptr && tag_ == target.tag_; }

  friend bool operator==(const Error& a, const Error& b) { return a.text_ == b.text_; }

 private:
  std::string text_;
  const void* tag_ = nullptr;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace tillwork::base
