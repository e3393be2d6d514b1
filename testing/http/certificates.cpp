// Test certificates generated at run time: a CA and a server certificate for
// 127.0.0.1 and localhost signed by it, written as PEM files into a temporary
// folder that is removed when the process exits.

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/http/http_server.h"

namespace tillwork::testing {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

[[noreturn]] void Die(const std::string& what) {
  throw std::runtime_error("test certificates: " + what);
}

// Folders made by this process, removed at exit.
std::mutex dirs_mu;
// Allocated once and never freed, so the list still exists when RemoveDirs runs at exit, whatever
// the order in which static objects are destroyed.
std::vector<std::string>& Dirs() {
  static auto* dirs = new std::vector<std::string>;
  return *dirs;
}
void RemoveDirs() {
  std::lock_guard lock(dirs_mu);
  for (const auto& d : Dirs()) {
    std::error_code ec;
    std::filesystem::remove_all(d, ec);
  }
}

// mkdtemp replaces the six X in place, so pattern then holds the real path. The exit handler is
// registered just once, when the first folder is added, under the same lock that guards the list.
std::string MakeDir(std::string_view label) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp && *tmp ? tmp : "/tmp") + "/tillwork-certs-" + std::string(label) + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) Die("cannot create a folder under " + pattern);
  std::lock_guard lock(dirs_mu);
  if (Dirs().empty()) std::atexit(RemoveDirs);
  Dirs().push_back(pattern);
  return pattern;
}

KeyPtr NewKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) Die("key generation failed");
  return key;
}

// Appends one extension, with value in OpenSSL's configuration syntax. X509_add_ext stores a copy,
// so ext is still freed here.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) Die(std::string("bad extension ") + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// issuer == nullptr: self-signed.
CertPtr NewCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  CertPtr cert(X509_new());
  if (!cert) Die("X509_new failed");
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial within 16 bytes: a first byte of 0xff becomes 0x7f,
  // whereas 0xff would need a leading zero byte to stay positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starts an hour in the past, so a slightly slow clock doesn't see the certificate as not yet
  // valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3650L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("tillwork tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // A self-signed certificate is its own signer, so its subject must be filled in before it is
  // copied as the issuer name.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  X509_set_pubkey(cert.get(), key);
  // The hash is taken from the public key set just above. It goes in before the authority
  // identifier, which is read from the signer's subject identifier, and for the CA the signer is
  // this same certificate.
  AddExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  AddExt(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (ca) {
    AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddExt(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // Clients that connect by address match the IP entry; the common name localhost would not
    // cover 127.0.0.1.
    AddExt(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // Signing comes last because the signature covers every field and extension set above.
  if (X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0)
    Die("signing failed");
  return cert;
}

void WriteCert(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) Die("cannot write " + path);
  bool ok = PEM_write_X509(f, cert) == 1;
  std::fclose(f);
  if (!ok) Die("cannot write " + path);
}

void WriteKey(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) Die("cannot write " + path);
  // The mode is narrowed while the file is still empty, before any key bytes are written.
  chmod(path.c_str(), 0600);
  bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  if (!ok) Die("cannot write " + path);
}

}  // namespace

// The CA's private key is never written out and is gone when the constructor returns, so nothing
// more can be signed by this CA.
TestCertificates::TestCertificates(std::string_view label) {
  std::string dir = MakeDir(label);
  KeyPtr ca_key = NewKey();
  CertPtr ca =
      NewCert(ca_key.get(), "tillwork test CA " + std::string(label), nullptr, nullptr, true);
  KeyPtr key = NewKey();
  CertPtr cert = NewCert(key.get(), "localhost", ca.get(), ca_key.get(), false);
  ca_file_ = dir + "/ca.pem";
  cert_file_ = dir + "/server.pem";
  key_file_ = dir + "/server.key";
  WriteCert(ca_file_, ca.get());
  WriteCert(cert_file_, cert.get());
  WriteKey(key_file_, key.get());
}

const TestCertificates& TestCertificates::Get() {
  static const TestCertificates certs("trusted");
  return certs;
}

// Built with a CA key of its own, so a client that trusts just the CA from Get() rejects this
// server certificate.
const TestCertificates& TestCertificates::Untrusted() {
  static const TestCertificates certs("untrusted");
  return certs;
}

}  // namespace tillwork::testing
