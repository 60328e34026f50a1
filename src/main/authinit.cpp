// Request authentication and the accounts: the password files, the
// authenticators of every protected route and the authentication type.
#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <optional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "account/account.h"
#include "account/directory.h"
#include "component/base/resource.h"
#include "global/context.h"
#include "global/defaultfiles.h"
#include "global/deployment.h"
#include "global/paths.h"
#include "global/servers.h"
#include "global/settings.h"
#include "libs/auth/checkers.h"
#include "libs/auth/gate.h"
#include "libs/auth/passwordfile.h"
#include "libs/auth/throttle.h"
#include "libs/logx/log.h"
#include "main/startup.h"

namespace veltrane::main {

namespace {

std::shared_ptr<auth::BasicAuth> basicAuth;
std::shared_ptr<auth::DigestAuth> digestAuth;
// Whether this start made the admin account from the defaults.
bool adminMadeNow = false;

// The admin account is made from the defaults now: its password is the one
// deployment.json or the environment gives, or one generated and stored
// there. A password that cannot be stored ends the start (exit 1): nobody
// could sign in as admin.
ExitCode PrepareAdminAccount() {
  if (Error err = global::PrepareAdminPassword()) {
    logx::Error.Printf("Error storing the admin password: %v; exiting", err);
    return 1;
  }
  adminMadeNow = true;
  return std::nullopt;
}

// The request limit of the command line (or the stored MaximumThreads that
// replaced it), said in the log when it is not used as given.
unsigned RequestLimit(uint64_t asked) {
  if (asked == 0) {
    logx::Warning.Print("maxthreads 0 counts as 1: one request at a time, and no place kept for administrators");
    return 1;
  }
  if (asked > UINT_MAX) {
    logx::Warning.Printf("maxthreads %d is cut to %d", asked, UINT_MAX);
    return UINT_MAX;
  }
  return static_cast<unsigned>(asked);
}

}  // namespace

const std::shared_ptr<auth::BasicAuth>& BasicAuthenticator() { return basicAuth; }
const std::shared_ptr<auth::DigestAuth>& DigestAuthenticator() { return digestAuth; }

ExitCode authenticationInit(const CommandLine& cl) {
  // A damaged accounts document goes aside before anything is written over
  // it; accountsInit makes it again.
  account::SetAsideDamagedAccounts();
  const bool noPasswd = NotExist(global::Ctx().paths.htpasswd);
  const bool noDigest = NotExist(global::Ctx().paths.htdigest);
  const bool noJWT = NotExist(global::Ctx().paths.htjwt);
  // The administrator's initial password from the environment counts only
  // where the default accounts are written now; it keeps the password rules
  // every other password keeps.
  if (const char* v = std::getenv("VELTRANE_ADMIN_PASSWORD"); v && *v) {
    if (!noPasswd && !noDigest && !noJWT && !NotExist(global::Ctx().paths.accounts)) {
      logx::Warning.Printf("VELTRANE_ADMIN_PASSWORD was not used: the accounts in %s exist and admin keeps its "
                           "stored password",
                           global::Ctx().paths.accounts);
    } else if (std::optional<std::string> rule = account::BrokenDefaultPasswordRule(v)) {
      logx::Error.Printf("VELTRANE_ADMIN_PASSWORD breaks the password rule %q; exiting", *rule);
      return 3;
    }
  }
  // The admin account is made here when the Basic or Digest file is
  // missing, and when only the token file is missing while no accounts
  // document holds the account; a token file missing beside the accounts is
  // rebuilt from them once the accounts package is set up (accountsInit).
  const bool makeAccounts = noPasswd || noDigest;
  const bool makeJWT = noJWT && (makeAccounts || NotExist(global::Ctx().paths.accounts));
  if (makeAccounts || makeJWT) {
    if (auto code = PrepareAdminAccount()) return code;
  } else {
    adminMadeNow = false;
  }
  if (makeAccounts) {
    global::CreateDefaultBasicAuthenticationFile();
    global::CreateDefaultDigestAuthenticationFile();
    global::CreateDefaultAccountsFile();
  }
  if (makeJWT) global::CreateDefaultJWTAuthenticationFile();

  logx::Debug.Print("Starting basic authenticator");
  basicAuth = std::make_shared<auth::BasicAuth>(auth::DigestRealm, global::Ctx().paths.htpasswd);
  logx::Debug.Print("Starting digest authenticator");
  digestAuth = std::make_shared<auth::DigestAuth>(auth::DigestRealm, global::Ctx().paths.htdigest);

  int type;
  const char* running;
  if (cl.auth == "basic") {
    type = auth::AuthenticationTypeBasic;
    running = "Basic authentication running";
  } else if (cl.auth == "digest") {
    type = auth::AuthenticationTypeDigest;
    running = "Digest authentication running";
  } else if (cl.auth == "jwt") {
    type = auth::AuthenticationTypeJWT;
    running = "JWT authentication running";
  } else {
    logx::Error.Printf("The following authorization types are supported:%s, %s", "basic", "digest");
    return 3;
  }
  auth::SetJWTKeyBase64(global::Deployment().JWTKey);
  auth::SetPasswordFilesMissingHandler(account::RepairPasswordFiles);
  auth::SetDirectorySignIn(account::DirectorySignIn);
  auth::Throttle().SetDirectoryDomain(account::DirectoryDomain);
  auth::SetAdminCheck(account::UserRoleIsAdmin);
  auth::SetUserExists(auth::JWTUsers::Of(global::Ctx().paths.htjwt));
  const unsigned maxThreads = RequestLimit(cl.maxThreads);
  // Who signed in from where outlives a restart, beside the accounts.
  auth::Throttle().Keep(global::Ctx().paths.signIns);
  const Error keyErr =
      auth::DoInit(basicAuth, digestAuth, type, cl.clientFilter, maxThreads, account::ValidateJWTPassword);
  if (keyErr && type == auth::AuthenticationTypeJWT) {
    logx::Error.Printf("JWT authentication needs a token signing key of at least 32 bytes: set %s in %s or the "
                       "environment variable %s to standard Base64 of 36 bytes",
                       "JWTKey", global::JoinPath(global::Ctx().paths.persistent, global::DeploymentFileName),
                       "VELTRANE_JWT_KEY");
    return 3;
  }
  // The methods resources keep for administrators ask the role the gate
  // decided, or the accounts for a request nobody signed in through it.
  component::base::SetAdminCheck(account::UserRoleIsAdmin);
  global::Ctx().servers.headerGate = auth::HeaderGate;
  logx::Info.Print(running);
  return std::nullopt;
}

ExitCode accountsInit() {
  std::map<std::string, std::vector<int>> hidden;
  for (const auto& user : global::HiddenUsers) hidden[user] = {};
  account::DoInit(std::string(auth::DigestRealm),
                  {{account::AuthenticationTypeBasic, global::Ctx().paths.htpasswd},
                   {account::AuthenticationTypeDigest, global::Ctx().paths.htdigest},
                   {account::AuthenticationTypeJWT, global::Ctx().paths.htjwt}},
                  std::move(hidden));
  account::RebuildMissingAccounts();
  auto accounts = account::Load();
  if (accounts && !accounts->Named.empty()) {
    logx::Debug.Print("Account information loaded.");
    // A damaged password file goes aside; it and a token file missing
    // beside the accounts are made again from them.
    account::RepairPasswordFiles();
    account::KeepGoodAccounts();
    if (!adminMadeNow) {
      // The file's AdminPassword is the one admin was made with, unless its
      // password changed since (by an older build, or with the service
      // stopped): one that signs in as admin by no kind leaves the file.
      // The kinds are those the password files sign admin in by, as the
      // request gate checks them.
      std::vector<std::string_view> kinds;
      if (Error err = global::ForgetStaleAdminPassword([&](std::string_view password) {
            kinds = account::PasswordFileKinds("admin", password);
            return !kinds.empty();
          }))
        logx::Error.Printf("Error removing AdminPassword: %v", err);
      const std::string deployment = global::JoinPath(global::Ctx().paths.persistent, global::DeploymentFileName);
      if (global::FileHoldsAdminPassword()) {
        const std::string by = account::KindsText(kinds);  // "no kind": it could not be removed
        logx::Info.Printf("The accounts in %s exist: admin keeps its stored password (AdminPassword in %s signs in "
                          "as admin by %s)",
                          global::Ctx().paths.accounts, deployment, by);
      } else if (!std::getenv("VELTRANE_ADMIN_PASSWORD")) {
        logx::Info.Printf("The accounts in %s exist: admin keeps its stored password (%s holds no AdminPassword)",
                          global::Ctx().paths.accounts, deployment);
      }
    }
    return std::nullopt;
  }
  logx::Warning.Print("No accounts detected; recreating default user files.");
  if (auto code = PrepareAdminAccount()) return code;
  global::CreateDefaultBasicAuthenticationFile();
  global::CreateDefaultDigestAuthenticationFile();
  global::CreateDefaultJWTAuthenticationFile();
  global::CreateDefaultAccountsFile();
  account::Load();
  account::KeepGoodAccounts();
  return std::nullopt;
}

}  // namespace veltrane::main
