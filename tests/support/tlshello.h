// Test helper: the first record a TLS client sends (its hello), made by the
// TLS library without a server, for tests that send it whole or in part.
#pragma once

#include <openssl/ssl.h>

#include <string>

namespace veltrane::testing {

inline std::string ClientHelloRecord() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, BIO_new(BIO_s_mem()), out);
  SSL_set_tlsext_host_name(ssl, "localhost");
  SSL_connect(ssl);  // wants the server's answer
  char* data = nullptr;
  const long n = BIO_get_mem_data(out, &data);
  std::string hello(data, size_t(n > 0 ? n : 0));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

}  // namespace veltrane::testing
