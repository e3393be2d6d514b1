/*
 * Pins the frame format byte by byte and the way DecodeMessage accepts, refuses and recycles.
 * Tests build messages with Fresh, encode them with Encode or spell frames out as literals, then
 * decode from memory through BytesReader. The literals carry the s suffix because frames contain
 * zero bytes, which would end a plain C string. The message and array pools are shared by the
 * whole process, so tests must not assume they start out empty.
 */
#include "corvel/protocol/tcp/tcp.h"

#include <gtest/gtest.h>

#include <string>

#include "corvel/codec/proto/pb_header.h"
#include "corvel/io.h"

namespace corvel::tcp {
namespace {

using namespace std::string_literals;

// A failed encoding is reported but does not stop the test, and the caller then gets an empty
// string.
std::string Encode(const Message& m) {
  std::string buf;
  EXPECT_TRUE(TCPProtocol().EncodeMessage(m, buf));
  return buf;
}

// The Reset covers messages newly made by the codec as well as pooled ones, so each test starts
// from zero fields.
MessagePtr Fresh() {
  MessagePtr m = GetMessage();
  m->Reset();
  return m;
}

TEST(TCPProtocol, EmptyMessageIsTwelveBytes) {
  MessagePtr m = Fresh();
  std::string frame = Encode(*m);
  // A header whose fields are all zero encodes to no bytes, which leaves just the overhead: total
  // 12, header length 0.
  EXPECT_EQ(frame, "\xAC\xDF\x00\x00\x00\x00\x00\x0C\x00\x00\x00\x00"s);

  BytesReader r(frame);
  auto got = TCPProtocol().DecodeMessage(r);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->header->GetType(), 0u);
  EXPECT_EQ((*got)->header->GetService(), "");
  EXPECT_EQ((*got)->header->GetMetaData(), nullptr);
  EXPECT_TRUE((*got)->Data.empty());
}

TEST(TCPProtocol, HeartbeatIsSixteenBytes) {
  MessagePtr m = Fresh();
  m->header->SetSeq(1);
  m->header->SetType(9);
  // The header takes 4 bytes, 28 01 for Seq 1 and 30 09 for Type 9, so the total is 12 + 4 = 0x10.
  EXPECT_EQ(Encode(*m), "\xAC\xDF\x00\x00\x00\x00\x00\x10\x00\x00\x00\x04\x28\x01\x30\x09"s);
}

TEST(TCPProtocol, FramesRoundTripBackToBack) {
  MessagePtr a = Fresh();
  a->header->SetService("pay");
  a->header->SetMethod("Order");
  a->header->SetMeta("app", "demo");
  a->header->SetSeq(42);
  a->header->SetType(11);
  a->Data = "body-bytes";
  MessagePtr b = Fresh();
  b->header->SetStatus(1);
  b->header->SetError("boom");
  std::string stream = Encode(*a) + Encode(*b);

  // The reader only views stream, which must stay alive and unchanged while frames are read.
  BytesReader r(stream);
  auto first = TCPProtocol().DecodeMessage(r);
  auto second = TCPProtocol().DecodeMessage(r);
  // The third read starts exactly at the end of the second frame, so it meets the end before any
  // byte.
  auto end = TCPProtocol().DecodeMessage(r);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ((*first)->header->GetMethod(), "Order");
  EXPECT_EQ((*first)->header->GetMeta("app"), "demo");
  EXPECT_EQ((*first)->header->GetSeq(), 42u);
  EXPECT_EQ((*first)->Data, "body-bytes");
  EXPECT_EQ((*second)->header->GetError(), "boom");
  EXPECT_TRUE((*second)->Data.empty());
  // A clean end between frames is the end-of-stream condition itself.
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(ErrEOF()));
  EXPECT_EQ(end.error().Text(), "EOF");
}

TEST(TCPProtocol, DecodeFailures) {
  const std::string prefix = "\xAC\xDF\x00\x00"s;
  struct Case {
    const char* name;
    std::string in;
    std::string want;
    size_t left = 0;  // bytes the decoder must not have read
  };
  // The left values show where decoding stopped. The HTTP request has 16 bytes and is refused
  // after the 4-byte prefix, leaving 12; 71 and 69 are its letters G and E. A bad total is refused
  // after 8 bytes, leaving 4. In "header cut short" the frame itself is complete, and the error
  // comes from a field that declares 5 bytes with none following.
  const Case cases[] = {
      {"empty stream", "", "EOF"},
      {"stream ends inside the prefix", "\xAC\xDF"s,
       "failed to read tcp message prefix: unexpected EOF"},
      {"an HTTP request", "GET / HTTP/1.1\r\n", "protocol invalid, 4, 71, 69", 12},
      {"type byte 1", "\xAC\xDF\x01\x00\x00\x00\x00\x0C\x00\x00\x00\x00"s, "protocol type invalid",
       8},
      {"stream ends after the prefix", prefix, "EOF"},
      {"total length cut short", prefix + "\x00\x00"s, "unexpected EOF"},
      {"total 0", prefix + "\x00\x00\x00\x00\x00\x00\x00\x00"s, "message length invalid", 4},
      {"total 11", prefix + "\x00\x00\x00\x0B\x00\x00\x00\x00"s, "message length invalid", 4},
      {"header longer than the total",
       prefix + "\x00\x00\x00\x14\x00\x00\x00\x09"s + std::string(8, '\x01'),
       "message length invalid"},
      {"total beyond the ceiling", prefix + "\xFF\xFF\xFF\xFF\x00\x00\x00\x00"s,
       "message length exceeds limit", 4},
      {"rest cut short", prefix + "\x00\x00\x00\x14\x00\x00\x00\x00"s, "unexpected EOF"},
      {"header cut short", prefix + "\x00\x00\x00\x0E\x00\x00\x00\x02\x0A\x05"s, "unexpected EOF"},
      {"header end-group marker", prefix + "\x00\x00\x00\x0D\x00\x00\x00\x01\x0C"s,
       "proto: PBHeader: wiretype end group for non-group"},
  };
  for (const Case& c : cases) {
    BytesReader r(c.in);
    auto got = TCPProtocol().DecodeMessage(r);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.want) << c.name;
    // Reading further than needed would fail here even when the error text is right.
    EXPECT_EQ(r.Remaining(), c.left) << c.name;
  }
}

TEST(TCPProtocol, Accepted) {
  struct Case {
    const char* name;
    std::string in;
    uint64_t seq;
    std::string data;
    std::string unknown;
  };
  // In the last case the 5 header bytes are field 99 with value 1, then Seq 7. The unknown field
  // is kept as raw bytes, tag included, instead of failing the decode.
  const Case cases[] = {
      {"reserved byte 0xFF", "\xAC\xDF\x00\xFF\x00\x00\x00\x0C\x00\x00\x00\x00"s, 0, "", ""},
      {"total 12, header 0", "\xAC\xDF\x00\x00\x00\x00\x00\x0C\x00\x00\x00\x00"s, 0, "", ""},
      {"body without header", "\xAC\xDF\x00\x00\x00\x00\x00\x0F\x00\x00\x00\x00xyz"s, 0, "xyz", ""},
      {"unknown field 99", "\xAC\xDF\x00\x00\x00\x00\x00\x11\x00\x00\x00\x05\x98\x06\x01\x28\x07"s,
       7, "", "\x98\x06\x01"s},
  };
  for (const Case& c : cases) {
    BytesReader r(c.in);
    auto got = TCPProtocol().DecodeMessage(r);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ((*got)->header->GetSeq(), c.seq) << c.name;
    EXPECT_EQ((*got)->Data, c.data) << c.name;
    // The unknown bytes are not part of the Header interface, so the test needs the concrete type.
    const auto& h = static_cast<const proto::PBHeader&>(*(*got)->header);
    EXPECT_EQ(h.XXX_unrecognized, c.unknown) << c.name;
  }
}

TEST(TCPProtocol, LongBodiesArriveWhole) {
  MessagePtr m = Fresh();
  m->header->SetSeq(3);
  // The pattern repeats every 251 bytes, which does not divide the 64 KiB chunk size, so a chunk
  // stored at the wrong offset would change the content.
  for (size_t i = 0; i < 300000; ++i) m->Data += static_cast<char>(i % 251);
  std::string frame = Encode(*m);
  BytesReader r(frame);
  auto got = TCPProtocol().DecodeMessage(r);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->Data, m->Data);

  // Cut inside the body, past the first read chunk.
  BytesReader cut(std::string_view(frame).substr(0, 200000));
  // After the first 8 bytes 199992 are left. Two chunks of 65536 fill, and the third wants 131072
  // but gets 68920, so the stream ends inside a chunk.
  auto short_ = TCPProtocol().DecodeMessage(cut);
  ASSERT_FALSE(short_);
  EXPECT_EQ(short_.error().Text(), "unexpected EOF");
}

TEST(TCPProtocol, UnknownFieldIsWrittenBackAfterStatus) {
  // The 7 header bytes hold field 99 first, then Seq 7 and Status 1.
  std::string in = "\xAC\xDF\x00\x00\x00\x00\x00\x13\x00\x00\x00\x07\x98\x06\x01\x28\x07\x38\x01"s;
  BytesReader r(in);
  auto got = TCPProtocol().DecodeMessage(r);
  ASSERT_TRUE(got);
  // The length is unchanged, but the known fields now come first and the unknown bytes last, so a
  // decoded frame need not encode to identical bytes.
  EXPECT_EQ(Encode(**got),
            "\xAC\xDF\x00\x00\x00\x00\x00\x13\x00\x00\x00\x07\x28\x07\x38\x01\x98\x06\x01"s);
}

TEST(TCPProtocol, RecycledMessagesCarryNothingOver) {
  // metadata {k: ""}, Seq 7, body "zz"
  std::string frame =
      "\xAC\xDF\x00\x00\x00\x00\x00\x17\x00\x00\x00\x09\x22\x05\x0A\x01k\x12\x00\x28\x07zz"s;
  BytesReader r(frame);
  auto got = TCPProtocol().DecodeMessage(r);
  ASSERT_TRUE(got) << got.error().Text();
  // This reference keeps the map alive after the message goes back, so its content can still be
  // checked.
  MetaDataPtr shared = (*got)->header->GetMetaData();
  PutMessage(std::move(*got));
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->size(), 1u);  // the map was dropped, not cleared

  // Whether this is the message just returned or another one, it has to look new.
  MessagePtr next = GetMessage();
  EXPECT_EQ(next->header->GetMetaData(), nullptr);
  EXPECT_EQ(next->header->GetSeq(), 0u);
  EXPECT_TRUE(next->Data.empty());
}

TEST(TCPProtocol, PrefixArraysGoBackToThePool) {
  std::string in = "\xAC\xDF\x00\x00\x00\x00\x00\x0C\x00\x00\x00\x00"s;
  // A good frame holds the prefix and length arrays at the same time, so afterwards the pool has
  // at least two.
  BytesReader warm(in);
  ASSERT_TRUE(TCPProtocol().DecodeMessage(warm));
  size_t held = size4bp().Capacity();
  EXPECT_GE(held, 2u);
  // This input fails at the magic bytes, with only the prefix array taken. An unchanged count
  // shows that the early return gave it back.
  BytesReader bad("GET /");
  ASSERT_FALSE(TCPProtocol().DecodeMessage(bad));
  EXPECT_EQ(size4bp().Capacity(), held);
}

TEST(CloneMessage, SharesMetadataAndLeavesDataEmpty) {
  MessagePtr src = Fresh();
  src->header->SetSeq(9);
  src->header->SetMeta("k", "v");
  // Data is filled so that the check for an empty clone proves something.
  src->Data = "payload";
  MessagePtr c = CloneMessage(*src);
  EXPECT_EQ(c->header->GetSeq(), 9u);
  // Comparing the pointers, not the contents, is what shows that the map is shared.
  EXPECT_EQ(c->header->GetMetaData(), src->header->GetMetaData());
  EXPECT_TRUE(c->Data.empty());
}

}  // namespace
}  // namespace corvel::tcp
