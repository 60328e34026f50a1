// The token endpoint "/Signin/": a user name and password once, a bearer
// token valid for 30 minutes back. The route is registered by DoInit for
// every authentication type; it passes the request limit and the client
// filter but no credential check. The query (which carries the password)
// never reaches a log line.
//
//   GET  /Signin/?grant_type=password&username=admin&password=...
//   POST /Signin/   (application/x-www-form-urlencoded, grant_type=password)
//   -> {"access_token":"...","token_type":"bearer","expires_in":1800}
#pragma once

#include <memory>
#include <string>

#include "libs/schema/methods.h"
#include "libs/schema/schema.h"
#include "platform/http/http.h"
#include "platform/json/record.h"

namespace veltrane::auth {

inline constexpr int64_t kTokenLifetimeSeconds = 1800;

struct Signin : schema::OptionsDocumentation {
  schema::SchemaPtr Schema;
  std::shared_ptr<schema::HTTPInformationSchema> HTTPInformationSchema;

  std::string Info() override;

  static constexpr auto JSONFields() {
    return json::Describe(json::Own("Signin page.", "Signin page."), JSON_EMBED(Signin, Schema),
                          JSON_NEVER(Signin, HTTPInformationSchema));
  }
};
std::shared_ptr<Signin> NewSignin();

struct JWTResponse {
  std::string access_token;
  std::string token_type = "bearer";
  int64_t expires_in = kTokenLifetimeSeconds;
  static constexpr auto JSONFields() {
    return json::Describe(JSON_FIELD(JWTResponse, access_token), JSON_FIELD(JWTResponse, token_type),
                          JSON_FIELD(JWTResponse, expires_in));
  }
};

void jwtSignInHandler(http::ResponseWriter& w, http::Request& r);
// Registers "/Signin/" and its lower-case form (DoInit calls it).
void RegisterRoutes();

}  // namespace veltrane::auth
