#pragma once

// The standard diagnostic log: the common libraries' own messages, one entry per
// message on standard error, "YYYY/MM/DD HH:MM:SS " then the operands separated
// by blanks.

#include <functional>
#include <string>
#include <string_view>

#include "platform/base/format.h"

namespace tillwork::base::stdlog {

// Writes one entry; a line feed is added when the message lacks one.
void Output(std::string_view message);
// The entry of a message as Output writes it, without the line feed.
std::string Entry(std::string_view message);

// Operands separated by blanks.
template <class... A>
void Println(const A&... args) {
  Output(Sprintln(args...));
}

template <class... A>
void Printf(std::string_view format, const A&... args) {
  Output(Sprintf(format, args...));
}

// Replaces where entries go (tests); an empty function restores standard error.
// The sink receives whole entries, prefix included.
void SetSink(std::function<void(std::string_view)> sink);

}  // namespace tillwork::base::stdlog
