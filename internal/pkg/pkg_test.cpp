/*
 * Pins the exact output of the shared helpers, since peers compare digests, signatures and printed
 * values byte by byte. Known answers cover the digests and the SHA-256 signature, round trips
 * cover the other two hashes, and a local server stands in for the peer of the JSON POST. The body
 * log test changes a process-wide limit and puts it back to the default before it ends.
 */
#include "internal/pkg/pkg.h"

#include <gtest/gtest.h>

#include "platform/crypto/crypto.h"
#include "testing/env.h"
#include "testing/http/http_server.h"

namespace tillwork::pkg {
namespace {

// A settings type with a text, a number and a nested object, one member for each kind of mismatch
// the lenient codec has to absorb.
struct ChannelSettings {
  std::string AppID;
  int Rate = 0;
  struct List {
    std::string X;
    // The codec finds members through this table; the json tag gives the key in the text, here "x"
    // for X.
    static constexpr auto Fields() {
      return std::make_tuple(base::Field("X", &List::X, R"(json:"x")"));
    }
  } Items;
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("AppID", &ChannelSettings::AppID, R"(json:"app_id")"),
                           base::Field("Rate", &ChannelSettings::Rate, R"(json:"rate")"),
                           base::Field("Items", &ChannelSettings::Items, R"(json:"list")"));
  }
};

TEST(Json, LenientSettings) {
  ChannelSettings s;
  // All three values have the wrong JSON type: a number for a text, a text for a number, and an
  // empty list where an object belongs. The list is accepted and leaves Items at its defaults.
  ASSERT_TRUE(Json.Unmarshal(R"({"app_id":123,"rate":"2","list":[]})", s));
  EXPECT_EQ(s.AppID, "123");
  EXPECT_EQ(s.Rate, 2);
  EXPECT_EQ(s.Items.X, "");
}

TEST(Digests, CaseAndForms) {
  EXPECT_EQ(GetMD5("abc"), "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_EQ(GetMD5ToLow("abc"), "900150983cd24fb0d6963f7d28e17f72");
  // The SHA-1 form is raw bytes, so its length is 20 and not the 40 of hexadecimal text.
  EXPECT_EQ(HmacSha1("key", "v").size(), 20u);
  EXPECT_EQ(HmacSha256("key", "The quick brown fox jumps over the lazy dog"),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  std::string u = GetUUID();
  // A UUID has 32 hexadecimal digits; the usual 36 characters include four hyphens, which this
  // form leaves out.
  EXPECT_EQ(u.size(), 32u);
  EXPECT_EQ(u.find('-'), std::string::npos);
}

// One document covers the forms a value can take. 1000000 and 0.00001 switch to exponents while
// 600 and 0.5 do not, and the keys of "g" come out sorted although "z" is written first.
TEST(MapDecoding, DefaultForms) {
  auto m = ParserByteToMapString(
      R"({"a":1000000,"b":"x","c":true,"d":600,"e":0.5,"f":null,"g":{"z":1,"y":[1,"s"]},"h":0.00001})");
  ASSERT_TRUE(m);
  std::map<std::string, std::string> want{{"a", "1e+06"},
                                          {"b", "x"},
                                          {"c", "true"},
                                          {"d", "600"},
                                          {"e", "0.5"},
                                          {"f", "<nil>"},
                                          {"g", "map[y:[1 s] z:1]"},
                                          {"h", "1e-05"}};
  EXPECT_EQ(*m, want);
  // Valid JSON whose top level is a list is refused, as the result has to be a map.
  EXPECT_FALSE(ParserByteToMap("[1,2]"));
  EXPECT_FALSE(ParserByteToMap("not json"));
}

TEST(MapDecoding, DeepObjectsAreErrorsUpToTheBoundTheyPrint) {
  // Builds objects inside one another around a 1: depth 2 gives {"a":{"a":1}}.
  auto nested = [](size_t depth) {
    std::string doc;
    for (size_t i = 0; i < depth; ++i) doc += R"({"a":)";
    return doc + "1" + std::string(depth, '}');
  };
  // Far past the bound, so that unchecked recursion would be likely to exhaust the stack; the
  // expected outcome is an ordinary error.
  auto deep = ParserByteToMapString(nested(100000));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Text(), "invalid JSON: nested deeper than 512 levels");
  // The deepest document still accepted. Printing it recurses as well, so this also shows that the
  // bound suits AnyText.
  auto bound = ParserByteToMapString(nested(json::kMaxDepth));
  ASSERT_TRUE(bound) << bound.error().Text();
  std::string printed = bound->at("a");
  // The outermost object becomes the map itself, which leaves one level fewer to print. Each level
  // adds the 7 characters of "map[a:]" and the innermost 1 adds one more: with 512 levels, 511 * 7
  // + 1 = 3578.
  EXPECT_EQ(printed.size(), (json::kMaxDepth - 1) * std::string("map[a:]").size() + 1);
}

TEST(Rsa, SignAndVerifyRoundTripWithGeneratedKey) {
  // A 1024-bit key generated for the tests with the openssl command line.
  constexpr std::string_view kPriv =
      "MIICobCDJWSPVftzvcuF3b8BZTGYONUCSiEkspHyTgVBFfUSPU+NJvaT/9VpbSxv/iKJr9RFhUVUL5Dh9oc1yZ4X+hMn"
      "AfAR7bK7V+/+gp5lL3YsA0FG0COOgbf/XXyzgHwNdz2U837TAcdTjv2F6JSED0mtvfN42srE+NHD6ERvLcsI56eP3CrY"
      "BF9aT5lYtcHfIJO3QmZ/lelxSgHIV9lYAiCVAgMBAAECgYEAoUjAHJLyj/WGOj7o616/NuHfGTbe68AMwHUlvDFyHmnR"
      "Pew6o2jZcPIwrbPn1ni4xM95iDDzm0ZPbLC76Tu1vqfYwo2qV6VDZljShDPmoBjQeytxgIhUhA4mTtDxPv+daKg9Be/2"
      "ri2muj8kHSWqxW/ggqOSHHFDQz28aITcwgECQQDaMkOnievoZKRfCT9MLg1l8NjCQHJ40/XM/sHT3qHLUeCA3F3Scs9J"
      "D+ZDQFsLeApd7MbVoQQDdzG++wOIbtKJAkEAzfnbSXuk7XcseL5rKjpFVLl+mZFhx6qfirL2XUPM2d39uzqnwPCcFyWK"
      "yNzkcCniSbrpMBfdLtQEnsKDwqCKrQJAWIjMqs5ryoALsgQuitqk1RhE240K5bwboHI+c5mCTN2MGr1P1HSBZ0PsSp1y"
      "U9UBX9sTUttipYVXygZQCKvvAQJAM+uvoy5PvKw1wZn+WX6my1yW1Q8YnsQbw1KpV4knsiOLOg7nCnOcZRlJiqhjzQJB"
      "0GQVM9JQJuW65GoT3JOrYQJAMk8ZbA70TNwxnqhsU8PUHhrAI4yWty+blgADDF+nAl/eRBO5oR44G+BMmdFelGtIP7DN"
      "P7Liq0qq3vqxHcAyxQ==";
  constexpr std::string_view kPub =
      "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQCvjzX4mP9ma7gXJv7ASaeEDW1w0gu2YuKLeKUd0/oUqgHwEe2yu1fv"
      "/oKeZS92LANBRtAjjoG3/118s4B8DXc9lPN+0wHHU479heiUhA9Jrb3zeNrKxPjRw+hEby3LCOenj9wq2ARfWk+ZWLXB"
      "3yCTt0Jmf5XpcUoByFfZWAIglQIDAQAB";
  // Made with: openssl dgst -sha256 -sign key.pem (the same key).
  constexpr std::string_view kSha256 =
      "VnMZS52V+IAMK3p3GEIKQdO7OU2QMXgwtnQjfUgE/5z5UH+PcMDSw2/lbNp+BgD44QrkKffiVoZmgEL7Ssq10nrS1kSX"
      "VopC5ZaW8jAIpq7qY4aVeAzORvAuhGsFxfIrbw/VVxiyiamnpHWChlXW9apxbwuXbkadERFGRPxEDXU=";
  constexpr std::string_view kData = "amount=100&order_id=2312000001";

  auto s256 = RsaSignWithSha256(kData, kPriv);
  ASSERT_TRUE(s256);
  // Can be compared with a fixed text because PKCS#1 v1.5 signatures hold no random part: the same
  // key and data give the same bytes.
  EXPECT_EQ(*s256, kSha256);
  EXPECT_TRUE(RsaVerySignWithSha256Base64(kData, kSha256, kPub));
  // Both signers have the same type, so one loop can run them through pointers; comparing the
  // pointer then selects the verifier with the matching hash.
  for (auto* sign : {&RsaSignWithSha1Base64, &RsaSignWithMd5}) {
    auto s = (*sign)(kData, kPriv);
    ASSERT_TRUE(s);
    bool ok = sign == &RsaSignWithMd5 ? bool(RsaVerySignWithMD5Base64(kData, *s, kPub))
                                      : bool(RsaVerySignWithSha1Base64(kData, *s, kPub));
    EXPECT_TRUE(ok);
  }
  // A signature that is not Base64 fails on decoding, before the key is read.
  auto bad = RsaVerySignWithSha256Base64(kData, "***", "not a key either");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "illegal base64 data at input byte 0");
  // A private key that does not parse: the error, and nothing of the key, on stdout.
  ::testing::internal::CaptureStdout();
  // The key text passes Base64 decoding and fails at the next step, so the message comes from key
  // parsing. The captured output is fetched before the assertions, which could otherwise return
  // with the capture still open.
  auto nokey = RsaSignWithSha256(kData, "bm90IGEga2V5");
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(nokey);
  EXPECT_EQ(out, "ParsePKCS8PrivateKey err rsa: failed to parse PKCS#8 private key\n");
}

TEST(HttpPost, DecodesAnyStatusAndReportsTransportErrors) {
  // Answers with status 500 and echoes the request's Content-Type, so a single call shows both
  // that the status is ignored and that the header arrives unchanged.
  testing::HttpServer server([](const testing::HttpRequest& req) {
    testing::HttpResponse rsp;
    rsp.status = 500;
    rsp.body = R"({"echo":")" + req.Header("Content-Type") + R"(","n":1})";
    return rsp;
  });
  auto m = HttpPost(server.BaseUrl() + "/notify", "application/json; charset=utf-8", "{}");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->at("echo").Text(), "application/json; charset=utf-8");
  EXPECT_EQ(m->at("n").AsDouble(), 1);

  // A port without a listener makes the connection itself fail, in contrast to the error status
  // above.
  int closed = testing::FreePort();
  auto gone = HttpPost("http://127.0.0.1:" + std::to_string(closed) + "/", "text/plain", "x");
  EXPECT_FALSE(gone);
}

}  // namespace
}  // namespace tillwork::pkg

TEST(BodyForLog, CutsLongBodiesAndSaysHowLong) {
  // A small limit puts both sides of the boundary in view: four bytes fit exactly and stay whole,
  // six are cut.
  tillwork::pkg::SetBodyLogLimit(4);
  EXPECT_EQ(tillwork::pkg::BodyForLog("abcd"), "abcd");
  EXPECT_EQ(tillwork::pkg::BodyForLog("abcdef"), "abcd...(6 bytes)");
  tillwork::pkg::SetBodyLogLimit(4096);
  // The note is added on top of the limit: 4096 bytes kept plus the 15 characters of "...(5000
  // bytes)" make 4111.
  EXPECT_EQ(tillwork::pkg::BodyForLog(std::string(5000, 'x')).size(),
            4096 + std::string("...(5000 bytes)").size());
}
