/*
 * Checks the codec's body round trip, its size hint and its empty header. The hint test depends on
 * the shared pool handing back the buffer that Encode has just returned.
 */
#include "corvel/codec/proto/codec.h"

#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include "corvel/codec/proto/pb_header.h"

namespace corvel::proto {
namespace {

TEST(Codec, BodiesRoundTripAndDecodeResetsTheTarget) {
  codec c;
  google::protobuf::StringValue in;
  in.set_value("hello");
  auto bytes = c.Encode(in);
  ASSERT_TRUE(bytes);

  google::protobuf::StringValue out;
  ASSERT_TRUE(c.Decode(*bytes, &out));
  EXPECT_EQ(out.value(), "hello");
  ASSERT_TRUE(c.Decode("", &out));  // absent fields end up empty
  EXPECT_EQ(out.value(), "");

  // The length byte promises five bytes but only two follow.
  auto st = c.Decode(
      "\x0A\x05"
      "ab",
      &out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "proto: cannot parse invalid wire-format data");
}

TEST(Codec, ScratchBufferRemembersLastSize) {
  EXPECT_EQ(cachedProtoBuffer{}.lastMarshaledSize, 16u);
  codec c;
  google::protobuf::StringValue in;
  in.set_value(std::string(100, 'x'));
  ASSERT_TRUE(c.Encode(in));
  auto b = getProtoBuffer();
  // 100 characters plus one tag byte and one length byte, as 100 fits in a single varint byte.
  EXPECT_EQ(b->lastMarshaledSize, 102u);
  putProtoBuffer(std::move(b));
}

TEST(Codec, NewMessageHasEmptyHeader) {
  codec c;
  MessagePtr m = c.NewMessage();
  ASSERT_NE(dynamic_cast<PBHeader*>(m->header.get()), nullptr);
  // Zero and empty fields are not written, so a fresh header takes no bytes at all.
  EXPECT_EQ(*c.EncodeHeader(*m->header), "");
  EXPECT_TRUE(m->Data.empty());
}

}  // namespace
}  // namespace corvel::proto
