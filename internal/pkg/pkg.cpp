/*
 * Implements the shared helpers as thin layers over the crypto, JSON and HTTP client libraries.
 * The public RSA functions pick a hash and pass through one signing and one verifying routine, and
 * the JSON POST feeds its answer to the same object decoder that callers use directly. Failures
 * come back as results; signing also reports them on standard output or in the debug log. The body
 * log limit is the one value shared between calls.
 */
#include "internal/pkg/pkg.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

#include "logs/logs.h"
#include "platform/base/format.h"
#include "platform/crypto/crypto.h"
#include "platform/httpclient/client.h"

namespace tillwork::pkg {
namespace {

// Text and line feed go out in one write, so lines from several threads do not mix in the middle,
// and the flush makes them visible at once.
void PrintLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Where a private key that is not Base64 gets reported: the SHA-1 and SHA-256 signers print it,
// the MD5 signer sends it to the debug log.
enum class DecodeFailure { Print, Debug };

// Works in steps: Base64 to DER, DER to key, key to signature, signature back to Base64. The first
// failure is reported and also returned, so callers need not log it again.
base::Result<std::string> Sign(std::string_view data, std::string_view private_key,
                               crypto::Hash hash, DecodeFailure on_decode) {
  auto der = crypto::Base64Decode(private_key);
  if (!der) {
    if (on_decode == DecodeFailure::Print) {
      PrintLine(der.error().Text());
    } else {
      logs::Debug(der.error());
    }
    return base::Fail(der.error());
  }
  auto key = crypto::RsaKey::FromPkcs8Der(*der);
  if (!key) {
    PrintLine(base::Sprint("ParsePKCS8PrivateKey err", " ", key.error()));
    return base::Fail(key.error());
  }
  auto sig = crypto::RsaSign(*key, hash, data);
  if (!sig) {
    // The format carries its own line feed, so the text is written directly; PrintLine would add a
    // second one.
    std::string line = base::Sprintf("Error from signing: %s\n", sig.error());
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return base::Fail(sig.error());
  }
  return crypto::Base64Encode(*sig);
}

// Unlike Sign it prints nothing. The signature is decoded before the key, so when both are
// malformed the caller sees the signature's error.
base::Status Verify(std::string_view data, std::string_view sign, std::string_view public_key,
                    crypto::Hash hash) {
  auto sig = crypto::Base64Decode(sign);
  if (!sig) return base::Fail(sig.error());
  auto der = crypto::Base64Decode(public_key);
  if (!der) return base::Fail(der.error());
  auto key = crypto::RsaKey::FromPublicDer(*der);
  if (!key) return base::Fail(key.error());
  return crypto::RsaVerify(*key, hash, data, *sig);
}

}  // namespace

std::string GetUUID() { return crypto::UuidV4Hex(); }
std::string GetMD5(std::string_view text) { return crypto::Hex(crypto::Md5(text), true); }
std::string GetMD5ToLow(std::string_view text) { return crypto::Hex(crypto::Md5(text)); }
std::string HmacSha1(std::string_view key, std::string_view value) {
  return crypto::HmacSha1(key, value);
}
std::string HmacSha256(std::string_view key, std::string_view value) {
  return crypto::Hex(crypto::HmacSha256(key, value));
}

base::Result<std::string> RsaSignWithSha1Base64(std::string_view data,
                                                std::string_view private_key) {
  return Sign(data, private_key, crypto::Hash::Sha1, DecodeFailure::Print);
}
base::Result<std::string> RsaSignWithSha256(std::string_view data, std::string_view private_key) {
  return Sign(data, private_key, crypto::Hash::Sha256, DecodeFailure::Print);
}
base::Result<std::string> RsaSignWithMd5(std::string_view data, std::string_view private_key) {
  return Sign(data, private_key, crypto::Hash::Md5, DecodeFailure::Debug);
}

base::Status RsaVerySignWithSha1Base64(std::string_view data, std::string_view sign,
                                       std::string_view public_key) {
  return Verify(data, sign, public_key, crypto::Hash::Sha1);
}
base::Status RsaVerySignWithSha256Base64(std::string_view data, std::string_view sign,
                                         std::string_view public_key) {
  return Verify(data, sign, public_key, crypto::Hash::Sha256);
}
base::Status RsaVerySignWithMD5Base64(std::string_view data, std::string_view sign,
                                      std::string_view public_key) {
  return Verify(data, sign, public_key, crypto::Hash::Md5);
}

// An error does not prove that the peer missed the request: an answer that is not a JSON object
// fails here too, after the body was delivered.
base::Result<AnyMap> HttpPost(const std::string& address, std::string_view content_type,
                              std::string_view body) {
  httpclient::Client client;
  auto rsp = client.Post(address, content_type, std::string(body));
  if (!rsp) return base::Fail(rsp.error());
  return ParserByteToMap(rsp->body);
}

base::Result<AnyMap> ParserByteToMap(std::string_view body) {
  auto v = json::Value::Parse(body);
  if (!v) return base::Fail(v.error());
  if (v->kind() != json::Value::Kind::Object) {
    return base::Fail(base::Sprintf("json: cannot decode %s into map", v->KindName()));
  }
  AnyMap out;
  // The last value of a repeated key wins: {"a":1,"a":2} gives a = 2.
  for (auto& [k, e] : v->Members()) out.insert_or_assign(k, e);
  return out;
}

// Calls itself for nested values, so its depth is that of the document. Channels build signed text
// from such forms, and a change in spacing or number format would alter what is compared.
std::string AnyText(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::Null:
      return "<nil>";
    case json::Value::Kind::Bool:
      return v.AsBool() ? "true" : "false";
    case json::Value::Kind::Number:
      // Numbers pass through a double: 600 stays "600", 1000000 becomes "1e+06", and whole numbers
      // beyond 2^53 may lose their last digits.
      return base::ToText(v.AsDouble());
    case json::Value::Kind::String:
      return v.Text();
    case json::Value::Kind::Array: {
      std::string out = "[";
      for (size_t i = 0; i < v.Items().size(); ++i) {
        if (i > 0) out += ' ';
        out += AnyText(v.Items()[i]);
      }
      return out + "]";
    }
    case json::Value::Kind::Object: {
      // Last value of a repeated key, keys in order.
      std::map<std::string, const json::Value*> members;
      // Holds pointers into v, which outlives the map, so nested values are sorted without being
      // copied.
      for (const auto& [k, e] : v.Members()) members.insert_or_assign(k, &e);
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, e] : members) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + AnyText(*e);
      }
      return out + "]";
    }
  }
  // Reached only if the kind is none of the listed ones.
  return {};
}

base::Result<std::map<std::string, std::string>> ParserByteToMapString(std::string_view body) {
  auto m = ParserByteToMap(body);
  if (!m) return base::Fail(m.error());
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : *m) out.emplace(k, AnyText(v));
  return out;
}

namespace {
// Relaxed access is enough, because no other data is published together with the limit.
std::atomic<size_t> body_log_limit{4096};
}  // namespace

size_t BodyLogLimit() { return body_log_limit.load(std::memory_order_relaxed); }
void SetBodyLogLimit(size_t limit) { body_log_limit.store(limit, std::memory_order_relaxed); }

std::string BodyForLog(std::string_view body) {
  // Read once, so that the comparison and the cut agree even if another thread changes the limit
  // meanwhile.
  size_t limit = BodyLogLimit();
  if (body.size() <= limit) return std::string(body);
  // The cut counts bytes and may split a multi-byte character. With a limit of 4, "abcdef" becomes
  // "abcd...(6 bytes)"; with 0 just the length note remains.
  std::string out(body.substr(0, limit));
  out += "...(" + std::to_string(body.size()) + " bytes)";
  return out;
}

}  // namespace tillwork::pkg
