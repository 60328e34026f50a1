/*
 * Signs bearer tokens and checks them under an HMAC key, and builds the JSON error body of the
 * sign-in route. SignToken goes through libjwt; ParseToken does its own check with OpenSSL: it
 * splits the text, decodes header and claims, picks the digest by the header's "alg" and compares
 * the HMAC. Of the Claims tests it runs only those on time, so issuer and audience are left to its
 * caller. The current time comes in as an argument.
 */
#include "libs/auth/jwt.h"

#include <jwt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "libs/auth/encoding.h"
#include "libs/logx/log.h"

namespace veltrane::auth {

namespace {

// A duration in the form "1h2m3s" ("0s", "45s", "2m0s").
std::string DurationText(int64_t s) {
  std::string out;
  if (s >= 3600) out += std::to_string(s / 3600) + "h";
  // Tests the whole of `s`, not the rest after the hours, so zero minutes are kept: 3605 gives
  // "1h0m5s".
  if (s >= 60) out += std::to_string((s % 3600) / 60) + "m";
  out += std::to_string(s % 60) + "s";
  return out;
}

// The name must match exactly, case included. Null makes ParseToken refuse the token, so an
// algorithm is accepted only once it is listed here.
const EVP_MD* HMACDigest(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

}  // namespace

// A time claim of 0 is skipped here; ParseToken refuses a missing expiry itself. The duration is
// positive when the first test fails: ExpiresAt 100 checked at 161 reads "1m1s".
Error Claims::Valid(int64_t now) const {
  if (!VerifyExpiresAt(now, false)) return Error("token is expired by " + DurationText(now - ExpiresAt));
  if (!VerifyIssuedAt(now, false)) return Error("Token used before issued");
  if (!VerifyNotBefore(now, false)) return Error("token is not valid yet");
  return {};
}

namespace {
// Sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both; its time does not
// depend on where they differ.
bool EqualText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

bool Claims::VerifyAudience(std::string_view cmp, bool required) const {
  return Audience.empty() ? !required : EqualText(Audience, cmp);
}
bool Claims::VerifyIssuer(std::string_view cmp, bool required) const {
  return Issuer.empty() ? !required : EqualText(Issuer, cmp);
}
// In the three time tests 0 means absent and the bound itself passes: with ExpiresAt 1000 the
// token holds at 1000 and fails at 1001.
bool Claims::VerifyExpiresAt(int64_t cmp, bool required) const { return ExpiresAt == 0 ? !required : cmp <= ExpiresAt; }
bool Claims::VerifyIssuedAt(int64_t cmp, bool required) const { return IssuedAt == 0 ? !required : cmp >= IssuedAt; }
bool Claims::VerifyNotBefore(int64_t cmp, bool required) const { return NotBefore == 0 ? !required : cmp >= NotBefore; }

const std::map<int, std::string>& JWTErrorResponseMap() {
  static const std::map<int, std::string> m = {{JWTErrorInvalidRequestN, "invalid_request"},
                                               {JWTErrorInvalidClientN, "invalid_client"},
                                               {JWTErrorInvalidGrant, "invalid_grant"},
                                               {JWTErrorUnathorizedClient, "unathorized_client"},
                                               {JWTErrorUnsupportedGrantType, "unsupported_grant_type"}};
  return m;
}

std::string NewJWTErrorResponseBytes(JWTErrorResponseN code, std::string_view description, std::string_view uri) {
  JWTErrorResponse r;
  auto it = JWTErrorResponseMap().find(code);
  if (it != JWTErrorResponseMap().end()) r.Error = it->second;
  r.ErrorDescription = description;
  r.ErrorURI = uri;
  return json::Marshal(r);
}

// `claims` is filled before the signature is checked, so its content counts only when the result
// is None.
TokenFault ParseToken(std::string_view token, std::string_view key, int64_t now, Claims& claims,
                      std::string& description) {
  if (key.empty()) {
    // No key, no signature can match: nothing signed with an empty key passes.
    description = "no signing key";
    return TokenFault::SignatureInvalid;
  }
  const size_t d1 = token.find('.');
  const size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) {
    description = "token contains an invalid number of segments";
    return TokenFault::Invalid;
  }
  // For "aa.bb.cc" d1 is 2 and d2 is 5, which cuts out "aa", "bb" and "cc".
  const std::string_view head64 = token.substr(0, d1), body64 = token.substr(d1 + 1, d2 - d1 - 1),
                         sig64 = token.substr(d2 + 1);
  std::string head, body;
  nlohmann::json h;
  if (!Base64Decode(head64, head, true) || json::Parse(head, h) || !h.is_object()) {
    description = "token is malformed: the header does not decode";
    return TokenFault::Invalid;
  }
  if (!Base64Decode(body64, body, true)) {
    description = "token is malformed: the claims do not decode";
    return TokenFault::Invalid;
  }
  // Clears whatever a reused object held: every claim is optional in the body, and a stale expiry
  // must not stand in for a missing one.
  claims = Claims{};
  if (Error err = json::Unmarshal(body, claims)) {
    description = "token is malformed: " + err.Message();
    return TokenFault::Invalid;
  }
  auto alg = h.find("alg");
  // The type is tested before get_ref, which throws on a value that is not a string.
  const EVP_MD* md = alg != h.end() && alg->is_string() ? HMACDigest(alg->get_ref<const std::string&>()) : nullptr;
  if (!md) {
    description = "signing method (alg) is unavailable.";
    return TokenFault::Invalid;
  }
  // Kept until the signature has been compared, so a token both expired and wrongly signed is
  // reported as SignatureInvalid.
  const Error timeErr = claims.Valid(now);
  std::string sig;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  // The HMAC covers header, dot and claims exactly as received ("aa.bb" of "aa.bb.cc"), never a
  // re-encoded form.
  const std::string_view signingInput = token.substr(0, d2);
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(signingInput.data()),
       signingInput.size(), mac, &macLen);
  if (!Base64Decode(sig64, sig, true) || sig.size() != macLen || CRYPTO_memcmp(sig.data(), mac, macLen) != 0) {
    description = "signature is invalid";
    return TokenFault::SignatureInvalid;
  }
  if (timeErr) {
    description = timeErr.Message();
    return TokenFault::Invalid;
  }
  // Every token has an end: one without "exp" is refused.
  if (claims.ExpiresAt == 0) {
    description = "token has no expiration time";
    return TokenFault::Invalid;
  }
  return TokenFault::None;
}

Error SignToken(std::string_view key, const std::string& username, int64_t exp, std::string& token) {
  jwt_t* raw = nullptr;
  if (jwt_new(&raw) != 0) return Error("cannot create token");
  std::unique_ptr<jwt_t, void (*)(jwt_t*)> t(raw, jwt_free);
  // ParseToken passes no token under an empty key, so none is issued.
  if (key.empty()) return Error("empty signing key");
  if (jwt_set_alg(t.get(), JWT_ALG_HS256, reinterpret_cast<const unsigned char*>(key.data()),
                  static_cast<int>(key.size())) != 0)
    return Error("cannot set the signing algorithm");
  // "Username" and "exp" must stay the names that Claims::JSONFields reads.
  if (jwt_add_grant(t.get(), "Username", username.c_str()) != 0 || jwt_add_grant_int(t.get(), "exp", exp) != 0)
    return Error("cannot add the claims");
  char* s = jwt_encode_str(t.get());
  if (!s) return Error("cannot sign the token");
  token.assign(s);
  free(s);
  return {};
}

}  // namespace veltrane::auth
