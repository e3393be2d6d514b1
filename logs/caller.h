#pragma once

#include <string>
#include <string_view>

namespace tillwork::logs {

// The qualified name of a function from the compiler's signature text, without
// return type, parameters and template bindings: "void a::B::C(int) const" gives
// "a::B::C".
std::string QualifiedName(std::string_view signature);

}  // namespace tillwork::logs
