/*
 * Checks the cryptographic functions against fixed values: signatures made by the openssl tool,
 * known digests, and Base64 texts with the exact position of each error. The key and signature
 * constants are Base64 text that the tests decode before use, so the RSA tests also depend on the
 * decoder. The RSA tests cover signing, verifying, parsing of keys and recovery of signed blocks
 * with one key pair, plus an elliptic-curve key that has to be refused.
 */
#include "platform/crypto/crypto.h"

#include <gtest/gtest.h>

namespace tillwork::crypto {
namespace {

// A 1024-bit test key and signatures of kData made with the openssl command line
// (genpkey, pkcs8 -topk8 -outform DER, dgst -<hash> -sign), committed as made.
constexpr std::string_view kPrivatePkcs8 =
    "MIIPgpXBPZCATghfoqmS2a2UAVLJHYLCOcPiviWqKfNVVzFMJI+OVkoJ/4PgiQxa/"
    "sBJp4QNbXDSC7Zi4ot4pR3T+hSqAfAR7bK7V+/+gp5lL3YsA0FG0COOgbf/"
    "XXyzgHwNdz2U837TAcdTjv2F6JSED0mtvfN42srE+NHD6ERvLcsI56eP3CrYBF9aT5lYtcHfIJO3QmZ/"
    "lelxSgHIV9lYAiCVAgMBAAECgYEAoUjAHJLyj/WGOj7o616/"
    "NuHfGTbe68AMwHUlvDFyHmnRPew6o2jZcPIwrbPn1ni4xM95iDDzm0ZPbLC76Tu1vqfYwo2qV6VDZljShDPmoBjQeytxgI"
    "hUhA4mTtDxPv+daKg9Be/2ri2muj8kHSWqxW/ggqOSHHFDQz28aITcwgECQQDaMkOnievoZKRfCT9MLg1l8NjCQHJ40/"
    "XM/"
    "sHT3qHLUeCA3F3Scs9JD+ZDQFsLeApd7MbVoQQDdzG++wOIbtKJAkEAzfnbSXuk7XcseL5rKjpFVLl+"
    "mZFhx6qfirL2XUPM2d39uzqnwPCcFyWKyNzkcCniSbrpMBfdLtQEnsKDwqCKrQJAWIjMqs5ryoALsgQuitqk1RhE240K5b"
    "wboHI+c5mCTN2MGr1P1HSBZ0PsSp1yU9UBX9sTUttipYVXygZQCKvvAQJAM+uvoy5PvKw1wZn+"
    "WX6my1yW1Q8YnsQbw1KpV4knsiOLOg7nCnOcZRlJiqhjzQJB0GQVM9JQJuW65GoT3JOrYQJAMk8ZbA70TNwxnqhsU8PUHh"
    "rAI4yWty+blgADDF+nAl/eRBO5oR44G+BMmdFelGtIP7DNP7Liq0qq3vqxHcAyxQ==";
constexpr std::string_view kPublic =
    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQCvjzX4mP9ma7gXJv7ASaeEDW1w0gu2YuKLeKUd0/oUqgHwEe2yu1fv/"
    "oKeZS92LANBRtAjjoG3/"
    "118s4B8DXc9lPN+0wHHU479heiUhA9Jrb3zeNrKxPjRw+hEby3LCOenj9wq2ARfWk+"
    "ZWLXB3yCTt0Jmf5XpcUoByFfZWAIglQIDAQAB";
constexpr std::string_view kData = "amount=100&order_id=2312000001";
constexpr std::string_view kSigSha1 =
    "bfN11cmtyPOyZ7SQNWvuZLU/1y4inPoo2nrXJY/"
    "l3CtuWtCgHBNz97UPOCihkfOQ7BqsIxz9C3rNCq184A8aZWBFozwJALqj99SbYiopVb03F4hbqWKMmzz7dWTRihVGg+"
    "c4lwaPMhMgVcM48upAVyoU2qaH6ZWxMN4oXJkvFbk=";
constexpr std::string_view kSigSha256 =
    "VnMZS52V+IAMK3p3GEIKQdO7OU2QMXgwtnQjfUgE/5z5UH+PcMDSw2/"
    "lbNp+BgD44QrkKffiVoZmgEL7Ssq10nrS1kSXVopC5ZaW8jAIpq7qY4aVeAzORvAuhGsFxfIrbw/"
    "VVxiyiamnpHWChlXW9apxbwuXbkadERFGRPxEDXU=";
constexpr std::string_view kSigMd5 =
    "R6UhWPuqvP1lt/"
    "n+"
    "X1mbFDgd8ArsWdiOCErx14mTq4q0WJyKa4uFfzQWIiTOQBJxS9jRFT84gPJKkS3S5Q98QGOtAbzQ7gzdvQhnZ5T4fYaByZ"
    "y4kCYu7mr8uMtWfhAFuRXquXTi2p7Z6L0yzjZoLmvWpZYL5QtWOQ2xUr3mTrs=";
// A P-256 public key: parses as SubjectPublicKeyInfo, but is not RSA.
constexpr std::string_view kEcPublic =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAESXIolXzpkg6qhIEdn3tjlZ657MkBTF3abLYQZZzAEKMvg5jEDugx+"
    "EOM7b/U6NAn9KQWuN02dZglaOAGawyzCw==";

// For the constants above, which must decode: the result is dereferenced without a check.
std::string B64(std::string_view s) { return *Base64Decode(s); }

TEST(Rsa, MatchesCommandLineSignatures) {
  auto priv = RsaKey::FromPkcs8Der(B64(kPrivatePkcs8));
  auto pub = RsaKey::FromPublicDer(B64(kPublic));
  ASSERT_TRUE(priv && pub);
  struct Case {
    Hash hash;
    std::string_view sig;
  } cases[] = {{Hash::Sha1, kSigSha1}, {Hash::Sha256, kSigSha256}, {Hash::Md5, kSigMd5}};
  // Each digest is tried in both directions: signing must reproduce the stored text, and the
  // public key must accept it.
  for (const auto& c : cases) {
    // PKCS#1 v1.5 is deterministic: our signature is the tool's, byte for byte.
    auto sig = RsaSign(*priv, c.hash, kData);
    ASSERT_TRUE(sig);
    EXPECT_EQ(Base64Encode(*sig), c.sig);
    EXPECT_TRUE(RsaVerify(*pub, c.hash, kData, B64(c.sig)));
    // The data differs in one digit, 101 for 100, so the digest differs and the genuine signature
    // must fail.
    auto bad = RsaVerify(*pub, c.hash, "amount=101&order_id=2312000001", B64(c.sig));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Text(), "rsa: verification error");
  }
  // The wrong digest does not verify either.
  EXPECT_FALSE(RsaVerify(*pub, Hash::Sha1, kData, B64(kSigSha256)));
}

TEST(Rsa, KeyParsingFailures) {
  // This key is well-formed DER, so it gets past the parser and fails at the key type check;
  // "junk" fails in the parser itself.
  EXPECT_EQ(RsaKey::FromPublicDer(B64(kEcPublic)).error().Text(), "rsa: key is not an RSA key");
  EXPECT_EQ(RsaKey::FromPublicDer("junk").error().Text(), "rsa: failed to parse public key");
  EXPECT_EQ(RsaKey::FromPkcs8Der("junk").error().Text(), "rsa: failed to parse PKCS#8 private key");
  // PEM armour around the same bodies reads back.
  auto pem = RsaKey::FromPublicPem(PemArmour(kPublic, "PUBLIC KEY"));
  ASSERT_TRUE(pem);
  EXPECT_TRUE(RsaVerify(*pem, Hash::Sha256, kData, B64(kSigSha256)));
  EXPECT_TRUE(RsaKey::FromPrivatePem(PemArmour(kPrivatePkcs8, "PRIVATE KEY")));
}

TEST(Rsa, PublicDecryptOfPrivateEncryptedBlocks) {
  // Signing the raw text without a digest is private-key encryption of one block.
  auto pub = RsaKey::FromPublicDer(B64(kPublic));
  ASSERT_TRUE(pub);
  // Five bytes are not a multiple of the 128-byte block, so this is refused before any decryption.
  EXPECT_EQ(RsaPublicDecrypt(*pub, "short").error().Text(), "rsa: decryption error");
  // Two signatures joined make 256 bytes, so the block loop runs twice and its outputs are
  // appended.
  auto plain = RsaPublicDecrypt(*pub, B64(kSigSha1) + B64(kSigSha1));
  // A signature block decrypts to the DigestInfo of SHA-1(kData), twice.
  ASSERT_TRUE(plain);
  // Each block yields 35 bytes: 15 of DigestInfo header, which names the algorithm, then the
  // 20-byte SHA-1 digest. Two blocks give 70.
  EXPECT_EQ(plain->size(), 2 * (15 + 20u));
  EXPECT_EQ(plain->substr(15, 20), Sha1(kData));
}

TEST(Base64, StrictStandardAlphabet) {
  struct Case {
    std::string_view in;
    const char* want;
    const char* err;
  } cases[] = {
      {"aGk=", "hi", nullptr},
      {"aGkh", "hi!", nullptr},
      {"", "", nullptr},
      {"aGk", nullptr, "illegal base64 data at input byte 3"},    // missing padding
      {"aG!=", nullptr, "illegal base64 data at input byte 2"},   // outside the alphabet
      {"aGk=x", nullptr, "illegal base64 data at input byte 4"},  // data after padding
      {"a===", nullptr, "illegal base64 data at input byte 1"},   // too much padding
  };
  // "aGk" runs out after three digits, so its error is at the text's length, 3. In "aGk=x" the
  // padding is right and the x at 4 is at fault, while "a===" is blamed on its first pad, at 1.
  for (const auto& c : cases) {
    auto got = Base64Decode(c.in);
    if (c.err) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Text(), c.err) << c.in;
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want);
      // Encoding the decoded bytes must give the input back, which ties the two directions
      // together.
      EXPECT_EQ(Base64Encode(*got), c.in);
    }
  }
}

TEST(Digest, KnownValues) {
  EXPECT_EQ(Hex(Md5("abc")), "900150983cd24fb0d6963f7d28e17f72");
  // The second argument asks for upper-case digits.
  EXPECT_EQ(Hex(Sha1("abc"), true), "A9993E364706816ABA3E25717850C26C9CD0D89D");
  EXPECT_EQ(Hex(HmacSha256("key", "The quick brown fox jumps over the lazy dog")),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  std::string u = UuidV4Hex();
  ASSERT_EQ(u.size(), 32u);
  // Digit 12 is the high half of byte 6, where the version is stored.
  EXPECT_EQ(u[12], '4');
  // Two calls must differ; with 122 random bits a chance match is negligible.
  EXPECT_NE(u, UuidV4Hex());
}

}  // namespace
}  // namespace tillwork::crypto
