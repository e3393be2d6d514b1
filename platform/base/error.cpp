#include "platform/base/error.h"

namespace tillwork::base {

Error Error::Sentinel(std::string text) {
  Error e(std::move(text));
  e.tag_ = new char(0);  // one identity per sentinel, lives for the process
  return e;
}

Error Error::Wrap(std::string_view wrapping, const Error& cause) {
  Error e(std::string(wrapping) + ": " + cause.text_);
  e.tag_ = cause.tag_;
  return e;
}

}  // namespace tillwork::base
