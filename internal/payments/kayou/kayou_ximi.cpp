// The XiMi channel: the platform posts a form whose "sign" is the callback's
// JSON, encrypted with the platform's RSA private key and written in
// hexadecimal; the service decrypts it with the platform's public key.

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>

#include "configs/deploy.h"
#include "internal/payments/callback_peer.h"
#include "internal/payments/kayou/kayou.h"
#include "internal/payments/kayou/kayou_common.h"
#include "internal/payments/orderno.h"
#include "internal/pkg/pkg.h"
#include "logs/logs.h"
#include "platform/base/fields.h"
#include "platform/crypto/crypto.h"
#include "platform/http/context.h"
#include "platform/json/json.h"

namespace tillwork::payments::kayou {
namespace {

// Returns 0 to 15, or -1 for anything else; 'c' gives 2 + 10 = 12.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes hexadecimal up to the first non-digit or a last unpaired digit.
std::string HexPrefix(std::string_view text) {
  std::string out;
  // Testing i + 1 keeps both reads in range and drops a last unpaired digit: "4a7" yields the
  // single byte 0x4a. It also avoids subtracting from an unsigned size, which would wrap on empty
  // text.
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    const int hi = HexDigit(text[i]);
    const int lo = HexDigit(text[i + 1]);
    // Both digits are tested before they are combined, so -1 never reaches the shift and a
    // half-valid pair such as "4g" adds nothing.
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

// The data of one PKCS#1 v1.5 block: 0, then 0 or 1, padding up to the first
// zero byte, then the data.
base::Result<std::string> Unpad(std::string_view block) {
  // The size test comes first because it makes the two index reads valid.
  if (block.size() < 3 || block[0] != '\0' || (block[1] != '\0' && block[1] != '\1')) {
    return base::Fail("rsa: decryption error");
  }
  // The search starts at index 2 because the two leading bytes may be zero themselves. In 00 01 FF
  // FF 00 7B the zero is found at index 4 and the data is 7B. Later zero bytes belong to the data,
  // which may also be empty.
  const size_t zero = block.find('\0', 2);
  if (zero == std::string_view::npos) return base::Fail("rsa: decryption error");
  return std::string(block.substr(zero + 1));
}

class XiMi : public Payment {
 public:
  std::string AppId;       // the app id its notices name
  std::string AppKey;      // not used
  std::string AppSecrect;  // not used
  std::string PubKey;      // not used: callbacks are read with the XiMi key

  static constexpr auto Fields() {
    using base::Field;
    using R = XiMi;
    return std::make_tuple(Field("AppId", &R::AppId, R"(json:"app_id")"),
                           Field("AppKey", &R::AppKey, R"(json:"app_key")"),
                           Field("AppSecrect", &R::AppSecrect, R"(json:"app_secrect")"),
                           Field("PubKey", &R::PubKey, R"(json:"pub_key")"));
  }

  base::Result<std::string> OrderNo() override { return BuildOrderNo(); }
  base::Result<QueryOutcome> Query(std::string_view) override { return base::Fail("Unrealized"); }
  base::Status Unify(const UnifiedOrder& order, UnifyOutcome& out) override {
    out.Ext = UnifyExt{{"callbackurl", kayou::CallbackAddress("ximi", order.Params.appid())}};
    return {};
  }
  base::Status Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) override;
};

base::Status XiMi::Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) {
  out = VerifyResult{{"response_text", "FAILURE"}};
  // Each block of "sign" decrypts on its own, so blocks of different notices
  // can be joined: only the platform's networks may call.
  if (auto peer = CallbackPeerAllowed("ximi", *order.Context); !peer) return peer;
  kayou::Params params = CallbackFields(order.Context->PostFormValues(), "ximi");
  auto sign = params.find("sign");
  if (sign == params.end()) return base::Fail("sign is nil");
  logs::Debugf("西米回调参数: %v", params);

  auto deploy = configs::Deploy();
  auto text = PublicDecryptNoBase64(HexPrefix(sign->second), deploy->XimiPublicKey);
  if (!text) {
    logs::Error(text.error(), params);
    return base::Fail("解密密文失败");
  }
  logs::Debug(*text);
  auto fields = pkg::ParserByteToMapString(*text);
  if (!fields) {
    logs::Error(fields.error(), *text);
    return base::Fail("json解析失败");
  }
  logs::Debugf("西米解密参数: %v", *fields);
  auto printed = [&](const std::string& key) {
    auto it = fields->find(key);
    return it == fields->end() ? pkg::AnyText(json::Value::Null()) : it->second;
  };
  // The notice is for this app: the app id of the decrypted notice, else of
  // the form.
  const std::string app_id =
      fields->contains("appid") ? printed("appid") : kayou::Get(params, "appid");
  if (app_id != AppId) {
    logs::Waring("ximi callback refused: app id ", app_id, " is not the app's");
    return base::Fail("app id is not the app's");
  }
  const std::string order_id = printed("orderid");
  (*out)["response_text"] = "SUCCESS";
  (*out)["order_id"] = order_id;
  (*out)["transaction_id"] = "ximi" + order_id + "game";
  (*out)["amount"] = printed("val");
  logs::Info("西米回调验证成功!", order_id);
  return {};
}

}  // namespace

// Recovers data written with the private key, block by block, and joins the pieces. The key is
// checked before the ciphertext, so an unusable key is an error even when there is nothing to
// decrypt.
base::Result<std::string> PublicDecryptNoBase64(std::string_view encrypted,
                                                std::string_view public_key_pem) {
  auto key = crypto::RsaKey::FromPublicPem(public_key_pem);
  if (!key) {
    logs::Error(key.error());
    return base::Fail(key.error());
  }
  auto* pkey = static_cast<EVP_PKEY*>(key->Native());
  if (pkey == nullptr || EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA) {
    logs::Error("not an RSA public key");
    return base::Fail("not an RSA public key");
  }
  // For an RSA key this is the modulus length in bytes: a 1024-bit key gives 128, so one block
  // takes 256 hexadecimal digits in the callback.
  const size_t k = static_cast<size_t>(EVP_PKEY_get_size(pkey));
  if (encrypted.empty()) return std::string();
  // Only whole blocks can be decrypted. Testing k against zero first keeps the remainder from
  // dividing by zero.
  if (k == 0 || encrypted.size() % k != 0) return base::Fail("rsa: decryption error");

  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(pkey, nullptr),
                                                                  EVP_PKEY_CTX_free);
  // The library's own padding check is switched off because Unpad accepts block types 0 and 1.
  if (!ctx || EVP_PKEY_verify_recover_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1) {
    // Empties the thread's OpenSSL error queue, so that this failure does not show up in a later,
    // unrelated call.
    ERR_clear_error();
    return base::Fail("rsa: decryption error");
  }
  std::string out;
  std::string block(k, '\0');
  for (size_t i = 0; i < encrypted.size(); i += k) {
    // len is the buffer's capacity on the way in and the bytes written on the way out, so it has
    // to be reset for each block.
    size_t len = k;
    // Raw exponentiation; a block not below the modulus is refused here.
    if (EVP_PKEY_verify_recover(ctx.get(), reinterpret_cast<unsigned char*>(block.data()), &len,
                                reinterpret_cast<const unsigned char*>(encrypted.data() + i),
                                k) != 1 ||
        len > k) {
      ERR_clear_error();
      return base::Fail("rsa: decryption error");
    }
    // Restores leading zeros if the result came back shorter than the block, since Unpad expects
    // the first zero at index 0. The len > k test above keeps this subtraction from wrapping.
    std::string padded(k - len, '\0');
    padded.append(block.data(), len);
    auto data = Unpad(padded);
    if (!data) return base::Fail(data.error());
    out += *data;
  }
  return out;
}

PaymentPtr newXimi(std::string_view settings) {
  auto c = std::make_shared<XiMi>();
  if (auto st = pkg::Json.Unmarshal(settings, *c); !st) {
    logs::Errorf("instance ximi error:%s", st.error().Text());
    return nullptr;
  }
  // Without it no notice could be bound to the app.
  if (!KeysPresent({{"app_id", c->AppId}})) return nullptr;
  return c;
}

}  // namespace tillwork::payments::kayou
