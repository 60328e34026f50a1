// Bearer tokens: the claims, the token error body, signing and checking.
// Only HMAC tokens (HS256, HS384, HS512) under the service's key are
// accepted; "none" and every other algorithm are refused.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/json/record.h"

namespace veltrane::auth {

struct Claims {
  std::string Username;
  std::string Audience;
  int64_t ExpiresAt = 0;
  std::string Id;
  int64_t IssuedAt = 0;
  std::string Issuer;
  int64_t NotBefore = 0;
  std::string Subject;

  // The time checks at `now` (seconds since 1970): an error naming the
  // first that fails.
  Error Valid(int64_t now) const;
  bool VerifyAudience(std::string_view cmp, bool required) const;
  bool VerifyIssuer(std::string_view cmp, bool required) const;
  bool VerifyExpiresAt(int64_t cmp, bool required) const;
  bool VerifyIssuedAt(int64_t cmp, bool required) const;
  bool VerifyNotBefore(int64_t cmp, bool required) const;

  static constexpr auto JSONFields() {
    using json::Field;
    using json::Optional;
    return json::Describe(Field("Username", &Claims::Username, Optional), Field("aud", &Claims::Audience, Optional),
                          Field("exp", &Claims::ExpiresAt, Optional), Field("jti", &Claims::Id, Optional),
                          Field("iat", &Claims::IssuedAt, Optional), Field("iss", &Claims::Issuer, Optional),
                          Field("nbf", &Claims::NotBefore, Optional), Field("sub", &Claims::Subject, Optional));
  }
};

enum JWTErrorResponseN : int {
  JWTErrorInvalidRequestN = 0,
  JWTErrorInvalidClientN = 1,
  JWTErrorInvalidGrant = 2,
  JWTErrorUnathorizedClient = 3,
  JWTErrorUnsupportedGrantType = 4,
};
const std::map<int, std::string>& JWTErrorResponseMap();

struct JWTErrorResponse {
  std::string Error;
  std::string ErrorDescription;
  std::string ErrorURI;
  static constexpr auto JSONFields() {
    return json::Describe(json::Field("error", &JWTErrorResponse::Error),
                          json::Field("error_description", &JWTErrorResponse::ErrorDescription),
                          json::Field("error_uri", &JWTErrorResponse::ErrorURI));
  }
};

std::string NewJWTErrorResponseBytes(JWTErrorResponseN code, std::string_view description, std::string_view uri);

// The outcome of reading a token.
enum class TokenFault {
  None,
  SignatureInvalid,  // 401: the HMAC does not match, whatever else is wrong
  Invalid,           // 400: malformed, refused algorithm, or a time check failed
};

// Reads a compact JWS token signed with `key`; `description` tells what is
// wrong when the result is not None. A token needs an "exp" claim; with an
// empty key no token passes.
TokenFault ParseToken(std::string_view token, std::string_view key, int64_t now, Claims& claims,
                      std::string& description);

// A token of {"Username", "exp"} signed HS256 with `key`.
Error SignToken(std::string_view key, const std::string& username, int64_t exp, std::string& token);

}  // namespace veltrane::auth
