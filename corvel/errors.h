#pragma once

#include "platform/base/error.h"

namespace corvel {

namespace base = ::tillwork::base;

// "connection is shut down"
const base::Error& ErrShutdown();
// "client request timeout"
const base::Error& ErrClientRequestTimeout();
// "service list is empty"
const base::Error& ErrServiceListEmpty();

}  // namespace corvel
