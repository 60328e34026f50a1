/*
 * Creates the files the service starts out with and removes them again on a factory reset. The
 * password files and the accounts document are built from one list of built-in accounts and
 * overwrite what is there, while the system-level documents are written only where none exists.
 * The default TLS pair is generated anew unless a usable one is in place. All paths come from the
 * installed context, so a context must be installed first. Failures are logged and not returned,
 * so a caller cannot tell from a call whether a file was written.
 */
#include "global/defaultfiles.h"
#include "global/context.h"

#include <errno.h>
#include <glob.h>
#include <stdio.h>

#include <nlohmann/json.hpp>
#include <string_view>

#include "global/deployment.h"
#include "global/paths.h"
#include "global/settings.h"
#include "global/tlspair.h"
#include "libs/auth/passwordfile.h"
#include "libs/auth/throttle.h"
#include "libs/logx/log.h"
#include "platform/file/file.h"
#include "platform/json/write.h"
#include "platform/text/base64.h"

namespace veltrane::global {

using auth::AppendHtdigestLine;
using auth::AppendHtjwtLine;
using auth::AppendHtpasswdLine;
using auth::BasicChecksum;
using auth::DigestChecksum;
using auth::DigestRealm;
using auth::JWTChecksum;
using auth::LockedChecksum;

namespace {

// Writes "{}" at `path` unless something is there already.
void CreateEmptyDocument(const std::string& path, const std::string& name, std::string_view failure,
                         mode_t mode = 0644) {
  // An existing document is never overwritten, whatever it holds, so calling this at each start
  // keeps stored data.
  if (file::Exists(path)) {
    logx::Info.Printf("%+v exists.", name);
    return;
  }
  // `failure` is used as the format and must have exactly one verb, for the error.
  if (Error err = file::WriteAtomic(path, "{}", mode)) logx::Error.Printf(failure, err);
}

}  // namespace

namespace {

// The sample device of the accounts' self links.
constexpr std::string_view SampleDeviceID = "Device_0";

// A null or empty password gives an account with LockedChecksum in all three forms, so that no
// empty password is ever hashed into a valid one.
DefaultAccount MakeAccount(std::string user, int roleID, std::string roleName, const std::string* password) {
  DefaultAccount a{std::move(user), roleID, std::move(roleName), {}, {}, {}};
  if (password == nullptr || password->empty()) {
    // Only the basic form has the "{SHA}" scheme in front; digest and JWT take the bare checksum.
    a.basic = "{SHA}" + std::string(LockedChecksum);
    a.digest = a.jwt = std::string(LockedChecksum);
  } else {
    a.basic = BasicChecksum(*password);
    // Uses a.user, since the parameter `user` was moved from above. The name is part of the digest
    // and JWT checksums, so a renamed account needs new ones.
    a.digest = DigestChecksum(a.user, DigestRealm, *password);
    a.jwt = JWTChecksum(a.user, *password);
  }
  return a;
}

// Writes a password file of the built-in accounts.
void WritePasswordFile(const std::string& path, std::string_view failure,
                       void (*line)(std::string&, const DefaultAccount&)) {
  // The whole text is built first and written atomically with 0600, replacing an existing file.
  // `line` is a plain function pointer, so the lambdas passed here cannot capture.
  std::string text;
  for (const auto& a : DefaultAccounts()) line(text, a);
  if (Error err = file::WriteAtomic(path, text, 0600)) logx::Error.Printf(failure, err);
}

// The checksums are copied from the same DefaultAccount that feeds the password files, which keeps
// the document and those files in agreement. For "admin" the link ends in
// "/Storage/Devices/Device_0/Accounts/admin/".
nlohmann::json AccountDocument(const DefaultAccount& a) {
  return {
      {"Self", "http://127.0.0.1:80/Storage/Devices/" + std::string(SampleDeviceID) + "/Accounts/" + a.user + "/"},
      {"ID", a.user},
      {"UserID", a.user},
      {"BasicAuthentication", {{"UserPasswordSHA1Checksum", a.basic}}},
      {"DigestAuthentication", {{"UserPasswordMD5Checksum", a.digest}, {"Realm", DigestRealm}}},
      {"JWTAuthentication", {{"UserPasswordMD5Checksum", a.jwt}}},
      {"Role", {{"ID", a.roleID}, {"Name", a.roleName}}},
  };
}

}  // namespace

std::vector<DefaultAccount> DefaultAccounts() {
  // The admin account is made with a password someone can read: the
  // deployment's, or one generated and stored there now.
  if (Deployment().AdminPassword.empty()) {
    // If this fails, AdminPassword stays empty and MakeAccount locks the admin account; the
    // service still gets its files.
    if (Error err = PrepareAdminPassword()) logx::Error.Printf("The admin account is made locked: %v", err);
  }
  const DeploymentSettings& d = Deployment();
  std::string peerPassword;
  if (!d.PeerCredential.empty()) {
    std::string decoded;
    // find runs only on a successful decode; a bad encoding and a missing colon both end as npos.
    const auto colon = text::Base64Decode(d.PeerCredential, decoded, false) ? decoded.find(':') : std::string::npos;
    if (colon == std::string::npos)
      logx::Warning.Print("PeerCredential is not Base64 of user:password; the peer account stays unusable.");
    else
      peerPassword = decoded.substr(colon + 1);
  }
  std::vector<DefaultAccount> out;
  // The order is relied on: CreateDefaultAccountsFile takes element 0 as the admin and element 1
  // as the peer.
  out.push_back(MakeAccount("admin", 0, "Admin", &d.AdminPassword));
  out.push_back(MakeAccount(AppPeer2Peer, 1, "ReadOnly", &peerPassword));
  return out;
}

void CreateDefaultBasicAuthenticationFile() {
  WritePasswordFile(Ctx().paths.htpasswd, "Basic authentication file does not exist and could not be created, error:%+v",
                    [](std::string& out, const DefaultAccount& a) { AppendHtpasswdLine(out, a.user, a.basic); });
}

void CreateDefaultDigestAuthenticationFile() {
  WritePasswordFile(Ctx().paths.htdigest, "Digest authentication file does not exist and could not be created, error:%+v",
                    [](std::string& out, const DefaultAccount& a) {
                      AppendHtdigestLine(out, a.user, DigestRealm, a.digest);
                    });
}

void CreateDefaultJWTAuthenticationFile() {
  WritePasswordFile(Ctx().paths.htjwt, "JWT authentication file does not exist and could not be created, error:%+v",
                    [](std::string& out, const DefaultAccount& a) { AppendHtjwtLine(out, a.user, a.jwt); });
}

// Overwrites the accounts document. The admin goes to AccountMap and the peer account to
// HiddenMap, so the two are kept apart.
void CreateDefaultAccountsFile() {
  const auto accounts = DefaultAccounts();
  nlohmann::json doc = {{"Self", ""}, {"AccountMap", nlohmann::json::object()}, {"HiddenMap", nlohmann::json::object()}};
  doc["AccountMap"][accounts[0].user] = AccountDocument(accounts[0]);
  doc["HiddenMap"][accounts[1].user] = AccountDocument(accounts[1]);
  if (Error err = file::WriteAtomic(Ctx().paths.accounts, json::Marshal(doc), 0600)) {
    logx::Error.Printf("Error persisting account data:%+v", err);
    return;
  }
  // Names the place of the password, never the password itself.
  logx::Info.Printf("Default accounts written; the initial password of admin is AdminPassword in %s, "
                    "unless VELTRANE_ADMIN_PASSWORD gives it.",
                    JoinPath(Ctx().paths.persistent, DeploymentFileName));
}

// Each of the first four calls derives the accounts afresh. They agree because the first stores a
// generated admin password in the deployment settings, where the later ones find it.
void CreateDefaultAccountFiles() {
  CreateDefaultBasicAuthenticationFile();
  CreateDefaultDigestAuthenticationFile();
  CreateDefaultJWTAuthenticationFile();
  CreateDefaultAccountsFile();
  EnsureDefaultTLSPair();
}

void CreateDefaultSystemQueryFile() {
  CreateEmptyDocument(Ctx().paths.systemQuery, PersistSystemQueryFileName,
                      "Error persisting system query data:%+v");
}
void CreateDefaultPreviousSystemQueryFile() {
  CreateEmptyDocument(Ctx().paths.previousSystemQuery, PersistPreviousSystemQueryFileName,
                      "Error persisting system query data:%+v");
}
void CreateDefaultLocationsFile() {
  CreateEmptyDocument(Ctx().paths.locations, LocationsFileName, "Error persisting location data:%+v");
}
void CreateDefaultSystemGroupsFile() {
  CreateEmptyDocument(Ctx().paths.systemGroups, PersistSystemGroupsFileName,
                      "Error persisting system groups data:%+v");
}
void CreateDefaultPoliciesFile() {
  CreateEmptyDocument(Ctx().paths.policies, PersistPoliciesFileName,
                      "Error persisting policies data:%+v");
}
void CreateDefaultRulesFile() {
  CreateEmptyDocument(Ctx().paths.rules, PersistRulesFileName, "Error persisting rules data:%+v");
}
void CreateDefaultNotificationsFile() {
  CreateEmptyDocument(Ctx().paths.notifications, PersistNotificationsFileName,
                      "Error persisting notifications data:%+v");
}
void CreateDefaultAssetsFile() {
  // The device passwords are kept there.
  CreateEmptyDocument(Ctx().paths.assets, PersistAssetsFileName, "Error persisting assets data:%+v", 0600);
}
void CreateDefaultAnalyticsFile() {
  CreateEmptyDocument(Ctx().paths.analytics, PersistAnalyticsFileName,
                      "Error persisting analytics data:%+v");
}
void CreateDefaultReportsFile() {
  CreateEmptyDocument(Ctx().paths.reports, PersistReportsFileName,
                      "Error persisting reports data:%+v");
}

// Each step leaves an existing document alone, so this may be repeated, and one failed write does
// not stop the others.
void CreateDefaultSystemLevelFiles() {
  CreateDefaultSystemQueryFile();
  CreateDefaultPreviousSystemQueryFile();
  CreateDefaultLocationsFile();
  CreateDefaultSystemGroupsFile();
  CreateDefaultPoliciesFile();
  CreateDefaultRulesFile();
  CreateDefaultNotificationsFile();
  CreateDefaultAssetsFile();
  CreateDefaultAnalyticsFile();
  CreateDefaultReportsFile();
}

void EnsureDefaultTLSPair() {
  // CheckTLSPair returns an error, so "!" means the pair is usable. If either file is missing or
  // the check fails, both are made anew.
  if (file::Exists(Ctx().paths.defaultCert) && file::Exists(Ctx().paths.defaultKey) &&
      !CheckTLSPair(Ctx().paths.defaultCert, Ctx().paths.defaultKey))
    return;
  std::string cert, key;
  if (Error err = GenerateTLSPair(cert, key)) {
    logx::Error.Printf("Error generating the default TLS pair:%+v", err);
    return;
  }
  // Key first: a certificate never stands beside a key that is not its own
  // for longer than the two writes.
  if (Error err = file::WriteAtomic(Ctx().paths.defaultKey, key, 0600)) {
    logx::Error.Printf("Error persisting key data:%+v", err);
    return;
  }
  if (Error err = file::WriteAtomic(Ctx().paths.defaultCert, cert, 0644)) {
    logx::Error.Printf("Error persisting cert data:%+v", err);
    return;
  }
  logx::Info.Printf("Default TLS certificate and key generated at %s and %s", Ctx().paths.defaultCert,
                    Ctx().paths.defaultKey);
}

// Certificate and key can only be made together, so both functions do the same; called in turn,
// the second finds the pair in place and returns.
void CreateDefaultCertFile() { EnsureDefaultTLSPair(); }
void CreateDefaultKeyFile() { EnsureDefaultTLSPair(); }

namespace {

// A failed removal is only a warning, so that the reset goes on with the remaining files.
void ResetRemove(const std::string& path, const std::string& shownAs) {
  if (::remove(path.c_str()) != 0)
    logx::Warning.Printf("%s %+v", "FactoryReset: file not available:", shownAs);
}

// A pattern without matches does nothing and logs nothing, unlike ResetRemove on a missing file.
void ResetRemoveMatching(const std::string& pattern, const std::string& shownAs) {
  glob_t g{};
  if (glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) ResetRemove(g.gl_pathv[i], shownAs);
  }
  globfree(&g);
}

}  // namespace

// Removes what belongs to the old accounts and configuration, each step on its own, so one failure
// does not keep the others from running. The removed files are not recreated here.
void FactoryResetFiles() {
  logx::Info.Print("Factory Reset clearing Accounts, other Jobs, LDAP/TLS/SSL Cert/Key files.");
  for (const std::string* path :
       {&Ctx().paths.cert, &Ctx().paths.key, &Ctx().paths.defaultCert, &Ctx().paths.defaultKey, &Ctx().paths.ldapCert,
        &Ctx().paths.accounts, &Ctx().paths.htpasswd, &Ctx().paths.htdigest, &Ctx().paths.htjwt,
        &Ctx().paths.locations, &Ctx().paths.auditLog})
    ResetRemove(*path, *path);
  // The copies of damaged accounts documents and password files kept aside
  // and the last good accounts document hold the old checksums.
  for (const std::string* path : {&Ctx().paths.accounts, &Ctx().paths.htpasswd, &Ctx().paths.htdigest, &Ctx().paths.htjwt})
    ResetRemoveMatching(*path + DamagedAccountsSuffix + "*", "accounts kept aside");
  // The pattern adds no wildcard; going through glob means that a missing copy passes without a
  // warning.
  ResetRemoveMatching(Ctx().paths.accounts + LastGoodAccountsSuffix, "accounts kept aside");
  ResetRemoveMatching(Ctx().paths.systemJobs, "systemjob.json files");
  ResetRemoveMatching(Ctx().paths.rebootJobs, Ctx().paths.rebootJobs);
  for (const std::string* path :
       {&Ctx().paths.informationStructure, &Ctx().paths.systemGroups, &Ctx().paths.policies,
        &Ctx().paths.notifications, &Ctx().paths.assets})
    ResetRemove(*path, *path);
  // The sources trusted for the old accounts go with them: forgotten first,
  // so that no write of the old ones follows the file's removal.
  auth::Throttle().Reset();
  // No such file is a normal state here and not worth a warning. errno still stems from remove, as
  // nothing runs between the two tests.
  if (::remove(Ctx().paths.signIns.c_str()) != 0 && errno != ENOENT)
    logx::Warning.Printf("%s %+v", "FactoryReset: file not available:", Ctx().paths.signIns);
  // Tokens issued to the old accounts end with them.
  if (Error err = RenewJWTKey()) logx::Error.Printf("FactoryReset: the token key could not be renewed: %v", err);
}

}  // namespace veltrane::global
