/*
 * Makes a self-signed P-256 certificate and its key as PEM text, and tests whether a certificate
 * file and a key file belong together. Both paths keep OpenSSL objects in the owning pointers
 * below, so an early return frees them, and turn a failure into an Error through SslError.
 */
#include "global/tlspair.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace veltrane::global {

namespace {

// The free function is a template argument, so the deleter holds no state; unique_ptr skips it for
// null.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Ext = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

// The oldest OpenSSL error of this thread, as text; the queue is cleared.
std::string SslError(const char* what) {
  std::string msg = what;
  if (unsigned long e = ERR_get_error(); e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    msg.append(": ").append(buf);
  }
  // Errors left in the queue would be reported by the next failure on this thread as its own.
  ERR_clear_error();
  return msg;
}

std::string BioText(BIO* b) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  // The bytes belong to the BIO and have no terminating NUL, so they are copied by length.
  return std::string(data, static_cast<size_t>(n));
}

bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are the same certificate, as it signs itself. The "hash" key identifier is
  // computed from the subject's public key, which must be set before.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  Ext ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  // X509_add_ext stores a copy, so `ext` still frees its own object.
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

}  // namespace

Error GenerateTLSPair(std::string& certPEM, std::string& keyPEM) {
  PKey key(EVP_EC_gen("P-256"));
  if (!key) return Error(SslError("generating the key"));

  Cert cert(X509_new());
  unsigned char serial[16];
  if (!cert || RAND_bytes(serial, sizeof serial) != 1) return Error(SslError("making the certificate"));
  serial[0] &= 0x7F;  // a positive serial number
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  ASN1_INTEGER* sn = X509_get_serialNumber(cert.get());
  const bool serialOk = bn != nullptr && BN_to_ASN1_INTEGER(bn, sn) != nullptr;
  BN_free(bn);

  X509_NAME* name = X509_get_subject_name(cert.get());
  // The order matters: the issuer is copied from `name` once both entries are in, and the
  // signature comes last because it covers everything before it. Version 2 encodes X.509 v3, which
  // extensions need. The validity starts an hour back and ends 315,360,000 seconds (3650 days)
  // ahead.
  const bool ok =
      serialOk && X509_set_version(cert.get(), 2) == 1 &&
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600) != nullptr &&
      X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("Veltrane API"), -1, -1, 0) == 1 &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0) == 1 &&
      X509_set_issuer_name(cert.get(), name) == 1 && X509_set_pubkey(cert.get(), key.get()) == 1 &&
      AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") &&
      AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature") &&
      AddExtension(cert.get(), NID_ext_key_usage, "serverAuth") &&
      AddExtension(cert.get(), NID_subject_key_identifier, "hash") &&
      AddExtension(cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1") &&
      X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) return Error(SslError("making the certificate"));

  Bio certOut(BIO_new(BIO_s_mem())), keyOut(BIO_new(BIO_s_mem()));
  if (!certOut || !keyOut || PEM_write_bio_X509(certOut.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return Error(SslError("writing the pair"));
  // Assigned only after both writes worked, so a returned error leaves the caller's strings
  // untouched.
  certPEM = BioText(certOut.get());
  keyPEM = BioText(keyOut.get());
  return {};
}

Error CheckTLSPair(const std::string& certPath, const std::string& keyPath) {
  Bio certIn(BIO_new_file(certPath.c_str(), "r"));
  if (!certIn) return Error(SslError(("open " + certPath).c_str()));
  Cert cert(PEM_read_bio_X509(certIn.get(), nullptr, nullptr, nullptr));
  if (!cert) return Error(SslError(("no certificate in " + certPath).c_str()));

  Bio keyIn(BIO_new_file(keyPath.c_str(), "r"));
  if (!keyIn) return Error(SslError(("open " + keyPath).c_str()));
  PKey key(PEM_read_bio_PrivateKey(keyIn.get(), nullptr, nullptr, nullptr));
  if (!key) return Error(SslError(("no private key in " + keyPath).c_str()));

  // Compares the certificate's public key with the public half of the private key.
  if (X509_check_private_key(cert.get(), key.get()) != 1)
    return Error(SslError("private key does not match public key"));
  return {};
}

}  // namespace veltrane::global
