/*
 * Turns errno values into errors that callers can classify later. SysError wraps a shared sentinel
 * for the errnos listed as temporary and builds plain text for the rest; IsTemporary then looks
 * for those same sentinels inside an error.
 */
#include "corvel/transport.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace corvel {
namespace {

constexpr int kTemporary[] = {EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED, EAGAIN, EINTR};

std::string ErrnoText(int errnum) {
  char buf[128];
  return strerror_r(errnum, buf, sizeof buf);
}

const base::Error* TemporarySentinel(int errnum) {
  // Built once on first use and never freed, so the returned pointers stay valid until the process
  // ends.
  static const auto* table = [] {
    auto* t = new std::pair<int, base::Error>[std::size(kTemporary)];
    for (size_t i = 0; i < std::size(kTemporary); ++i) {
      t[i] = {kTemporary[i], base::Error::Sentinel(ErrnoText(kTemporary[i]))};
    }
    return t;
  }();
  for (size_t i = 0; i < std::size(kTemporary); ++i) {
    if (table[i].first == errnum) return &table[i].second;
  }
  return nullptr;
}

}  // namespace

const base::Error& ErrNetClosing() {
  static const base::Error e = base::Error::Sentinel("use of closed network connection");
  return e;
}

base::Error SysError(std::string_view op, int errnum) {
  if (const base::Error* t = TemporarySentinel(errnum)) return base::Error::Wrap(op, *t);
  return base::Error(std::string(op) + ": " + ErrnoText(errnum));
}

bool IsTemporary(const base::Error& e) {
  for (int errnum : kTemporary) {
    // The dereference relies on errnum coming from kTemporary, for which the lookup can't return
    // null.
    if (e.Is(*TemporarySentinel(errnum))) return true;
  }
  return false;
}

}  // namespace corvel
