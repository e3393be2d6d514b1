/*
 * Runs the sockets against each other over loopback, without mocks. Listeners bind port 0 and
 * tests dial l.Addr(), so no fixed port is needed. Covered are a full exchange up to EOF, waking
 * of blocked calls by a local Close, and the exact error texts.
 */
#include "corvel/transport/socket/socket.h"

#include <gtest/gtest.h>

#include <thread>

namespace corvel::socket {
namespace {

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Socket, CloseWithoutConnectionSucceeds) {
  EXPECT_TRUE(Socket().Close());
  EXPECT_TRUE(ServerSocket().Close());
}

TEST(Socket, ConnectsWritesReadsAndEnds) {
  ServerSocket l;
  ASSERT_TRUE(l.Listen("tcp", "127.0.0.1:0"));
  Socket client;
  // Succeeds before Accept is called, because the kernel completes connections into the listen
  // backlog.
  ASSERT_TRUE(client.Dial("tcp", l.Addr()));
  auto peer = l.Accept();
  ASSERT_TRUE(peer);
  EXPECT_EQ((*peer)->RemoteAddr(), client.LocalAddr());
  EXPECT_EQ(client.RemoteAddr(), l.Addr());

  ASSERT_EQ(*client.Write(Bytes("ping")), 4u);
  uint8_t buf[8];
  // TCP may deliver the four bytes in pieces, so a single Read would not be enough.
  ASSERT_TRUE(ReadFull(**peer, std::span(buf, 4)));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "ping");

  ASSERT_TRUE(client.Close());
  auto n = (*peer)->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(ErrEOF()));
}

TEST(Socket, CloseWakesBlockedReadAndAccept) {
  ServerSocket l;
  ASSERT_TRUE(l.Listen("tcp", "127.0.0.1:0"));
  Socket client;
  ASSERT_TRUE(client.Dial("tcp", l.Addr()));
  auto peer = l.Accept();
  ASSERT_TRUE(peer);

  // Starts as a success, so the failure asserted below can only come from the reader thread.
  base::Result<size_t> read = 0;
  std::thread reader([&] {
    uint8_t buf[8];
    read = (*peer)->Read(buf);
  });
  // May run before or after the reader enters recv; Read reports ErrNetClosing in both cases.
  ASSERT_TRUE((*peer)->Close());
  reader.join();
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Is(ErrNetClosing()));

  base::Result<std::shared_ptr<Transporter>> accepted = nullptr;
  std::thread acceptor([&] { accepted = l.Accept(); });
  ASSERT_TRUE(l.Close());
  acceptor.join();
  ASSERT_FALSE(accepted);
  EXPECT_TRUE(accepted.error().Is(ErrNetClosing()));
  EXPECT_EQ(accepted.error().Text(),
            "accept tcp " + l.Addr() + ": use of closed network connection");
}

TEST(Socket, Failures) {
  std::string addr;
  {
    ServerSocket l;  // a port that nobody listens on once l is gone
    ASSERT_TRUE(l.Listen("tcp", "127.0.0.1:0"));
    addr = l.Addr();
  }

  Socket s;
  auto st = s.Dial("tcp", addr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "dial tcp " + addr + ": Connection refused");
  // The network name is checked first, so the text carries no address.
  EXPECT_EQ(s.Dial("udp", addr).error().Text(), "dial udp: unknown network udp");
  EXPECT_EQ(s.Dial("tcp", "localhost").error().Text(),
            "dial tcp localhost: missing port in address");
}

}  // namespace
}  // namespace corvel::socket
