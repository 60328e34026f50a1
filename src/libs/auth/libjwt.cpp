// The functions of libjwt the token signer calls, opened on first use (see
// platform/dynlib/dynlib.h).
#include <jwt.h>

#include "platform/dynlib/dynlib.h"

namespace {

veltrane::dynlib::Library& Jwt() {
  static veltrane::dynlib::Library lib(VELTRANE_SONAME_JWT);
  return lib;
}

}  // namespace

extern "C" {

int jwt_new(jwt_t** jwt) { return DYNLIB_CALL(Jwt(), jwt_new)(jwt); }
void jwt_free(jwt_t* jwt) { DYNLIB_CALL(Jwt(), jwt_free)(jwt); }
int jwt_add_grant(jwt_t* jwt, const char* grant, const char* val) {
  return DYNLIB_CALL(Jwt(), jwt_add_grant)(jwt, grant, val);
}
int jwt_add_grant_int(jwt_t* jwt, const char* grant, long val) {
  return DYNLIB_CALL(Jwt(), jwt_add_grant_int)(jwt, grant, val);
}
int jwt_set_alg(jwt_t* jwt, jwt_alg_t alg, const unsigned char* key, int len) {
  return DYNLIB_CALL(Jwt(), jwt_set_alg)(jwt, alg, key, len);
}
char* jwt_encode_str(jwt_t* jwt) { return DYNLIB_CALL(Jwt(), jwt_encode_str)(jwt); }

}  // extern "C"
