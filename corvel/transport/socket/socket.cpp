/*
 * Implements TCP connections and listeners over POSIX stream sockets. Dial and Listen both check
 * the network name, split the address, resolve it and try each result in turn until one works;
 * Accept wraps an incoming descriptor in a new Socket. Dial and Accept both finish in Adopt, which
 * stores the descriptor and the address texts later used in error messages. Close only marks the
 * object closed and shuts the socket down, which wakes blocked calls; the descriptor itself is
 * freed by the destructor. Read, Write and Accept consult the closed flag after a failed call, to
 * tell a local close from a network failure.
 */
#include "corvel/transport/socket/socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvel::socket {
namespace {

// Copied into a Socket by Dial, so a new value reaches later dials and leaves open connections
// alone. Accept does not read it.
std::atomic<int64_t> writeTimeoutMillis{10000};

bool KnownNetwork(std::string_view n) { return n == "tcp" || n == "tcp4" || n == "tcp6"; }

base::Error UnknownNetwork(std::string_view op, std::string_view n) {
  return base::Error(std::string(op) + " " + std::string(n) + ": unknown network " +
                     std::string(n));
}

// Host and port of "host:port" or "[v6]:port"; false when there is no port.
bool SplitHostPort(std::string_view addr, std::string& host, std::string& port) {
  // The last colon is the separator, since an IPv6 host holds colons itself: "[::1]:8080" gives
  // host "::1" and port "8080", while ":8080" gives an empty host.
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = addr.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  host = h;
  port = addr.substr(colon + 1);
  return !port.empty();
}

std::string AddrText(const sockaddr_storage& ss) {
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "";
}

std::string SockName(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  // A failed lookup, such as the peer name of a connection already gone, gives an empty text
  // instead of an error.
  return rc == 0 ? AddrText(ss) : "";
}

int Family(std::string_view network) {
  if (network == "tcp4") return AF_INET;
  if (network == "tcp6") return AF_INET6;
  return AF_UNSPEC;
}

// How long one send may wait for room; 0: without end.
void SetSendTimeout(int fd, std::chrono::microseconds d) {
  const int64_t us = d.count();
  // Whole seconds and the remainder go in separate fields: 1500 ms arrives as 1500000 us and
  // becomes 1 s and 500000 us.
  timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Turns off Nagle's algorithm, so a small frame is sent at once instead of waiting for earlier
// data to be acknowledged.
void SetNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

// Takes ownership of a connected descriptor. The names are read once here, so they can still be
// reported after the connection has gone.
void Socket::Adopt(int fd) {
  fd_ = fd;
  SetNoDelay(fd_);
  local_ = SockName(fd_, false);
  remote_ = SockName(fd_, true);
}

int Socket::ReleaseHandle() {
  // After Close the descriptor stays with the destructor. Otherwise fd_ becomes -1, so the
  // destructor leaves the descriptor to the caller, and later reads and writes fail as closed.
  if (closed_) return -1;
  int fd = fd_;
  fd_ = -1;
  return fd;
}

std::string Socket::Op(std::string_view op) const {
  return std::string(op) + " tcp " + local_ + "->" + remote_;
}

void SetWriteTimeout(std::chrono::milliseconds d) { writeTimeoutMillis.store(d.count()); }

base::Status Socket::Dial(std::string_view network, std::string_view address) {
  if (!KnownNetwork(network)) return base::Fail(UnknownNetwork("dial", network));
  const std::string op = "dial tcp " + std::string(address);
  std::string host, port;
  if (!SplitHostPort(address, host, port)) return base::Fail(op + ": missing port in address");
  addrinfo hints{};
  hints.ai_family = Family(network);
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
      rc != 0) {
    return base::Fail(op + ": " + gai_strerror(rc));
  }
  // Reported only if no address is tried; each failed attempt overwrites it, so the caller sees
  // the last failure.
  int lastErr = ECONNREFUSED;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = errno;
      continue;
    }
    int rc;
    do {
      rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
      freeaddrinfo(list);
      // A peer that stops reading fails the write instead of holding it.
      writeTimeout_ = std::chrono::milliseconds(writeTimeoutMillis.load());
      SetSendTimeout(fd, writeTimeout_);
      // An earlier connection is dropped only once the new one is up, so a failed Dial leaves it
      // in place.
      if (fd_ >= 0) ::close(fd_);
      closed_ = false;
      Adopt(fd);
      return {};
    }
    lastErr = errno;
    ::close(fd);
  }
  freeaddrinfo(list);
  return base::Fail(SysError(op, lastErr));
}

base::Result<size_t> Socket::Read(std::span<uint8_t> buf) {
  // A recv of zero bytes returns 0, which would look like the end of the stream below.
  if (buf.empty()) return 0;
  if (fd_ < 0 || closed_) return base::Fail(base::Error::Wrap(Op("read"), ErrNetClosing()));
  for (;;) {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n > 0) return static_cast<size_t>(n);
    // Comes before the end-of-stream test because the shutdown in Close also makes recv return 0.
    if (closed_) return base::Fail(base::Error::Wrap(Op("read"), ErrNetClosing()));
    if (n == 0) return base::Fail(ErrEOF());
    if (errno == EINTR) continue;
    return base::Fail(SysError(Op("read"), errno));
  }
}

base::Result<size_t> Socket::Write(std::span<const uint8_t> data) {
  // Held for the whole loop, so that a message sent in several pieces is not mixed with another
  // thread's.
  std::lock_guard lock(writeMu_);
  if (fd_ < 0 || closed_) return base::Fail(base::Error::Wrap(Op("write"), ErrNetClosing()));
  // The whole write has one deadline: a send that waits gets what is left of it.
  if (sendTimeoutCut_) {
    // The previous write left a shortened timeout on the socket; this one starts with the full
    // time again.
    SetSendTimeout(fd_, writeTimeout_);
    sendTimeoutCut_ = false;
  }
  const auto deadline = std::chrono::steady_clock::now() + writeTimeout_;
  size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL turns a write to a broken connection into an EPIPE error instead of a SIGPIPE,
    // which by default ends the process.
    ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<size_t>(n);
    } else if (errno != EINTR) {
      if (closed_) return base::Fail(base::Error::Wrap(Op("write"), ErrNetClosing()));
      if (errno == EAGAIN || errno == EWOULDBLOCK) return base::Fail(Op("write") + ": i/o timeout");
      return base::Fail(SysError(Op("write"), errno));
    }
    // With everything sent, the loop condition ends the write; with a zero timeout there is no
    // deadline to enforce.
    if (sent == data.size() || writeTimeout_.count() == 0) continue;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::Fail(Op("write") + ": i/o timeout");
    // With a 10 s timeout, a send that took only part of the data after 4 s leaves 6 s for the
    // next one. Without this, a peer draining slowly could restart the full wait on each send.
    SetSendTimeout(fd_, left);
    sendTimeoutCut_ = true;
  }
  return sent;
}

base::Status Socket::Close() {
  if (fd_ < 0) return {};
  // The flag is set before the shutdown, so a thread woken by it already sees the connection as
  // closed. Closing the descriptor here could let its number be reused while another thread still
  // uses it.
  if (closed_.exchange(true)) return base::Fail(base::Error::Wrap(Op("close"), ErrNetClosing()));
  ::shutdown(fd_, SHUT_RDWR);
  return {};
}

ServerSocket::~ServerSocket() {
  if (fd_ >= 0) ::close(fd_);
}

base::Status ServerSocket::Listen(std::string_view network, std::string_view address) {
  if (!KnownNetwork(network)) return base::Fail(UnknownNetwork("listen", network));
  const std::string op = "listen tcp " + std::string(address);
  if (fd_ >= 0) return base::Fail(op + ": already listening");
  std::string host, port;
  if (!SplitHostPort(address, host, port)) return base::Fail(op + ": missing port in address");
  addrinfo hints{};
  hints.ai_family = Family(network);
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  // An empty host with plain "tcp" takes the IPv6 wildcard address; clearing IPV6_V6ONLY below
  // lets that one socket accept IPv4 clients too.
  if (host.empty() && hints.ai_family == AF_UNSPEC) hints.ai_family = AF_INET6;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0 && host.empty()) {  // no IPv6 here: all IPv4 interfaces
    hints.ai_family = AF_INET;
    rc = getaddrinfo(nullptr, port.c_str(), &hints, &list);
  }
  if (rc != 0) return base::Fail(op + ": " + gai_strerror(rc));
  int lastErr = EADDRNOTAVAIL;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = errno;
      continue;
    }
    int one = 1, zero = 0;
    // Allows binding again while connections of an earlier listener linger in TIME_WAIT. It has to
    // be set before bind.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6 && host.empty()) {
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) {
      freeaddrinfo(list);
      fd_ = fd;
      // Read back from the socket, so that a requested port 0 shows up as the port the system
      // chose.
      addr_ = SockName(fd, false);
      return {};
    }
    lastErr = errno;
    ::close(fd);
  }
  freeaddrinfo(list);
  return base::Fail(SysError(op, lastErr));
}

base::Result<std::shared_ptr<Transporter>> ServerSocket::Accept() {
  const std::string op = "accept tcp " + addr_;
  if (fd_ < 0 || closed_) return base::Fail(base::Error::Wrap(op, ErrNetClosing()));
  for (;;) {
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      auto s = std::make_shared<Socket>();
      s->Adopt(fd);
      return s;
    }
    // The shutdown in Close makes a waiting accept4 fail; the flag turns that into ErrNetClosing,
    // which a caller can tell from a real accept failure.
    if (closed_) return base::Fail(base::Error::Wrap(op, ErrNetClosing()));
    if (errno == EINTR) continue;
    return base::Fail(SysError(op, errno));
  }
}

base::Status ServerSocket::Close() {
  // Without a listening socket this succeeds and leaves the flag unset, so a later Listen still
  // works.
  if (fd_ < 0) return {};
  if (closed_.exchange(true)) {
    return base::Fail(base::Error::Wrap("close tcp " + addr_, ErrNetClosing()));
  }
  ::shutdown(fd_, SHUT_RDWR);
  return {};
}

}  // namespace corvel::socket
