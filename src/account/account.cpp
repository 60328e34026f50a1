/*
 * Keeps the sign-in accounts: a JSON document holds roles, password rules and checksums, and one
 * password file for each of Basic, Digest and JWT holds the checksums of that kind. A load reads
 * the document, lays the password files over it and publishes a copy, from which the role and JWT
 * checks answer without reading a file. A save measures every output, publishes the new copy and
 * then writes the files. DoInit comes first; a load, change and save belong under one hold of the
 * accounts mutex. Repair moves damaged files aside, then makes missing ones again from what is
 * left.
 */
#include "account/account.h"

#include <re2/re2.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <new>
#include <span>

#include "global/context.h"
#include "global/paths.h"
#include "libs/auth/checkers.h"
#include "libs/auth/passwordfile.h"
#include "libs/logx/log.h"
#include "platform/file/file.h"
#include "platform/http/server.h"
#include "platform/json/parse.h"

namespace veltrane::account {

namespace {

using LastRead = std::map<std::string, Account>;

// What the account store keeps for the process: its configuration (set by
// DoInit), the lock of every change to the accounts and the copy the last
// read made (replaced whole under lastReadMutex).
struct StoreConfig {
  // Goes into every Digest checksum and htdigest line: a checksum made under another realm no
  // longer matches.
  std::string realm;
  // Password file path by authentication type; a type without an entry has no file.
  std::map<int, std::string> authMap;
  // Users kept out of the member list, with the types they are hidden for; an empty list hides the
  // user for every type.
  std::map<std::string, std::vector<int>> hidden;
  std::vector<schema::EnumValue> roleIDsEnum;
  std::vector<schema::EnumValue> roleNamesEnum;

  // Not recursive: code that already holds it calls LoadLocked, since Load would lock it a second
  // time.
  std::mutex accountsMutex;
  // The stored form of the accounts document last read or written whole
  // (under accountsMutex): what a read of a damaged document falls back on.
  std::string lastGood;
  // Held just for a lookup or a pointer swap, so the role and JWT checks do not wait for file work
  // done under accountsMutex.
  std::mutex lastReadMutex;
  // Starts as an empty map and not as null, so a lookup before the first load finds nobody and
  // needs no null check.
  std::shared_ptr<const LastRead> lastRead = std::make_shared<LastRead>();
};

// Made on the first call, so it does not depend on the order in which static objects of different
// files are set up.
StoreConfig& Config() {
  static StoreConfig c;
  return c;
}

// Returned by reference where there is no path or user ID, so it has to outlive every caller.
const std::string kEmpty;

void LogPanic(const std::exception& e) {
  logx::Error.Printf("Panic : %s\n%s", e.what(), http::CurrentStack());
}

// With {"ann": {}} ann is hidden for every type, with {"ann": {1}} for type 1 alone; a user
// without an entry is not hidden.
bool HiddenFor(const std::string& user, int type) {
  const auto& h = Config().hidden;
  auto it = h.find(user);
  if (it == h.end()) return false;
  return it->second.empty() || std::find(it->second.begin(), it->second.end(), type) != it->second.end();
}

// A copy of the account without clear passwords.
AccountPtr StoredCopy(const Account& a) {
  // This copies the pointers to the three records, not the records. Each is cloned before its
  // password is reset, or the live account would lose its password too.
  auto c = std::make_shared<Account>(a);
  if (a.BasicAuthentication) {
    c->BasicAuthentication = std::make_shared<BasicAuthentication>(*a.BasicAuthentication);
    c->BasicAuthentication->UserPassword.reset();
  }
  if (a.DigestAuthentication) {
    c->DigestAuthentication = std::make_shared<DigestAuthentication>(*a.DigestAuthentication);
    c->DigestAuthentication->UserPassword.reset();
  }
  if (a.JWTAuthentication) {
    c->JWTAuthentication = std::make_shared<JWTAuthentication>(*a.JWTAuthentication);
    c->JWTAuthentication->UserPassword.reset();
  }
  return c;
}

// Lays one password file over the accounts: a known user's checksum is replaced, an unknown user
// is added, and the later of two lines for one user wins. A file that cannot be read changes
// nothing, so the checksums of the document stand.
void ReadPasswordFile(Accounts& accts, int type, const std::string& path) {
  std::string text;
  logx::Debug.Printf("Processing password file: %+v", path);
  if (Error err = file::ReadRegular(path, file::kPasswordFileLimit, text)) {
    logx::Error.Printf("Password file not loaded, err:%v", err);
    return;
  }
  // Basic lines are user:checksum; the other two kinds have a field between the user and the
  // checksum.
  const size_t nfields = type == AuthenticationTypeBasic ? 2 : 3;
  size_t line = 0;
  auth::ForEachPasswordLine(text, nfields, false, [&](std::span<const std::string_view> f, bool valid) {
    ++line;
    if (!valid) {
      // The line holds a checksum: the log says where it goes wrong (the
      // separator one too many, or the end of a line one short), never what
      // it holds.
      size_t column = 0;
      // For a Basic line split into "bob", "ab" and "cd" this gives 4 + 3 = 7, the place of the
      // second colon; for "bob" alone it gives 4, one past the end.
      for (size_t i = 0; i < std::min(f.size(), nfields); ++i) column += f[i].size() + 1;
      logx::Error.Printf("Invalid entry in password file %s at line %d, column %d: %d fields separated by \":\" "
                         "wanted; left out",
                         path, line, column, nfields);
      return;
    }
    std::string user(f[0]);
    if (accts.Named.count(user)) logx::Debug.Printf("User %+v is in AccountMap", user);
    if (accts.HiddenMap.count(user)) logx::Debug.Printf("User %+v is in HiddenMap", user);
    const bool hidden = HiddenFor(user, type);
    auto it = accts.Named.find(user);
    if (it == accts.Named.end()) {
      logx::Debug.Printf("Adding user not in account map, userID:%+v", user);
      // A password line carries no role, so a user known from nowhere else gets ReadOnly.
      it = accts.Named.emplace(user, NewAccount(user, RoleReadOnlyN)).first;
      if (!hidden) accts.Members.push_back(it->second);
    }
    Account& a = *it->second;
    switch (type) {
      case AuthenticationTypeBasic:
        if (!a.BasicAuthentication) a.BasicAuthentication = NewBasicAuthentication();
        a.BasicAuthentication->UserPasswordSHA1Checksum = std::string(f[1]);
        break;
      case AuthenticationTypeDigest:
        if (!a.DigestAuthentication) a.DigestAuthentication = NewDigestAuthentication();
        a.DigestAuthentication->Realm = std::string(f[1]);
        a.DigestAuthentication->UserPasswordMD5Checksum = std::string(f[2]);
        break;
      default:
        // The middle field of a JWT line is not used; the checksum is made with an empty realm.
        if (!a.JWTAuthentication) a.JWTAuthentication = NewJWTAuthentication();
        a.JWTAuthentication->UserPasswordMD5Checksum = std::string(f[2]);
        break;
    }
    // Both maps point to the same account, so a checksum set later through Named is seen through
    // HiddenMap as well.
    if (hidden && !accts.HiddenMap.count(user)) accts.HiddenMap.emplace(user, it->second);
  });
}

// Whether the accounts document is one JSON object (its members may still
// be of the wrong type).
bool WholeDocument(std::string_view text) {
  // json::Valid alone is not enough: "[1]" and "null" are valid JSON too, but hold no accounts.
  const size_t first = text.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && text[first] == '{' && json::Valid(text);
}

// Whether the accounts document names an account, not hidden, with the Admin
// role. The accounts resource never takes away the last one, so a document
// without one lost it (a member of the wrong type, an account gone), and
// taking it would leave no one who can mend the accounts.
bool NamesAnAdministrator(const Accounts& accts) {
  for (const auto& [key, a] : accts.Named)
    if (a && a->RoleID() == RoleAdminN && !accts.HiddenMap.count(key)) return true;
  return false;
}

// Reads the accounts document into `accts`, as file::ReadRegular reads a
// file, refusing one that holds more values than a parse should cost. A
// member of the wrong type is left out and the rest taken; `damaged` is set
// when the document is refused, is no JSON object or names no
// administrator. Each fault is logged.
file::Found ReadAccountsDocument(const std::string& path, std::string& text, Accounts& accts, Error& damaged) {
  // The size is bounded by the read and the number of values before the parse, since many tiny
  // values fit in a small file.
  file::Found found = file::ReadRegular(path, file::kAccountsFileLimit, text, damaged);
  if (found == file::Found::Read && (damaged = json::TooManyValues(text, global::PersistAccountsFileName))) {
    // Swapping with an empty string gives the memory back at once, where clear() may keep it.
    std::string().swap(text);
    found = file::Found::Refused;
  }
  // A missing document is not a damaged one: callers test for Missing before they look at
  // `damaged`.
  if (found == file::Found::Missing) return found;
  if (found == file::Found::Refused) {
    logx::Error.Printf("The accounts document %s is not read: %v", path, damaged);
    return found;
  }
  logx::Debug.Printf("Accounts file found: %+v", path);
  if (Error err = json::UnmarshalKeepingSecrets(text, accts)) {
    logx::Error.Printf("Error decoding the accounts document %s, error:%+v", path, err);
    // A decoding error alone does not refuse the document. If the text is one whole object, the
    // members that fit are kept and the administrator check below decides.
    if (!WholeDocument(text)) {
      damaged = err;
      return found;
    }
  }
  // The result stays Read although `damaged` is set, so a caller has to test both before it uses
  // the accounts.
  if (!NamesAnAdministrator(accts)) {
    damaged = Error("it names no account with the Admin role");
    logx::Error.Printf("The accounts document %s names no account with the Admin role", path);
  }
  return found;
}

// The lines of one password file from the record.
std::string PasswordFileText(const Accounts& accts, int type) {
  std::string out;
  for (const auto& [key, a] : accts.Named) {
    if (!a) continue;
    // The account's own UserID goes before the map key, which serves when the ID is not set.
    const std::string& user = a->UserID ? *a->UserID : key;
    // Null means the account has no record of this kind, an empty optional that the record has no
    // checksum; both leave the user out.
    const std::optional<std::string>* sum = nullptr;
    if (type == AuthenticationTypeBasic && a->BasicAuthentication)
      sum = &a->BasicAuthentication->UserPasswordSHA1Checksum;
    else if (type == AuthenticationTypeDigest && a->DigestAuthentication)
      sum = &a->DigestAuthentication->UserPasswordMD5Checksum;
    else if (type == AuthenticationTypeJWT && a->JWTAuthentication)
      sum = &a->JWTAuthentication->UserPasswordMD5Checksum;
    // The file is replaced whole by these lines, so a user skipped here no longer has an entry of
    // this kind in it.
    if (!sum || !*sum) {
      logx::Debug.Printf("No %s checksum for userID:%+v, not written", AuthenticationTypeMap().at(type), user);
      continue;
    }
    if (type == AuthenticationTypeBasic) auth::AppendHtpasswdLine(out, user, **sum);
    else if (type == AuthenticationTypeDigest) auth::AppendHtdigestLine(out, user, Config().realm, **sum);
    else auth::AppendHtjwtLine(out, user, **sum);
  }
  return out;
}

}  // namespace

const std::map<int64_t, std::string>& RoleMap() {
  static const std::map<int64_t, std::string> m = {
      {RoleAdminN, "Admin"}, {RoleReadOnlyN, "ReadOnly"}, {RoleOperatorN, "Operator"}};
  return m;
}

const std::map<int64_t, std::string>& AuthenticationTypeMap() {
  static const std::map<int64_t, std::string> m = {
      {AuthenticationTypeBasic, "Basic"}, {AuthenticationTypeDigest, "Digest"}, {AuthenticationTypeJWT, "JWT"}};
  return m;
}

// Writes the configuration without taking a lock, so it has to run before other threads use the
// store. The role lists are cleared first, so that a second call does not double them.
void DoInit(std::string realm, std::map<int, std::string> authMap,
            std::map<std::string, std::vector<int>> hiddenAccountMap) {
  StoreConfig& c = Config();
  c.realm = std::move(realm);
  c.authMap = std::move(authMap);
  c.hidden = std::move(hiddenAccountMap);
  c.roleIDsEnum.clear();
  c.roleNamesEnum.clear();
  // RoleMap is ordered by ID, so the two lists run in step: the name at a position belongs to the
  // ID at the same position.
  for (const auto& [id, name] : RoleMap()) {
    c.roleIDsEnum.emplace_back(id);
    c.roleNamesEnum.emplace_back(name);
  }
}

const std::string& Realm() { return Config().realm; }

// An empty path means that the type has no file. The reference points into the configuration and
// holds until DoInit replaces it.
const std::string& PasswordFilePath(AuthenticationTypeN t) {
  auto it = Config().authMap.find(t);
  return it == Config().authMap.end() ? kEmpty : it->second;
}

// A caller that changes accounts holds it from LoadLocked to the end of Save; otherwise another
// change in between would be overwritten.
std::mutex& AccountsMutex() { return Config().accountsMutex; }

const std::string& Account::UserIDText() const { return UserID ? *UserID : kEmpty; }

// Makes new checksums for the kinds that carry a clear password; the others keep theirs. UserID
// must be set first, as it is part of the Digest and JWT checksums. The clear passwords stay in
// the account, and StoredCopy leaves them out of the document.
void Account::AddAuthEntry() {
  const std::string& user = UserIDText();
  if (BasicAuthentication && BasicAuthentication->UserPassword)
    BasicAuthentication->UserPasswordSHA1Checksum = auth::BasicChecksum(*BasicAuthentication->UserPassword);
  if (DigestAuthentication && DigestAuthentication->UserPassword)
    DigestAuthentication->UserPasswordMD5Checksum =
        GeneratePasswordMD5Checksum(user, Config().realm, *DigestAuthentication->UserPassword);
  if (JWTAuthentication && JWTAuthentication->UserPassword)
    JWTAuthentication->UserPasswordMD5Checksum = GeneratePasswordMD5Checksum(user, "", *JWTAuthentication->UserPassword);
}

// Makes each checksum again from the password and compares it with the stored text, so a kind
// without a checksum never matches. The kinds come in the same order as from PasswordFileKinds, so
// the two results can be compared directly.
std::vector<std::string_view> Account::SignInKinds(std::string_view password) const {
  const std::string& user = UserIDText();
  auto is = [](const std::optional<std::string>& sum, const std::string& want) { return sum && *sum == want; };
  std::vector<std::string_view> kinds;
  if (BasicAuthentication && is(BasicAuthentication->UserPasswordSHA1Checksum, auth::BasicChecksum(password)))
    kinds.push_back("Basic");
  if (DigestAuthentication &&
      is(DigestAuthentication->UserPasswordMD5Checksum, GeneratePasswordMD5Checksum(user, Config().realm, password)))
    kinds.push_back("Digest");
  if (JWTAuthentication && is(JWTAuthentication->UserPasswordMD5Checksum, GeneratePasswordMD5Checksum(user, "", password)))
    kinds.push_back("JWT");
  return kinds;
}

// No kinds give "no kind", one gives "Basic", two "Basic and JWT", three "Basic, Digest and JWT".
std::string KindsText(const std::vector<std::string_view>& kinds) {
  std::string by;
  for (size_t i = 0; i < kinds.size(); ++i)
    by.append(i == 0 ? "" : i + 1 == kinds.size() ? " and " : ", ").append(kinds[i]);
  return by.empty() ? "no kind" : by;
}

// Digest callers pass the configured realm and JWT callers an empty one, so under a realm that is
// not empty the same password gives two different checksums.
std::string GeneratePasswordMD5Checksum(std::string_view userID, std::string_view realm, std::string_view password) {
  return auth::DigestChecksum(userID, realm, password);
}

// All three records are made here, but an account from the document may lack some, so code that
// handles accounts still checks each pointer.
AccountPtr NewAccount(std::string_view userID, RoleN role) {
  auto a = std::make_shared<Account>();
  a->UserID = std::string(userID);
  a->Role = NewRole(role);
  a->BasicAuthentication = NewBasicAuthentication();
  a->DigestAuthentication = NewDigestAuthentication();
  a->JWTAuthentication = NewJWTAuthentication();
  return a;
}

std::shared_ptr<BasicAuthentication> NewBasicAuthentication() { return std::make_shared<BasicAuthentication>(); }
std::shared_ptr<DigestAuthentication> NewDigestAuthentication() { return std::make_shared<DigestAuthentication>(); }
std::shared_ptr<JWTAuthentication> NewJWTAuthentication() { return std::make_shared<JWTAuthentication>(); }

// An ID that is not in RoleMap gives a role with an empty name, not an error.
std::shared_ptr<Role> NewRole(RoleN id) {
  auto r = std::make_shared<Role>();
  r->ID = id;
  auto it = RoleMap().find(id);
  r->Name = it == RoleMap().end() ? std::string() : it->second;
  return r;
}

// Fills just the schemas that are present, from the lists DoInit made; before DoInit those lists
// are empty.
void Role::Documented() {
  if (IDSchema) IDSchema->SchemaEnum = Config().roleIDsEnum;
  if (NameSchema) NameSchema->SchemaEnum = Config().roleNamesEnum;
}

// The patterns set the number of rules: one without a description at its index gets none, and
// surplus descriptions are ignored.
std::shared_ptr<PasswordValidations> NewPasswordValidations(const std::vector<std::string>& descriptions,
                                                            const std::vector<std::string>& patterns) {
  auto v = std::make_shared<PasswordValidations>();
  for (size_t i = 0; i < patterns.size(); ++i) {
    auto m = std::make_shared<PasswordValidation>();
    if (i < descriptions.size()) m->Description = descriptions[i];
    m->Pattern = patterns[i];
    v->Members.push_back(std::move(m));
  }
  return v;
}

// Builds new records on each call, so a caller may change its rules without touching those of
// another. "Abcdef1!" meets all five; "abcdef1!" fails the third, which wants a capital.
std::shared_ptr<PasswordValidations> DefaultPasswordValidations() {
  static const std::vector<std::string> descriptions = {
      "8 or more characters, but not more than 32", "one lower case letter required",
      "one upper case letter required", "one special character required", "one number required"};
  static const std::vector<std::string> patterns = {
      R"(^[\S]{8,32}$)", "[a-z]", "[A-Z]", R"([!#$%'()*+,-.\\/:;=?@\[\]^_{|}~])", "[0-9]"};
  return NewPasswordValidations(descriptions, patterns);
}

// Returns the description of the first rule broken, in list order: "abcdef1" is too short and has
// no capital, but the length is what gets reported. No value means that every rule holds.
std::optional<std::string> BrokenDefaultPasswordRule(std::string_view password) {
  const auto rules = DefaultPasswordValidations();
  for (const auto& rule : rules->Members) {
    RE2 re(rule->Pattern.value_or(""), RE2::Quiet);
    re2::StringPiece m;
    // An empty match counts as broken, so a rule whose pattern is unset or does not compile
    // refuses the password and does not let it through.
    if (!re.ok() || !re.Match(re2::StringPiece(password.data(), password.size()), 0, password.size(),
                              RE2::UNANCHORED, &m, 1) || m.empty())
      return rule->Description.value_or("");
  }
  return std::nullopt;
}

// Compares the UserID inside each account, not the map key, as the two can differ in a document.
// An empty ID finds nobody, even if some account has an empty one.
AccountPtr Accounts::GetAccount(std::string_view userID) const {
  if (userID.empty()) return nullptr;
  for (const auto& [key, a] : Named)
    if (a && a->UserID && *a->UserID == userID) return a;
  return nullptr;
}

// The same test as BrokenDefaultPasswordRule, but against the rules these accounts carry; with no
// rules record every password passes. The error names the pattern and never the password.
Error Accounts::PasswordValidation(std::string_view password) const {
  if (!PasswordValidations) return {};
  for (const auto& rule : PasswordValidations->Members) {
    const std::string pattern = rule && rule->Pattern ? *rule->Pattern : std::string();
    RE2 re(pattern, RE2::Quiet);
    re2::StringPiece m;
    const bool holds =
        re.ok() && re.Match(re2::StringPiece(password.data(), password.size()), 0, password.size(), RE2::UNANCHORED,
                            &m, 1) &&
        !m.empty();
    if (!holds) {
      Error err = fmt::Errorf("Password did not match REGEX: %s", pattern);
      logx::Error.Print(err.Message());
      return err;
    }
  }
  return {};
}

// Works on copies, so the accounts in memory keep their clear passwords. Members is not carried
// over, because LoadLocked builds it again from Named.
std::string Accounts::StoredJSON() const {
  Accounts out;
  out.Schema = Schema;
  out.Self = Self;
  out.SelfSchema = SelfSchema;
  out.PasswordValidations = PasswordValidations;
  std::map<const Account*, AccountPtr> copies;  // keep the two maps sharing their accounts
  auto copyOf = [&](const AccountPtr& a) {
    if (!a) return a;
    auto& c = copies[a.get()];
    if (!c) c = StoredCopy(*a);
    return c;
  };
  for (const auto& [k, a] : Named) out.Named.emplace(k, copyOf(a));
  for (const auto& [k, a] : HiddenMap) out.HiddenMap.emplace(k, copyOf(a));
  return json::Marshal(out);
}

// The caller holds AccountsMutex. The result is never null: after an exception other than
// bad_alloc it holds what was read so far, and the last-read copy stays as it was unless it had
// already been replaced.
AccountsPtr LoadLocked() {
  auto accts = std::make_shared<Accounts>();
  try {
    // Set before the read, so the default rules are in force when there is no document.
    accts->PasswordValidations = DefaultPasswordValidations();
    std::string text;
    const std::string& path = global::Ctx().paths.accounts;
    Error err;
    if (ReadAccountsDocument(path, text, *accts, err) == file::Found::Missing) {
      logx::Debug.Print("No accounts file found.");
    } else {
      StoreConfig& c = Config();
      // With a damaged document and no good text kept yet, as on the first read of the process,
      // the members that could be taken are used as they are.
      if (!err) {
        c.lastGood = std::move(text);
      } else if (!c.lastGood.empty()) {
        // Damaged while the service runs: the accounts stay as last read
        // whole, and the next change writes the file whole again.
        accts = std::make_shared<Accounts>();
        // The accounts start again from a new record, so nothing taken from the damaged document
        // mixes with the good text; the default rules therefore have to be set again.
        accts->PasswordValidations = DefaultPasswordValidations();
        (void)json::UnmarshalKeepingSecrets(c.lastGood, *accts);
        logx::Warning.Printf("The accounts as last read whole from %s are used until a change writes it again", path);
      }
      // Members follows from Named and HiddenMap, so it is built anew and whatever the document
      // listed there is dropped.
      accts->Members.clear();
      for (const auto& [key, a] : accts->Named) {
        if (accts->HiddenMap.count(key)) continue;
        logx::Debug.Printf("Adding Member from Accounts file, userID:%+v, role:%+v", key, a ? a->RoleID() : -1);
        if (a) accts->Members.push_back(a);
      }
      // The named map holds every account: a hidden one listed only under
      // HiddenMap joins it, and one listed in both is one account.
      for (auto& [key, a] : accts->HiddenMap) {
        if (!a) continue;
        // When both maps have the key, the account in Named wins and the one under HiddenMap is
        // replaced by it.
        auto [it, added] = accts->Named.emplace(key, a);
        if (!added) a = it->second;
      }
    }
    // Read last, so a checksum in a password file replaces the one in the document. This runs
    // without a document too, which is how RebuildMissingAccounts gets its users.
    for (const auto& [type, p] : Config().authMap) ReadPasswordFile(*accts, type, p);
    // Published once the password files are merged, so lookups see the previous accounts or these,
    // never a half-built set.
    UpdateAccountsLastReadFromFile(*accts);
  } catch (const std::bad_alloc&) {
    throw;  // the request ends (503), never served accounts half read
  } catch (const std::exception& e) {
    LogPanic(e);
  }
  return accts;
}

// The lock is released on return, so this suits reading; to change and save, hold AccountsMutex
// and call LoadLocked.
AccountsPtr Load() {
  std::lock_guard lock(AccountsMutex());
  return LoadLocked();
}

// The caller holds AccountsMutex. Each flag picks one output. A write that fails does not stop the
// others, so after an error some files may be new and some old.
Error Accounts::Save(bool accntSave, bool basic, bool digest, bool jwt) {
  // Each failure is added with a comma before it, so two give ",first,second"; empty means that
  // every write went through.
  std::string failures;
  try {
    // The record comes back without Members, even from a refused save; a caller that wants the
    // list loads again.
    Members.clear();
    // Every file is checked against the bound its reader keeps before any is
    // written: a change that would pass one changes nothing.
    std::string text = accntSave ? StoredJSON() : std::string();
    // Indexed by authentication type, so the order must match the type values: Basic 0, Digest 1,
    // JWT 2.
    const bool flags[3] = {basic, digest, jwt};
    std::string lines[3];
    for (int type = 0; type < 3; ++type) {
      if (flags[type]) lines[type] = PasswordFileText(*this, type);
      if (lines[type].size() > file::kPasswordFileLimit)
        return file::TooLarge(PasswordFilePath(static_cast<AuthenticationTypeN>(type)), file::kPasswordFileLimit);
    }
    if (text.size() > file::kAccountsFileLimit) return file::TooLarge(global::PersistAccountsFileName, file::kAccountsFileLimit);
    if (accntSave && json::ShapeOf(text, json::kStoredFileValues).values > json::kStoredFileValues) {
      return fmt::Errorf("%s would hold more than %d JSON values; nothing was changed", global::PersistAccountsFileName,
                         json::kStoredFileValues);
    }
    // Done after the checks that can refuse the change and before the writes, so lookups follow
    // the new accounts even if one of the writes below fails.
    UpdateAccountsLastReadFromFile(*this);
    if (accntSave) {
      if (Error err = file::WriteAtomic(global::Ctx().paths.accounts, text, 0600)) {
        std::string msg = fmt::Sprintf("Error persisting account data:%+v", err);
        logx::Error.Print(msg);
        failures += "," + msg;
      } else {
        // Written while `text` still holds the document, as the move that follows empties it.
        KeepGoodCopy(text);
        // Has to follow each written document, or damage found later would bring back the accounts
        // from before this change.
        Config().lastGood = std::move(text);
      }
    }
    for (int type = 0; type < 3; ++type) {
      if (!flags[type]) continue;
      const std::string& path = PasswordFilePath(static_cast<AuthenticationTypeN>(type));
      if (Error err = file::WriteAtomic(path, lines[type], 0600)) {
        std::string msg = fmt::Sprintf("Error opening file for saving account information:%v", err);
        logx::Error.Print(msg);
        failures += "," + msg;
        continue;
      }
      logx::Info.Printf("Rewrote file:%s\n", path);
    }
  } catch (const std::bad_alloc&) {
    throw;  // the request ends (503), never answered as saved
  } catch (const std::exception& e) {
    LogPanic(e);
    return {};
  }
  if (failures.empty()) return {};
  return Error(failures);
}

// Publishes a copy of every named account for the lookups. Entries with an empty key or no account
// are logged and left out.
void UpdateAccountsLastReadFromFile(const Accounts& accts) {
  auto m = std::make_shared<LastRead>();
  for (const auto& [key, a] : accts.Named) {
    if (key.empty() || !a) {
      logx::Error.Print("Accounts: accountsLastReadFromFile not available");
      continue;
    }
    // Copies the pointers only, so the records are cloned below: the caller may go on changing its
    // accounts while other threads read this copy.
    Account c = *a;
    if (a->BasicAuthentication) c.BasicAuthentication = std::make_shared<BasicAuthentication>(*a->BasicAuthentication);
    if (a->DigestAuthentication)
      c.DigestAuthentication = std::make_shared<DigestAuthentication>(*a->DigestAuthentication);
    if (a->JWTAuthentication) c.JWTAuthentication = std::make_shared<JWTAuthentication>(*a->JWTAuthentication);
    if (a->Role) c.Role = std::make_shared<Role>(*a->Role);
    m->emplace(key, std::move(c));
  }
  // The new map is built before the lock is taken. The swap leaves the old one in `next`, which is
  // declared before the lock and so is freed after the lock is released.
  std::shared_ptr<const LastRead> next = std::move(m);
  std::lock_guard lock(Config().lastReadMutex);
  Config().lastRead.swap(next);
}

// Answers from the last published copy, so an edit of the files counts after the next load. The
// user is looked up by map key; an unknown user or one without a role is no administrator.
bool UserRoleIsAdmin(const std::string& userID) {
  std::lock_guard lock(Config().lastReadMutex);
  auto it = Config().lastRead->find(userID);
  if (it != Config().lastRead->end() && it->second.Role) {
    logx::Debug.Printf("UserRoleIsAdmin checking account:%+v", it->second.RoleID());
    if (it->second.RoleID() == RoleAdminN) return true;
  }
  logx::Debug.Printf("UserRoleIsAdmin was false, userID:%+v", userID);
  return false;
}

// The checksum is made before the lock is taken, so the lock covers the lookup alone.
bool ValidateJWTPassword(const std::string& userID, const std::string& password) {
  const std::string sum = GeneratePasswordMD5Checksum(userID, "", password);
  {
    std::lock_guard lock(Config().lastReadMutex);
    auto it = Config().lastRead->find(userID);
    // The account's own ID must equal the key it was found under, since the user ID is part of the
    // checksum.
    if (it != Config().lastRead->end() && it->second.UserIDText() == userID && it->second.JWTAuthentication &&
        it->second.JWTAuthentication->UserPasswordMD5Checksum &&
        *it->second.JWTAuthentication->UserPasswordMD5Checksum == sum)
      return true;
  }
  logx::Debug.Printf("ValidateJWTPassword was false, userID:%+v", userID);
  return false;
}

namespace {

// Moves the file at `path` aside to <path>.damaged-<UTC time> ("-2", "-3",
// ... added while that name is taken), never over another file, readable
// by the service alone (it may hold checksums; a link or a FIFO moved aside
// is left as it is). True when it was moved; each outcome is logged.
bool KeepAside(const std::string& path, std::string_view what, std::string_view then) {
  // The time takes 16 characters and a NUL, so it fits. UTC keeps the name free of the local time
  // zone.
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  for (int n = 1; n <= 1000; ++n) {
    const std::string aside = path + global::DamagedAccountsSuffix + stamp + (n == 1 ? "" : "-" + std::to_string(n));
    // Never over an earlier copy: the name must be free.
    if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      // O_NOFOLLOW refuses a link, and O_NONBLOCK keeps the open of a FIFO from waiting for a
      // writer. The mode is set through the descriptor, so it reaches the very file that fstat
      // looked at.
      const int fd = open(aside.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
      struct stat st {};
      if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && fchmod(fd, 0600) != 0)
        logx::Error.Printf("The copy %s could not be made readable by the service alone: %s", aside,
                           std::strerror(errno));
      if (fd >= 0) close(fd);
      logx::Warning.Printf("The %s %s is kept aside as %s; %s", what, path, aside, then);
      return true;
    }
    // Only a taken name leads to another try; any other error ends the attempt with the file still
    // in its place.
    if (errno != EEXIST) {
      logx::Error.Printf("The damaged %s %s could not be kept aside as %s: %s", what, path, aside,
                         std::strerror(errno));
      return false;
    }
  }
  logx::Error.Printf("The damaged %s %s could not be kept aside: every name is taken", what, path);
  return false;
}

}  // namespace

std::string LastGoodAccountsPath() { return global::Ctx().paths.accounts + global::LastGoodAccountsSuffix; }

// A failure is only logged: the document itself does not depend on this copy, which then stays as
// it was.
void KeepGoodCopy(std::string_view text) {
  if (Error err = file::WriteAtomic(LastGoodAccountsPath(), text, 0600))
    logx::Error.Printf("The last good copy of the accounts document could not be written: %v", err);
}

namespace {

// Reads the accounts document; one read whole becomes the last good copy
// when that differs. Whether it was there and damaged.
bool CopyGoodAccounts() {
  std::string text;
  Error err;
  Accounts accts;
  const file::Found found = ReadAccountsDocument(global::Ctx().paths.accounts, text, accts, err);
  if (found == file::Found::Missing) return false;
  // The last good copy is left alone here, so it can still serve to make the damaged document
  // again.
  if (err) return true;
  std::string copy;
  // Written only when the copy cannot be read or differs, so an unchanged document costs two reads
  // and no write.
  if (file::ReadRegular(LastGoodAccountsPath(), file::kAccountsFileLimit, copy) || copy != text) KeepGoodCopy(text);
  return false;
}

}  // namespace

// Call it before RebuildMissingAccounts, which does nothing while a document is in place: moving
// the damaged one aside is what lets it be made again.
void SetAsideDamagedAccounts() {
  if (CopyGoodAccounts()) KeepAside(global::Ctx().paths.accounts, "accounts document", "the accounts are made again");
}

// Refreshes the copy and leaves a damaged document where it is.
void KeepGoodAccounts() { (void)CopyGoodAccounts(); }

namespace {

// Declared here because their callers come before their definitions; both expect AccountsMutex to
// be held.
void SetAsideDamagedPasswordFilesLocked();
void RebuildMissingPasswordFilesLocked();

}  // namespace

void SetAsideDamagedPasswordFiles() {
  std::lock_guard lock(AccountsMutex());
  SetAsideDamagedPasswordFilesLocked();
}

// Moving the damaged files aside first makes them missing, so the second step writes just those
// again, with checksums from the accounts document. One hold of the lock covers both, so no save
// comes between them.
void RepairPasswordFiles() {
  std::lock_guard lock(AccountsMutex());
  SetAsideDamagedPasswordFilesLocked();
  RebuildMissingPasswordFilesLocked();
}

namespace {

void SetAsideDamagedPasswordFilesLocked() {
  // Indexed by authentication type, so the order must stay Basic, Digest, JWT.
  const std::string* paths[3] = {&global::Ctx().paths.htpasswd, &global::Ctx().paths.htdigest,
                                 &global::Ctx().paths.htjwt};
  for (int type = 0; type < 3; ++type) {
    const std::string& path = *paths[type];
    std::string text;
    Error why;
    const file::Found found = file::ReadRegular(path, file::kPasswordFileLimit, text, why);
    if (found == file::Found::Missing) continue;
    size_t bad = 0, line = 0, first = 0;
    // A file that was refused skips the line count and goes aside with the reason the read gave.
    if (found == file::Found::Read) {
      // Read as the request gate reads it: a line it cannot take is a
      // password that no longer signs in.
      auth::ForEachPasswordLine(text, type == AuthenticationTypeBasic ? 2 : 3, true,
                                [&](std::span<const std::string_view>, bool valid) {
                                  ++line;
                                  if (!valid && bad++ == 0) first = line;
                                });
      if (bad == 0) continue;
      why = fmt::Errorf("%d lines that are no password entries, the first line %d", bad, first);
    }
    logx::Error.Printf("The password file %s is damaged: %v", path, why);
    // If the move fails, the file is still there, so the rebuild does not count it as missing and
    // leaves it as it is.
    KeepAside(path, "password file", "it is made again from the accounts");
  }
}

}  // namespace

// Reads the files from disk on each call, not the loaded accounts, so it tells which kinds the
// files themselves would accept for this password.
std::vector<std::string_view> PasswordFileKinds(const std::string& user, std::string_view password) {
  std::vector<std::string_view> kinds;
  const std::string* paths[3] = {&global::Ctx().paths.htpasswd, &global::Ctx().paths.htdigest,
                                 &global::Ctx().paths.htjwt};
  for (int type = 0; type < 3; ++type) {
    std::string text;
    // A file that cannot be read adds no kind; the others are still tried.
    if (file::ReadRegular(*paths[type], file::kPasswordFileLimit, text)) continue;
    bool signs = false;
    auth::ForEachPasswordLine(text, type == AuthenticationTypeBasic ? 2 : 3, true,
                              [&](std::span<const std::string_view> f, bool valid) {
                                // `valid` is tested first, as it vouches for the fields read after
                                // it. A user may have several lines, and one that matches is
                                // enough.
                                if (!valid || signs || f[0] != user) return;
                                if (type == AuthenticationTypeBasic)
                                  signs = auth::MatchBasicHash(f[1], password);
                                else if (type == AuthenticationTypeDigest)
                                  signs = f[1] == Config().realm &&
                                          f[2] == GeneratePasswordMD5Checksum(user, Config().realm, password);
                                else
                                  signs = f[2] == GeneratePasswordMD5Checksum(user, "", password);
                              });
    if (signs) kinds.push_back(type == AuthenticationTypeBasic ? "Basic" : type == AuthenticationTypeDigest ? "Digest" : "JWT");
  }
  return kinds;
}

void RebuildMissingAccounts() {
  const std::string& path = global::Ctx().paths.accounts;
  std::lock_guard lock(AccountsMutex());
  // A document that exists is left alone, even a damaged one.
  if (file::Exists(path)) return;
  // The last good document the service wrote brings back every role and the
  // password rules; the password files only when there is none.
  {
    const std::string good = LastGoodAccountsPath();
    std::string text;
    Error bad;
    Accounts copy;
    const file::Found found = ReadAccountsDocument(good, text, copy, bad);
    // Both tests are needed: a document without an administrator is Read and still damaged.
    if (found == file::Found::Read && !bad) {
      // If this write fails, the function goes on to the password files below and does not give
      // up.
      if (Error err = file::WriteAtomic(path, text, 0600)) {
        logx::Error.Printf("Error writing the accounts document %s again from %s: %v", path, good, err);
      } else {
        logx::Warning.Printf("The accounts document %s is made again from its last good copy %s: roles and password "
                             "rules as the service last wrote them",
                             path, good);
        Config().lastGood = std::move(text);
        return;
      }
    } else if (found != file::Found::Missing) {
      logx::Error.Printf("The last good copy %s of the accounts document is not used: %v", good, bad);
    }
  }
  // The mutex is already held, hence LoadLocked. With the document missing, the users come from
  // the password files alone.
  AccountsPtr accts = LoadLocked();
  if (accts->Named.empty()) return;
  logx::Warning.Printf("The accounts document %s is missing: making it again from the password files", path);
  std::string others;
  for (auto& [key, a] : accts->Named) {
    if (!a) continue;
    // Password files hold no roles, so the name decides: a visible "admin" becomes administrator,
    // and everyone else, a hidden "admin" included, gets ReadOnly.
    if (a->UserIDText() == "admin" && !accts->HiddenMap.count(key)) {
      a->Role = NewRole(RoleAdminN);
      logx::Warning.Printf("Account admin has the Admin role, as in the default accounts");
    } else {
      a->Role = NewRole(RoleReadOnlyN);
      others.append(others.empty() ? "" : ", ").append(a->UserIDText());
    }
  }
  if (!accts->GetAccount("admin")) logx::Error.Print("No password file names admin: no account has the Admin role");
  if (!others.empty()) logx::Warning.Printf("Accounts with the ReadOnly role: %s", others);
  // Writes the document only; the password files it was made from stay as they are.
  if (Error err = accts->Save(true, false, false, false)) {
    logx::Error.Printf("Error writing the accounts document %s again:%s", path, err.Message());
    return;
  }
  logx::Warning.Printf("The accounts document %s is written again", path);
}

void RebuildMissingPasswordFiles() {
  std::lock_guard lock(AccountsMutex());
  RebuildMissingPasswordFilesLocked();
}

namespace {

void RebuildMissingPasswordFilesLocked() {
  bool missing[3];
  bool any = false;
  for (int t = 0; t < 3; ++t) {
    const std::string& p = PasswordFilePath(static_cast<AuthenticationTypeN>(t));
    // An empty path is a type without a file, which cannot be missing.
    missing[t] = !p.empty() && !file::Exists(p);
    any = any || missing[t];
  }
  if (!any) return;
  // Loaded before anything is written: files still present give their checksums, and for the
  // missing ones those in the document are used.
  AccountsPtr accts = LoadLocked();
  // Stops here because a save without accounts would write empty password files, and the next
  // check would no longer find them missing.
  if (accts->Named.empty()) {
    logx::Error.Print("No accounts to rebuild the password files from");
    return;
  }
  // Rewrite only the files that are missing; the others are left as they are.
  if (Error err = accts->Save(false, missing[0], missing[1], missing[2]))
    logx::Error.Printf("Error rebuilding password files:%s", err.Message());
}

}  // namespace

JSON_RECORD_DEFINE(BasicAuthentication)
JSON_RECORD_DEFINE(DigestAuthentication)
JSON_RECORD_DEFINE(JWTAuthentication)
JSON_RECORD_DEFINE(Role)
JSON_RECORD_DEFINE(Account)
JSON_RECORD_DEFINE(PasswordValidation)
JSON_RECORD_DEFINE(PasswordValidations)
JSON_RECORD_DEFINE(Accounts)

}  // namespace veltrane::account

JSON_FIELD_TYPE_DEFINE(std::shared_ptr<veltrane::account::Accounts>)
