/*
 * Pins the header codec to exact wire bytes, exact error texts and agreement with libprotobuf's
 * generated class. Headers are filled through their fields or SetMeta, encoded with Marshal and
 * read back with Unmarshal, so each direction is checked against literals and not only against the
 * other. Byte literals carry the s suffix because many hold zero bytes, which would otherwise end
 * the string early. Other tests follow the metadata map: when it is made, shared and dropped.
 */
#include "corvel/codec/proto/pb_header.h"

#include <gtest/gtest.h>

#include <string>

#include "corvel/codec/proto/header.pb.h"

namespace corvel::proto {
namespace {

using namespace std::string_literals;

TEST(PBHeader, EncodesKnownFieldsInNumberOrder) {
  // Fields are assigned from the highest number to the lowest, so the ascending output cannot come
  // from assignment order. A tag is number * 8 + wire type: Seq is field 5 as a varint, giving
  // 0x28.
  PBHeader h;
  h.Status = 1;
  h.Type = 9;
  h.Seq = 1;
  // The map entry takes 5 bytes for the key and 2 for the empty value, hence its length byte 0x07.
  h.SetMeta("key", "");
  h.Error = "e";
  h.Method = "m";
  h.Service = "s";
  // Each field once, ascending; the empty value is still written as field 2.
  EXPECT_EQ(*h.Marshal(),
            "\x0A\x01s\x12\x01m\x1A\x01"
            "e\x22\x07\x0A\x03key\x12\x00\x28\x01\x30\x09\x38\x01"s);
  EXPECT_EQ(h.Size(), h.Marshal()->size());

  PBHeader back;
  ASSERT_TRUE(back.Unmarshal(*h.Marshal()));
  EXPECT_TRUE(back.MetaIsExist("key"));
  EXPECT_EQ(back.GetMeta("key"), "");
  EXPECT_EQ(back.Seq, 1u);
  EXPECT_EQ(back.Status, 1u);
}

TEST(PBHeader, EmptyHeaderEncodesToNothing) {
  PBHeader h;
  EXPECT_EQ(*h.Marshal(), "");
  h.MetaData = std::make_shared<MetaData>();  // a map without entries is not written
  EXPECT_EQ(*h.Marshal(), "");
}

TEST(PBHeader, UnknownFieldsAreKeptInOrderAndWrittenAfterKnownOnes) {
  // field 99 varint 1, Seq 5, field 99 bytes "ab", Type 11
  std::string in =
      "\x98\x06\x01\x28\x05\x9A\x06\x02"
      "ab\x30\x0B"s;
  // Known and unknown fields alternate in the input, so the output shows both groups being
  // gathered without reordering either.
  PBHeader h;
  ASSERT_TRUE(h.Unmarshal(in));
  EXPECT_EQ(h.Seq, 5u);
  EXPECT_EQ(h.Type, 11u);
  EXPECT_EQ(*h.Marshal(),
            "\x28\x05\x30\x0B\x98\x06\x01\x9A\x06\x02"
            "ab"s);
}

TEST(PBHeader, DecodeErrors) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Nine 0xFF bytes and 0x01 decode to 2^64 - 1, which is -1 as a signed length; one byte more no
  // longer fits a varint. In the last map case the key bytes are present in the input but lie past
  // the entry's length of 2, so the entry's own end must be respected.
  const Case cases[] = {
      {"service as varint", "\x08\x01"s, "proto: wrong wireType = 0 for field Service"},
      {"method as varint", "\x10\x01"s, "proto: wrong wireType = 0 for field Method"},
      {"error as varint", "\x18\x01"s, "proto: wrong wireType = 0 for field Error"},
      {"metadata as varint", "\x20\x01"s, "proto: wrong wireType = 0 for field MetaData"},
      {"seq as bytes", "\x2A\x00"s, "proto: wrong wireType = 2 for field Seq"},
      {"type as bytes", "\x32\x00"s, "proto: wrong wireType = 2 for field Type"},
      {"status as fixed32", "\x3D\x00\x00\x00\x00"s, "proto: wrong wireType = 5 for field Status"},
      {"field number 0", "\x00"s, "proto: PBHeader: illegal tag 0 (wire type 0)"},
      {"top-level end group", "\x0C"s, "proto: PBHeader: wiretype end group for non-group"},
      {"unknown field of wire type 6", "\x9E\x06"s, "proto: illegal wireType 6"},
      {"length beyond int64", "\x0A\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01"s,
       "proto: negative length found during unmarshaling"},
      {"varint of eleven bytes", "\x28\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01"s,
       "proto: integer overflow"},
      {"end group inside a map entry", "\x22\x01\x1C"s, "proto: unexpected end of group"},
      {"text cut short",
       "\x0A\x05"
       "a"s,
       "unexpected EOF"},
      {"tag cut short", "\x98"s, "unexpected EOF"},
      {"varint cut short", "\x28\x80"s, "unexpected EOF"},
      {"map entry beyond input", "\x22\x05\x0A\x01k"s, "unexpected EOF"},
      {"map key beyond its entry", "\x22\x02\x0A\x05kkkkk"s, "unexpected EOF"},
      {"unknown fixed64 cut short", "\x99\x06\x01\x02"s, "unexpected EOF"},
      {"unclosed group", "\x9B\x06\x08\x01"s, "unexpected EOF"},
  };
  for (const Case& c : cases) {
    // A fresh header for each case keeps fields decoded before one failure out of the next.
    PBHeader h;
    auto st = h.Unmarshal(c.in);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Text(), c.want) << c.name;
  }
}

TEST(PBHeader, SkipsWholeGroupsOfUnknownFields) {
  // field 99 start group { field 1 varint 1 } field 99 end group, then Seq 2
  std::string in = "\x9B\x06\x08\x01\x9C\x06\x28\x02"s;
  PBHeader h;
  // The group holds field 1 as a varint, which at top level is refused as a wrong wire type for
  // Service. Accepting it here shows that group contents are skipped, not decoded.
  ASSERT_TRUE(h.Unmarshal(in));
  EXPECT_EQ(h.Seq, 2u);
  EXPECT_EQ(h.XXX_unrecognized, "\x9B\x06\x08\x01\x9C\x06"s);
}

TEST(PBHeader, CloneSharesMetadataMap) {
  PBHeader src;
  src.Service = "pay";
  src.Seq = 3;
  src.SetMeta("app", "a1");
  auto clone = src.Clone();
  EXPECT_EQ(clone->GetService(), "pay");
  EXPECT_EQ(clone->GetSeq(), 3u);
  clone->SetMeta("added", "1");
  EXPECT_EQ(src.GetMeta("added"), "1");  // the map is shared
  clone->Reset();
  EXPECT_EQ(clone->GetMetaData(), nullptr);
  EXPECT_EQ(src.GetMeta("app"), "a1");  // dropped by the clone, not cleared
  EXPECT_EQ(clone->GetService(), "");
}

TEST(PBHeader, SetMetaMakesTheMap) {
  PBHeader h;
  // Both lookups work without a map. GetMeta returns an empty string for a missing key too, so
  // only MetaIsExist tells missing from empty.
  EXPECT_FALSE(h.MetaIsExist("k"));
  EXPECT_EQ(h.GetMeta("k"), "");
  h.SetMeta("k", "v");
  ASSERT_NE(h.MetaData, nullptr);
  EXPECT_EQ(h.GetMeta("k"), "v");
}

// The hand-written codec and libprotobuf's generated one read each other.
TEST(PBHeader, AgreesWithGeneratedCodec) {
  PBHeader ours;
  ours.Service = "tillwork";
  ours.Method = "Order";
  ours.Error = "failed";
  ours.SetMeta("app", "demo");
  ours.SetMeta("appkey", "");
  // The largest values, here and in Status, would expose any narrowing or sign extension.
  ours.Seq = 0xFFFFFFFFFFFFFFFFull;
  ours.Type = 11;
  ours.Status = 0xFFFFFFFFu;

  ::proto::PBHeader theirs;
  ASSERT_TRUE(theirs.ParseFromString(*ours.Marshal()));
  EXPECT_EQ(theirs.service(), ours.Service);
  EXPECT_EQ(theirs.method(), ours.Method);
  EXPECT_EQ(theirs.error(), ours.Error);
  EXPECT_EQ(theirs.metadata().size(), 2u);
  EXPECT_EQ(theirs.metadata().at("app"), "demo");
  EXPECT_EQ(theirs.seq(), ours.Seq);
  EXPECT_EQ(theirs.type(), ours.Type);
  EXPECT_EQ(theirs.status(), ours.Status);

  PBHeader back;
  ASSERT_TRUE(back.Unmarshal(theirs.SerializeAsString()));
  EXPECT_EQ(back.Service, ours.Service);
  EXPECT_EQ(back.Error, ours.Error);
  // Contents are compared, not bytes, because libprotobuf does not promise an order for map
  // entries.
  EXPECT_EQ(*back.MetaData, *ours.MetaData);
  EXPECT_EQ(back.Seq, ours.Seq);
  EXPECT_EQ(back.Status, ours.Status);
}

}  // namespace
}  // namespace corvel::proto
