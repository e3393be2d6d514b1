#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "corvel/transport.h"

namespace corvel::socket {

// How long a whole write on a dialled connection may take before it fails (the
// client then closes the connection); 10 s unless changed, 0 without end.
// Applies to connections dialled afterwards.
void SetWriteTimeout(std::chrono::milliseconds d);

// One TCP connection (no-delay on). Close shuts the connection down at once and
// wakes a blocked reader; the descriptor itself is released when the Socket is
// destroyed, so a reader never touches a reused descriptor.
class Socket final : public Transporter {
 public:
  Socket() = default;
  ~Socket() override;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  [[nodiscard]] base::Status Dial(std::string_view network, std::string_view address) override;
  [[nodiscard]] base::Result<size_t> Read(std::span<uint8_t> buf) override;
  [[nodiscard]] base::Result<size_t> Write(std::span<const uint8_t> data) override;
  [[nodiscard]] base::Status Close() override;
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  int ReleaseHandle() override;

 private:
  friend class ServerSocket;
  void Adopt(int fd);
  std::string Op(std::string_view op) const;

  int fd_ = -1;
  std::atomic<bool> closed_{false};
  std::mutex writeMu_;
  std::chrono::milliseconds writeTimeout_{0};  // of dialled connections
  bool sendTimeoutCut_ = false;                // the last write shortened the send time-out
  std::string local_, remote_;
};

// One TCP listener. Close stops listening and wakes a blocked Accept.
class ServerSocket final : public ServerTransporter {
 public:
  ServerSocket() = default;
  ~ServerSocket() override;
  ServerSocket(const ServerSocket&) = delete;
  ServerSocket& operator=(const ServerSocket&) = delete;

  [[nodiscard]] base::Status Listen(std::string_view network, std::string_view address) override;
  [[nodiscard]] base::Result<std::shared_ptr<Transporter>> Accept() override;
  [[nodiscard]] base::Status Close() override;
  // The address listened on, with the port the system chose for port 0.
  std::string Addr() const { return addr_; }

 private:
  int fd_ = -1;
  std::atomic<bool> closed_{false};
  std::string addr_;
};

}  // namespace corvel::socket
