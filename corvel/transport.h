#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "corvel/io.h"

namespace corvel {

// One connection. Reads come from one thread; writes may come from several and
// each Write goes out whole before the next.
class Transporter : public Reader {
 public:
  [[nodiscard]] virtual base::Status Dial(std::string_view network, std::string_view address) = 0;
  [[nodiscard]] virtual base::Result<size_t> Write(std::span<const uint8_t> data) = 0;
  [[nodiscard]] virtual base::Status Close() = 0;
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
  // Hands the connection's descriptor to the caller, who closes it; -1 when
  // there is none to hand over.
  virtual int ReleaseHandle() { return -1; }
};

// One listener.
class ServerTransporter {
 public:
  virtual ~ServerTransporter() = default;
  [[nodiscard]] virtual base::Status Listen(std::string_view network, std::string_view address) = 0;
  [[nodiscard]] virtual base::Result<std::shared_ptr<Transporter>> Accept() = 0;
  [[nodiscard]] virtual base::Status Close() = 0;
};

// A socket-layer failure: "op: " and the system's text for errnum.
base::Error SysError(std::string_view op, int errnum);
// Failures worth retrying after a wait (descriptor or buffer exhaustion, an
// aborted connection).
bool IsTemporary(const base::Error& e);
// A read or write on a connection that this side has closed.
const base::Error& ErrNetClosing();

}  // namespace corvel
