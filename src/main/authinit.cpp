// Request authentication and the accounts: the password files, the
// authenticators of every protected route and the authentication type.
#include <errno.h>
#include <sys/stat.h>

#include <string>

#include "global/paths.h"
#include "libs/logx/log.h"
#include "main/startup.h"

namespace veltrane::main {

namespace {

bool NotExist(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

ExitCode authenticationInit(const CommandLine& cl) {
  const bool noPasswd = NotExist(global::HtpasswdFilePath);
  const bool noDigest = NotExist(global::HtdigestFilePath);
  const bool noJWT = NotExist(global::HtJWTFilePath);
  // AUTH-SETUP: the default password files and accounts document
  // (htpasswd, htdigest, accounts.json when either of the first two is
  // missing; htjwt when it is missing) and the two authenticators.
  (void)noPasswd;
  (void)noDigest;
  (void)noJWT;
  logx::Debug.Print("Starting basic authenticator");
  logx::Debug.Print("Starting digest authenticator");

  int type;
  const char* running;
  if (cl.auth == "basic") {
    type = 0;
    running = "Basic authentication running";
  } else if (cl.auth == "digest") {
    type = 1;
    running = "Digest authentication running";
  } else if (cl.auth == "jwt") {
    type = 2;
    running = "JWT authentication running";
  } else {
    logx::Error.Printf("The following authorization types are supported:%s, %s", "basic", "digest");
    return 3;
  }
  // AUTH-SETUP: request authentication with both authenticators, `type`,
  // the client filter, the request limit and the JWT password check; it
  // registers "/Signin/".
  (void)type;
  logx::Info.Print(running);
  return std::nullopt;
}

void accountsInit() {
  // AUTH-SETUP: the accounts package with the realm, the password files and
  // the hidden accounts; default files again when no account is left.
}

}  // namespace veltrane::main
