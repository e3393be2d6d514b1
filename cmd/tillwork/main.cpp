#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "internal/start.h"
#include "platform/base/format.h"

namespace {

std::string limitText(rlim_t n) {
  return n == RLIM_INFINITY ? std::string("unlimited") : std::to_string(n);
}

// A start-up line on standard output.
template <class... A>
void println(const A&... args) {
  const std::string line = tillwork::base::Sprintln(args...);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Every connection the servers admit takes a descriptor: the soft limit goes
// up to the hard one.
void raiseDescriptorLimit() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0) {
    println("descriptor limit unknown:", std::strerror(errno));
    return;
  }
  const rlim_t was = l.rlim_cur;
  rlim_t want = l.rlim_max;
  if (want == RLIM_INFINITY) {
    // The kernel's own ceiling stands for an unlimited hard limit.
    std::ifstream nr_open("/proc/sys/fs/nr_open");
    unsigned long ceiling = 0;
    if (nr_open >> ceiling && ceiling > 0) want = ceiling;
  }
  if (want != was) {
    l.rlim_cur = want;
    if (::setrlimit(RLIMIT_NOFILE, &l) != 0) {
      println("descriptor limit: soft", limitText(was) + ", hard", limitText(l.rlim_max),
              "(not raised:", std::string(std::strerror(errno)) + ")");
      return;
    }
  }
  println("descriptor limit: soft", limitText(want), "(was " + limitText(was) + "), hard",
          limitText(l.rlim_max));
}

}  // namespace

int main() {
  raiseDescriptorLimit();
  tillwork::internal::Start();
  return 0;
}
