#pragma once

#include <string>

namespace corvel::util {

// The first non-loopback IPv4 address among the host's interface addresses, as
// dotted text; empty when there is none or the addresses cannot be read.
std::string GetLocalIPv4();

}  // namespace corvel::util
