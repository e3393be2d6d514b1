/*
 * Keeps each error in a function-local static, built on first use and returned by reference, so
 * callers share one object.
 */
#include "corvel/errors.h"

namespace corvel {

const base::Error& ErrShutdown() {
  static const base::Error e = base::Error::Sentinel("connection is shut down");
  return e;
}

const base::Error& ErrClientRequestTimeout() {
  static const base::Error e = base::Error::Sentinel("client request timeout");
  return e;
}

const base::Error& ErrServiceListEmpty() {
  static const base::Error e = base::Error::Sentinel("service list is empty");
  return e;
}

}  // namespace corvel
