// The account store: the service's local user accounts, kept in the
// accounts document (accounts.json) and the three password files
// (htpasswd, htdigest, htjwt) of the persistent directory.
//
// There is no cache: every Load reads the four files afresh and every Save
// rewrites the files it is asked to. Both refresh one process-wide copy of
// the accounts through which the request gate asks UserRoleIsAdmin and the
// sign-in endpoint ValidateJWTPassword.
//
//   account::DoInit(auth::DigestRealm, {{0, htpasswd}, {1, htdigest}, {2, htjwt}}, {{"peer2peer", {}}});
//   std::unique_lock lock(account::AccountsMutex());   // a change holds it from Load to the last Save
//   auto accts = account::Load();
//   auto a = account::NewAccount("bob", account::RoleReadOnlyN);
//   a->BasicAuthentication->UserPassword = "...";
//   a->AddAuthEntry();                                  // checksums from the clear passwords
//   accts->Named["bob"] = a;
//   if (Error err = accts->Save(true, true, true, true)) ...
//
// Lock order: AccountsMutex before the copy's own lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "component/base/named.h"
#include "libs/schema/schema.h"
#include "platform/error/error.h"
#include "platform/json/record.h"

namespace veltrane::account {

using RoleN = int64_t;
inline constexpr RoleN RoleAdminN = 0;
inline constexpr RoleN RoleReadOnlyN = 1;
inline constexpr RoleN RoleOperatorN = 2;
inline constexpr RoleN RoleLastN = 3;  // the bound: valid role IDs are below it
const std::map<int64_t, std::string>& RoleMap();

// Selects a password file.
enum AuthenticationTypeN : int {
  AuthenticationTypeBasic = 0,
  AuthenticationTypeDigest = 1,
  AuthenticationTypeJWT = 2,
};
const std::map<int64_t, std::string>& AuthenticationTypeMap();

inline constexpr std::string_view kClearPasswordText =
    "Clear text password. Model correspondence:{ DMTF | CIM v2.50 | ManagedElement.Account.UserPassword }";

// The clear password is documented as writable and, explicitly, not
// write-only.
inline void DocumentClearPassword(const schema::SchemaPtr& s) {
  if (s) s->SchemaWriteOnly = false;
}

struct BasicAuthentication {
  schema::SchemaPtr Schema;
  SCHEMA_DOC(UserPassword, std::optional<std::string>);
  SCHEMA_DOC(UserPasswordSHA1Checksum, std::optional<std::string>);
  void Documented() { DocumentClearPassword(UserPasswordSchema); }
  static constexpr auto JSONFields() {
    using json::Optional;
    using R = BasicAuthentication;
    return json::Describe(
        json::Own("Basic authentication information.", "Basic authentication information"), JSON_EMBED(R, Schema),
        JSON_DOC(R, UserPassword, kClearPasswordText, "Clear text password.", Optional | json::Writable),
        JSON_DOC(R, UserPasswordSHA1Checksum, "SHA1 checksum of password.", "SHA1 checksum of password.", Optional));
  }
  JSON_RECORD(BasicAuthentication);
};

struct DigestAuthentication {
  schema::SchemaPtr Schema;
  SCHEMA_DOC(UserPassword, std::optional<std::string>);
  SCHEMA_DOC(UserPasswordMD5Checksum, std::optional<std::string>);
  SCHEMA_DOC(Realm, std::optional<std::string>);  // the realm of the account's htdigest line
  void Documented() { DocumentClearPassword(UserPasswordSchema); }
  static constexpr auto JSONFields() {
    using json::Optional;
    using R = DigestAuthentication;
    return json::Describe(
        json::Own("Digest authentication information.", "Digest authentication information"), JSON_EMBED(R, Schema),
        JSON_DOC(R, UserPassword, kClearPasswordText, "Clear text password.", Optional | json::Writable),
        JSON_DOC(R, UserPasswordMD5Checksum, "MD5 checksum of password.", "MD5 checksum of password.", Optional),
        JSON_DOC(R, Realm, "Digest authentication realm.", "Digest authentication realm.", Optional));
  }
  JSON_RECORD(DigestAuthentication);
};

struct JWTAuthentication {
  schema::SchemaPtr Schema;
  SCHEMA_DOC(UserPassword, std::optional<std::string>);
  SCHEMA_DOC(UserPasswordMD5Checksum, std::optional<std::string>);
  void Documented() { DocumentClearPassword(UserPasswordSchema); }
  static constexpr auto JSONFields() {
    using json::Optional;
    using R = JWTAuthentication;
    return json::Describe(
        json::Own("JWT authentication information.", "JWT authentication information"), JSON_EMBED(R, Schema),
        JSON_DOC(R, UserPassword, kClearPasswordText, "Clear text password.", Optional | json::Writable),
        JSON_DOC(R, UserPasswordMD5Checksum, "MD5 checksum of password.", "MD5 checksum of password.", Optional));
  }
  JSON_RECORD(JWTAuthentication);
};

struct Role {
  schema::SchemaPtr Schema;
  SCHEMA_DOC(ID, std::optional<RoleN>);
  SCHEMA_DOC(Name, std::optional<std::string>);
  // The documentation enumerates the roles.
  void Documented();
  static constexpr auto JSONFields() {
    using json::Optional;
    return json::Describe(json::Own("Account role.", "Account role.", "object", false), JSON_EMBED(Role, Schema),
                          JSON_DOC(Role, ID, "Account role numeric value.", "ID", Optional),
                          JSON_DOC(Role, Name, "Account role description.", "Name", Optional));
  }
  JSON_RECORD(Role);
};

// One user account. Schema, Self and ID lead, in the order of the shared
// resource base.
struct Account : schema::OptionsDocumentation {
  schema::SchemaPtr Schema;
  SCHEMA_DOC(Self, std::optional<std::string>);
  SCHEMA_DOC(ID, std::optional<std::string>);
  std::shared_ptr<account::BasicAuthentication> BasicAuthentication;
  std::shared_ptr<account::DigestAuthentication> DigestAuthentication;
  std::shared_ptr<account::JWTAuthentication> JWTAuthentication;
  std::shared_ptr<account::Role> Role;
  SCHEMA_DOC(UserID, std::optional<std::string>);
  SCHEMA_DOC(RemoteID, std::optional<std::string>);  // set only for accounts of proxied Redfish services

  // Sets the checksum of every record that carries a clear password.
  void AddAuthEntry();
  // Whether `password` signs in as this account by one of its kinds of
  // authentication.
  bool SignsInWith(std::string_view password) const { return !SignInKinds(password).empty(); }
  // The kinds of authentication by which `password` signs in as this
  // account, of "Basic", "Digest" and "JWT" in that order.
  std::vector<std::string_view> SignInKinds(std::string_view password) const;
  // The role ID, or -1 when the account has none.
  RoleN RoleID() const { return Role && Role->ID ? *Role->ID : -1; }
  const std::string& UserIDText() const;
  // The usage text of OPTIONS with "Documentation: Info" (account/resource.cpp).
  std::string Info() override;

  static constexpr auto JSONFields() {
    using json::Optional;
    return json::Describe(
        json::Own("Account instance. Model correspondence:{ DMTF | CIM v2.50 | ManagedElement.Account }", "Account"),
        JSON_EMBED(Account, Schema), JSON_FIELD(Account, SelfSchema, Optional), JSON_FIELD(Account, Self, Optional),
        JSON_FIELD(Account, IDSchema, Optional), JSON_FIELD(Account, ID, Optional),
        JSON_FIELD(Account, BasicAuthentication, Optional), JSON_FIELD(Account, DigestAuthentication, Optional),
        JSON_FIELD(Account, JWTAuthentication, Optional), JSON_FIELD(Account, Role, Optional),
        JSON_DOC(Account, UserID, "User id. Model correspondence:{ DMTF | CIM v2.50 | ManagedElement.Account.UserID",
                 "UserID.", Optional | json::Writable),
        JSON_FIELD(Account, RemoteIDSchema, Optional), JSON_FIELD(Account, RemoteID, Optional));
  }
  JSON_RECORD(Account);
};
using AccountPtr = std::shared_ptr<Account>;

struct PasswordValidation {
  schema::SchemaPtr Schema;
  SCHEMA_DOC(Description, std::optional<std::string>);
  SCHEMA_DOC(Pattern, std::optional<std::string>);
  // The two fields are documented by their titles only.
  void Documented() {
    if (DescriptionSchema) DescriptionSchema->SchemaDescription.reset();
    if (PatternSchema) PatternSchema->SchemaDescription.reset();
  }
  static constexpr auto JSONFields() {
    using json::Optional;
    using json::Writable;
    using R = PasswordValidation;
    return json::Describe(
        json::Own("PasswordValidation contains a REGEX pattern, and pattern description, that is applied to passwords "
                  "during account creation/update. The password will be rejected if it fails the REGEX.",
                  "Description", "object", false),
        JSON_EMBED(R, Schema), JSON_DOC(R, Description, "", "Description of what Pattern does.", Optional | Writable),
        JSON_DOC(R, Pattern, "", "REGEX applied to password during account creation/update to validate password.",
                 Optional | Writable));
  }
  JSON_RECORD(PasswordValidation);
};

struct PasswordValidations {
  schema::SchemaPtr Schema;
  std::vector<std::shared_ptr<PasswordValidation>> Members;
  static constexpr auto JSONFields() {
    return json::Describe(
        json::Own("PasswordValidations is a collection of PasswordValidation. Passwords must match with ALL Pattern "
                  "members during account creation/update.",
                  "PasswordValidations", "[]object", false),
        JSON_EMBED(PasswordValidations, Schema), JSON_FIELD(PasswordValidations, Members));
  }
  JSON_RECORD(PasswordValidations);
};

struct AccountKeys {
  static constexpr std::string_view kMap = "AccountMap";
};

// The collection. The named map ("AccountMap") holds every account (hidden
// ones included), HiddenMap the hidden ones, Members the others; the maps
// share the account objects. The head is the account's own (Schema and
// Self), and the password rules sit between the maps and Members.
struct Accounts : schema::OptionsDocumentation, component::base::NamedMaps<Account, AccountKeys> {
  schema::SchemaPtr Schema;
  SCHEMA_DOC(Self, std::optional<std::string>);
  std::shared_ptr<account::PasswordValidations> PasswordValidations;
  schema::SchemaPtr PasswordValidationsSchema;  // never set

  // The account whose UserID is `userID`, or null.
  AccountPtr GetAccount(std::string_view userID) const;
  // Checks a password against every rule; the first rule whose leftmost
  // match is empty (or that does not compile) gives
  // "Password did not match REGEX: %s".
  Error PasswordValidation(std::string_view password) const;
  // Rewrites accounts.json (when accntSave) and each password file whose
  // flag is set, from this record, and refreshes the last-read copy. Empties
  // Members. The caller holds AccountsMutex(). The error text joins the
  // failures, each behind a ",".
  Error Save(bool accntSave, bool basic, bool digest, bool jwt);
  // The stored form of accounts.json (compact, no Members, no clear password).
  std::string StoredJSON() const;
  // The usage text of OPTIONS with "Documentation: Info" (account/resource.cpp).
  std::string Info() override;

  // The links-only form: the members go, the link stays.
  void LinksOnly() {
    Members.clear();
    PasswordValidations.reset();
  }

  static constexpr auto JSONFields() {
    using json::Optional;
    return json::Describe(json::Own("Accounts information.", "Accounts information.", "[]object"),
                          JSON_EMBED(Accounts, Schema), JSON_FIELD(Accounts, SelfSchema, Optional),
                          JSON_FIELD(Accounts, Self, Optional), MapField<Accounts>(), HiddenField<Accounts>(),
                          JSON_FIELD(Accounts, PasswordValidations, Optional),
                          JSON_FIELD(Accounts, PasswordValidationsSchema, Optional), MembersField<Accounts>());
  }
  JSON_RECORD(Accounts);
};
using AccountsPtr = std::shared_ptr<Accounts>;

// Configures the store: the Digest realm, the password file of each
// authentication type, and the hidden user IDs with the types whose file
// makes them hidden (empty list = every type). Called once by start-up.
void DoInit(std::string realm, std::map<int, std::string> authMap,
            std::map<std::string, std::vector<int>> hiddenAccountMap);
const std::string& Realm();
// The password file of a type ("" before DoInit).
const std::string& PasswordFilePath(AuthenticationTypeN t);

// The lock of the four account files. A change takes it before its load and
// keeps it until its last Save; Save expects it held.
std::mutex& AccountsMutex();

// Reads the four files into a new record that belongs to the caller and
// refreshes the last-read copy. Takes AccountsMutex() for the reading;
// LoadLocked is the form for a caller that holds it already.
AccountsPtr Load();
AccountsPtr LoadLocked();

// Record constructors (their documentation comes from the descriptions).
AccountPtr NewAccount(std::string_view userID, RoleN role);
std::shared_ptr<account::BasicAuthentication> NewBasicAuthentication();
std::shared_ptr<account::DigestAuthentication> NewDigestAuthentication();
std::shared_ptr<account::JWTAuthentication> NewJWTAuthentication();
std::shared_ptr<account::Role> NewRole(RoleN id);
std::shared_ptr<account::PasswordValidations> NewPasswordValidations(const std::vector<std::string>& descriptions,
                                                                     const std::vector<std::string>& patterns);
// The five rules that apply when the accounts document names none.
std::shared_ptr<account::PasswordValidations> DefaultPasswordValidations();
// The description of the first default password rule `password` breaks
// ("one upper case letter required"); none when it keeps them all.
std::optional<std::string> BrokenDefaultPasswordRule(std::string_view password);

// The kinds of authentication as the log names them: "Basic, Digest and
// JWT", "JWT", or "no kind" for none.
std::string KindsText(const std::vector<std::string_view>& kinds);

// Hex MD5 of userID ":" realm ":" password.
std::string GeneratePasswordMD5Checksum(std::string_view userID, std::string_view realm, std::string_view password);

// Replaces the last-read copy with copies of the record's accounts.
void UpdateAccountsLastReadFromFile(const Accounts& accts);
// True when the last-read copy gives `userID` role 0 (Admin).
bool UserRoleIsAdmin(const std::string& userID);
// True when the last-read copy holds `userID` with the JWT checksum of `password`.
bool ValidateJWTPassword(const std::string& userID, const std::string& password);

// At a start, before anything writes the account files: an accounts
// document that is not read (no regular file, or too large), does not
// decode or names no account with the Admin role is moved aside to "accounts.json.damaged-<UTC time>" ("-2", "-3",
// ... added when that name is taken), never over another file, so that
// RebuildMissingAccounts makes it again. Each step is logged.
// A document read whole becomes the last good copy (LastGoodAccountsPath)
// when that differs.
void SetAsideDamagedAccounts();
// Once the accounts are read (at a start, and when the request gate finds
// a file it cannot take): a password file that is not read
// (no regular file, or too large) or holds a line the request gate cannot
// take is moved aside as SetAsideDamagedAccounts moves the accounts
// document, so that RebuildMissingPasswordFiles makes it again from the
// accounts. Each step is logged.
void SetAsideDamagedPasswordFiles();
// The last good accounts document the service wrote ("accounts.json-",
// 0600): every save of the accounts document writes it too.
std::string LastGoodAccountsPath();
void KeepGoodCopy(std::string_view text);
// At a start, once the accounts are set up: the accounts document, read
// whole, becomes the last good copy when that differs (the default
// accounts written at a first start included).
void KeepGoodAccounts();
// The kinds of authentication by which `password` signs in as `user` by
// the password files themselves (what the request gate checks), of
// "Basic", "Digest" and "JWT" in that order.
std::vector<std::string_view> PasswordFileKinds(const std::string& user, std::string_view password);
// At a start, after DoInit: a missing accounts document is made again from
// its last good copy when that reads whole; else from the password files:
// "admin" gets the Admin role, as the default accounts document gives it,
// every other account ReadOnly and the default password rules. Each step is
// logged. Nothing happens when no password file names an account (the
// default files are written then).
void RebuildMissingAccounts();

// Writes again, from accounts.json, the password files that are missing
// (never from the defaults: accounts and passwords changed since stay).
// Takes AccountsMutex(). The request gate calls it when a check found a
// password file missing; start-up calls it before the servers start.
void RebuildMissingPasswordFiles();
// SetAsideDamagedPasswordFiles, then RebuildMissingPasswordFiles, in one
// hold of AccountsMutex(). The request gate calls it when a check found a
// password file missing or damaged; start-up calls it before the servers
// start.
void RepairPasswordFiles();

}  // namespace veltrane::account

JSON_FIELD_TYPE(std::shared_ptr<veltrane::account::Accounts>);
