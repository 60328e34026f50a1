/*
 * Serves the accounts collection and single accounts over HTTP. For each request accountsTarget
 * finds out from the URL whether one account or the collection is meant, and accountsDocument
 * loads the store, picks the accounts asked for and builds the answer without passwords or
 * checksums. A change takes the store's lock before that load and keeps lock and collection in a
 * Work, which change and deleteAccount pick up again, so load, edit and save form one step. The
 * edits are made on the loaded collection and count only once Save has written them. The usage
 * texts and status code tables for the documentation are here too.
 */
#include "account/resource.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>

#include "component/base/call.h"
#include "component/base/base.h"
#include "component/base/resource.h"
#include "global/deployment.h"
#include "global/context.h"
#include "global/devicetype.h"
#include "global/paths.h"
#include "global/uri.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/route.h"
#include "libs/netx/httpx/requestlog.h"
#include "libs/netx/httpx/uri.h"
#include "libs/netx/httpx/writer.h"
#include "libs/schema/options.h"
#include "libs/schema/passes.h"
#include "libs/schema/usage.h"
#include "platform/file/file.h"
#include "platform/fmt/fmt.h"
#include "platform/json/record.h"

namespace veltrane::account {

namespace httpx = netx::httpx;
namespace base = component::base;

namespace {

// The device of the usage text's examples.
constexpr schema::UsageDevice kSampleDevice{"http://192.168.0.10", "Device_0"};

// Both the route's name and the word NewAccounts searches for in the caller's URL to find where
// the collection's part begins.
constexpr std::string_view kRelativeURI = "Accounts";
// Logged when a change comes without a readable body (400 answered).
constexpr std::string_view kBodyLog = "Body was nil, or error getting body, on PUT/POST";
// Compared with size(), so both limits count bytes: 64 bytes pass and 65 are refused. The refusal
// texts in changeAccount spell out the numbers 64 and 32, so they have to change together with
// these constants.
constexpr size_t kMaxUserIDLength = 64;
constexpr size_t kMaxPasswordLength = 32;

// Declared ahead because of a circle: the handler is built from the resource, the resource's
// functions reach newAccounts, and newAccounts passes the handler on to the base.
const base::Resource& accountsResource();

// Built on the first call and then shared, so the route and each collection built by newAccounts
// refer to one handler.
const http::Handler& wrappedHandler() {
  static const http::Handler h = base::Handler(accountsResource());
  return h;
}

// Decides in accountsDocument whether the store's lock is taken; a new method that writes the
// store must be added here as well as to the resource's table.
bool isChange(std::string_view m) { return m == "POST" || m == "PUT" || m == "DELETE"; }

// The members of a collection in their client form; the maps go.
void toClientForms(Accounts& accts) {
  // Runs first, so copies are made only of what is left. Each member is then replaced by a copy
  // instead of being edited, because other pointers may share the same Account.
  accts.PublicOnly();
  for (auto& m : accts.Members)
    if (m) m = std::make_shared<Account>(ClientCopy(*m));
}

// The answer document of the collection or of the one account asked for:
// the documentation for OPTIONS, the data otherwise. Maps are never shown.
schema::Document answerDocument(const http::Request& r, const Accounts& accts, bool oneAccount) {
  // An OPTIONS answer takes the first account as its sample and skips the DataOrSchema pass that
  // the data answers go through.
  if (r.method == "OPTIONS") {
    if (oneAccount && !accts.Members.empty()) return std::make_shared<Account>(ClientCopy(*accts.Members.front()));
  } else if (oneAccount && accts.Members.size() == 1) {
    // Needs exactly one member, the account the request selected; ClientForm has already made the
    // data pass on its copy.
    return std::make_shared<Account>(ClientForm(*accts.Members.front()));
  }
  // A fresh collection is filled instead of editing accts, since a change still has to save accts
  // with its checksums. Named and HiddenMap are not carried over.
  auto out = std::make_shared<Accounts>();
  out->Schema = accts.Schema;
  out->Self = accts.Self;
  // Copied as well, so the data pass below works on the answer's own rules and not on those the
  // collection holds.
  if (accts.PasswordValidations)
    out->PasswordValidations = std::make_shared<account::PasswordValidations>(*accts.PasswordValidations);
  if (r.method == "OPTIONS") {
    // One member is enough to document the form, so the collection's OPTIONS does not list the
    // other accounts.
    if (!accts.Members.empty()) out->Members.push_back(std::make_shared<Account>(ClientCopy(*accts.Members.front())));
    return out;
  }
  out->Members.reserve(accts.Members.size());
  for (const auto& m : accts.Members) out->Members.push_back(std::make_shared<Account>(ClientCopy(*m)));
  // Sorted by user ID, so the answer's order does not depend on the order in which the store holds
  // the accounts.
  std::sort(out->Members.begin(), out->Members.end(),
            [](const AccountPtr& a, const AccountPtr& b) { return a->UserIDText() < b->UserIDText(); });
  schema::DataOrSchema(json::RecordView(*out), true);
  return out;
}

// The usage words of the collection or of one account.
std::string optionsUsage(bool oneAccount, const Accounts& accts) {
  // Without a member to show, the collection's words are used, matching the form answerDocument
  // falls back to for OPTIONS.
  if (oneAccount && !accts.Members.empty())
    return InstanceHTTPInformationSchema()->MethodsAndResponseCodes("Accounts", "Account", "instance");
  return CollectionHTTPInformationSchema()->MethodsAndResponseCodes("Accounts", "Account", "collection");
}

// Half-open range: RoleLastN is the end mark and not a role itself, so a role added before it is
// accepted without a change here.
bool validRole(RoleN id) { return id >= RoleAdminN && id < RoleLastN; }

// Holds the answer until the seconds field of the wall clock has moved on,
// so that two changes never share a second in the files' time stamps.
void delayToNextSecond(http::ResponseWriter& w) {
  using namespace std::chrono;
  // Example: at 12.300 s the next second is 13, giving 700 ms + 1 = 701 ms. Exactly at 12.000 s
  // ceil returns the same moment, so a second is added and the wait is 1001 ms. The extra
  // millisecond makes up for what duration_cast cuts off: 699.5 ms becomes 699, and 700 ms still
  // gets past the boundary.
  auto now = system_clock::now();
  auto next = ceil<seconds>(now);
  if (next == now) next += seconds(1);
  w.DelaySend(duration_cast<milliseconds>(next - now) + milliseconds(1));
}

// After a saved change: the AdminPassword of deployment.json stays while it
// signs in as "admin" by some kind of authentication, and leaves the file
// when it signs in by none (the account went, or every kind changed). A
// change of admin's own password says by which kinds the file's password
// still signs in.
void settleAdminPassword(const Accounts& accts, bool adminChanged) {
  // Looked up in the collection as just saved. With no such account kinds stays empty, the
  // callback returns false and the password counts as stale.
  const AccountPtr admin = accts.GetAccount("admin");
  // Lives outside the callback because the log line below names the kinds the callback found.
  std::vector<std::string_view> kinds;
  if (Error err = global::ForgetStaleAdminPassword([&](std::string_view password) {
        if (admin) kinds = admin->SignInKinds(password);
        return !kinds.empty();
      }))
    logx::Error.Printf("Error removing the stale AdminPassword: %v", err);
  else if (adminChanged && global::FileHoldsAdminPassword())
    logx::Info.Printf("AdminPassword stays in %s: it still signs in as admin by %s",
                      global::JoinPath(global::Ctx().paths.persistent, global::DeploymentFileName), KindsText(kinds));
}

// What a request works on: the collection it built and, for a change,
// the store's lock held until the last save.
struct Work {
  // Declared before accts, so it is destroyed after it: the mutex is released only when this
  // Work's hold on the collection has gone.
  std::unique_lock<std::mutex> lock;
  AccountsPtr accts;
};

// Works on the collection accountsDocument kept, under its lock. A hidden account is answered like
// a missing one, so the caller does not learn that it exists.
void deleteAccount(base::Call& c) {
  Accounts& accts = *c.Kept<Work>().accts;
  AccountPtr a = accts.GetAccount(c.id);
  if (!a || accts.HiddenMap.count(c.id)) {
    httpx::Refuse(c.w, c.r, 404, "No account found.");
    return;
  }
  // Keeps at least one visible administrator. With one admin and one ReadOnly user, deleting the
  // user passes by the second condition, while deleting the admin fails both and gets 409.
  if (AdminCount(accts) > 1 || a->RoleID() != RoleAdminN) {
    logx::Info.Printf("Deleting user, UserID:%+v, by UserID:%v", c.id, c.user);
    accts.Named.erase(c.id);
    // The flags stand for the accounts document and the Basic, Digest and JWT passwords. All are
    // set because the account may have had a password of any kind, and a leftover entry could
    // still sign in.
    if (Error err = accts.Save(true, true, true, true)) {
      std::string msg = fmt::Sprintf("Error saving accounts file, error:%+v", err.Message());
      // 507 tells the caller that a size bound was exceeded; other failures to save are 500.
      httpx::Refuse(c.w, c.r, file::OverBound(err) ? 507 : 500, msg);
      return;
    }
    // Only after a successful save, since it judges the AdminPassword by the accounts that now
    // count.
    settleAdminPassword(accts, false);
    httpx::Page204HandlerFunc(c.w, c.r);
    return;
  }
  httpx::Refuse(c.w, c.r, 409, "Cannot delete last ADMIN user.");
}

// The collection PUT: the password rules.
struct RuleIn {
  // Optional, so that a missing member can be told from an empty text: "" passes the presence
  // check in putCollection, a missing one gets 400.
  std::optional<std::string> Description;
  std::optional<std::string> Pattern;
  static constexpr auto JSONFields() {
    return json::Describe(JSON_FIELD(RuleIn, Description), JSON_FIELD(RuleIn, Pattern));
  }
};
// The elements are optional too, so an entry without a value is refused as incomplete and not read
// as an empty rule.
struct RulesIn {
  std::optional<std::vector<std::optional<RuleIn>>> Members;
  static constexpr auto JSONFields() { return json::Describe(JSON_FIELD(RulesIn, Members)); }
};
// Only the password rules can be changed on the collection; nothing else in the body is taken over
// from here.
struct CollectionIn {
  std::optional<RulesIn> PasswordValidations;
  static constexpr auto JSONFields() { return json::Describe(JSON_FIELD(CollectionIn, PasswordValidations)); }
};

// Replaces the whole set of rules, it does not merge: a rule left out of the body is gone
// afterwards. All checks come before accts is touched, so a refused body changes nothing.
void putCollection(base::Call& c, Accounts& accts, const std::string& body) {
  CollectionIn in;
  Error decodeErr = json::Unmarshal(body, in);
  if (decodeErr || !in.PasswordValidations || !in.PasswordValidations->Members) {
    // The caller gets a masked echo of the body, while the log line gets the error alone.
    std::string msg = fmt::Sprintf("Invalid JSON PUT to Accounts, input:%+s, error:%+v.", httpx::MaskedBodyEcho(body),
                                   decodeErr ? decodeErr.Message() : std::string("<nil>"));
    logx::Error.Printf("Invalid JSON PUT to Accounts, error:%+v.", decodeErr ? decodeErr.Message() : "<nil>");
    httpx::Page400HandlerFuncWithMessage(c.w, c.r, msg, {});
    return;
  }
  const auto& members = *in.PasswordValidations->Members;
  if (members.empty()) {
    httpx::Refuse(c.w, c.r, 400, "PasswordValidations. Members was an empty array.");
    return;
  }
  // Kept in step: the description and the pattern at the same index form one rule.
  std::vector<std::string> descriptions, patterns;
  for (const auto& m : members) {
    if (!m || !m->Description || !m->Pattern) {
      httpx::Refuse(c.w, c.r, 400, "PasswordValidations. Member missing either Description or Pattern.");
      return;
    }
    descriptions.push_back(*m->Description);
    patterns.push_back(*m->Pattern);
  }
  for (const auto& p : patterns) {
    // Compiled only to test the syntax, with RE2's own error logging turned off. RE2 has no
    // lookahead or backreferences, so a pattern such as (?=.*[0-9]) is refused with 400.
    RE2 re(p, RE2::Quiet);
    if (!re.ok()) {
      httpx::Refuse(c.w, c.r, 400,
                    fmt::Sprintf("Invalid REGEX in PasswordValidation PUT to Accounts, error:%+v.", re.error()));
      return;
    }
  }
  accts.PasswordValidations = NewPasswordValidations(descriptions, patterns);
  logx::Info.Printf("Updating PasswordValidations: %+v", json::Marshal(*accts.PasswordValidations));
  // Rules touch no account's password, so only the accounts document is written.
  if (Error err = accts.Save(true, false, false, false)) {
    httpx::Refuse(c.w, c.r, file::OverBound(err) ? 507 : 500, err.Message());
    return;
  }
  httpx::Page200HandlerFuncWithBody(c.w, c.r, std::nullopt);
}

// POST on the collection or PUT on an account.
void changeAccount(http::ResponseWriter& w, http::Request& r, Accounts& accts, const std::string& pathUserID,
                   const std::string& body, const std::string& requester) {
  // The checks run from the body's form through names and passwords to the store's state, and each
  // refusal returns before anything is saved.
  const bool post = r.method == "POST";
  Account req;
  if (Error err = json::Unmarshal(body, req)) {
    // The body may hold passwords: the log leaves it out.
    logx::Error.Print("Error calling Unmarshal (invalid JSON) on body for Account");
    httpx::Page400HandlerFuncWithMessage(
        w, r,
        fmt::Sprintf("Error calling Unmarshal (invalid JSON) on body for Account:%s", httpx::MaskedBodyEcho(body)), {});
    return;
  }
  // A PUT may leave the UserID out, as the URL names the account. Filling it in here also makes
  // the dereference in the PUT check below valid.
  if (!post && !req.UserID) req.UserID = pathUserID;
  const bool hasRole = req.Role && req.Role->ID;
  bool badCommand;
  if (post) {
    // A new account needs both a known role and a name, since there is nothing to inherit them
    // from.
    badCommand = !hasRole || !validRole(*req.Role->ID) || !req.UserID || req.UserID->empty();
  } else {
    // For a PUT the role may be missing and then stays as it is. A body with UserID "alice" sent
    // to Accounts/bob is refused, so an account cannot be renamed.
    badCommand = (hasRole && !validRole(*req.Role->ID)) || *req.UserID != pathUserID;
  }
  if (badCommand) {
    httpx::Refuse(w, r, 400,
                  "Incorrect command; either had a userID and it should not have, was missing UserID or Role.ID when "
                  "needed, or had a UserID in the URL which did not match the UserID in the body.");
    return;
  }
  const std::string userID = *req.UserID;
  if (userID.size() > kMaxUserIDLength) {
    httpx::Refuse(w, r, 400, "Invalid user ID length; greater than 64 characters.");
    return;
  }
  // A name is valid when MakeID leaves it unchanged; one that MakeID would alter is refused
  // instead of being stored under a different name.
  if (httpx::MakeID(userID) != userID) {
    httpx::Refuse(w, r, 400, "Invalid user ID requested; included invalid characters not in [a-zA-Z0-9_-]");
    return;
  }
  // Order Basic, Digest, JWT, the same as in changed and kTypeNames below. A null pointer means
  // the section is missing, an empty optional that the section came without a password, hence the
  // double test in the loops.
  const std::optional<std::string>* passwords[3] = {
      req.BasicAuthentication ? &req.BasicAuthentication->UserPassword : nullptr,
      req.DigestAuthentication ? &req.DigestAuthentication->UserPassword : nullptr,
      req.JWTAuthentication ? &req.JWTAuthentication->UserPassword : nullptr};
  if (post) {
    bool any = false;
    for (auto* p : passwords) any = any || (p && p->has_value());
    if (!any) {
      httpx::Refuse(w, r, 400, "No password was provided for any authentication type.");
      return;
    }
    for (auto* p : passwords) {
      if (p && p->has_value() && (*p)->size() > kMaxPasswordLength) {
        httpx::Refuse(w, r, 400, "Invalid password length; greater than 32 characters.");
        return;
      }
    }
  }
  // Applies to new and changed accounts alike; an empty list of rules lets each password pass this
  // step.
  if (accts.PasswordValidations && !accts.PasswordValidations->Members.empty()) {
    for (auto* p : passwords) {
      if (!p || !p->has_value()) continue;
      if (Error err = accts.PasswordValidation(**p)) {
        // The rule that failed goes along, so the caller learns what to change.
        logx::Error.Printf("Password failed to match PasswordValidation: %v", err);
        httpx::Page400HandlerFuncWithMessage(w, r, "Password failed to match PasswordValidation.", err.Message());
        return;
      }
    }
  }
  AccountPtr a;
  if (post) {
    // Tested on Named without regard to HiddenMap, unlike the lookup for a PUT, so a name in use
    // by a hidden account cannot be taken either. The lock held since the load keeps the name free
    // until the save.
    if (accts.Named.count(userID)) {
      httpx::Refuse(w, r, 409, "Account already exists.");
      return;
    }
    logx::Info.Printf("Creating user, UserID:%+v, Role.ID:%+v, by UserID:%v", userID, *req.Role->ID, requester);
    a = NewAccount(userID, *req.Role->ID);
    accts.Named[userID] = a;
    accts.Members.push_back(a);
    // The new account's address: the caller's protocol and host, the path of this request and the
    // user ID.
    w.Header().Set("Location", httpx::JoinURLAndURI(httpx::ProtocolHostPort(r), {r.path, userID}));
  } else {
    a = accts.GetAccount(userID);
    if (!a || accts.HiddenMap.count(userID)) {
      httpx::Refuse(w, r, 404, "No account found.");
      return;
    }
    // The same rule as in deleteAccount: with one visible admin left, a PUT giving that account
    // another role gets 409, while one that repeats the admin role passes.
    if (hasRole && *req.Role->ID != RoleAdminN && a->RoleID() == RoleAdminN && AdminCount(accts) <= 1) {
      httpx::Refuse(w, r, 409, "Cannot update last ADMIN user to non-admin role..");
      return;
    }
  }
  // The checksums go into the account before anything is written, so the
  // accounts document and the password files agree.
  req.AddAuthEntry();
  // Without a role in the body, which only a PUT can get this far with, the account keeps the role
  // it has.
  if (hasRole) {
    a->Role = NewRole(*req.Role->ID);
  }
  bool changed[3] = {false, false, false};
  // Each kind is handled on its own: a kind without a password in the body keeps its old checksum.
  // Only the checksum AddAuthEntry made goes into the account, not the password text.
  if (req.BasicAuthentication && req.BasicAuthentication->UserPassword) {
    if (!a->BasicAuthentication) a->BasicAuthentication = NewBasicAuthentication();
    a->BasicAuthentication->UserPasswordSHA1Checksum = req.BasicAuthentication->UserPasswordSHA1Checksum;
    changed[0] = true;
  }
  if (req.DigestAuthentication && req.DigestAuthentication->UserPassword) {
    if (!a->DigestAuthentication) a->DigestAuthentication = NewDigestAuthentication();
    a->DigestAuthentication->UserPasswordMD5Checksum = req.DigestAuthentication->UserPasswordMD5Checksum;
    changed[1] = true;
  }
  if (req.JWTAuthentication && req.JWTAuthentication->UserPassword) {
    if (!a->JWTAuthentication) a->JWTAuthentication = NewJWTAuthentication();
    a->JWTAuthentication->UserPasswordMD5Checksum = req.JWTAuthentication->UserPasswordMD5Checksum;
    changed[2] = true;
  }
  static constexpr std::string_view kTypeNames[3] = {"Basic", "Digest", "JWT"};
  for (int t = 0; t < 3; ++t) {
    if (changed[t])
      logx::Info.Printf("%s password set for UserID:%v, by UserID:%v", kTypeNames[t], userID, requester);
  }
  // Taken from the changed account through ClientForm, so the answer shows the new role and kinds
  // but no password or checksum.
  Account answer = ClientForm(*a);
  // Only the password kinds that changed are marked; a PUT that sets just the role passes false
  // for all three.
  if (Error err = accts.Save(true, changed[0], changed[1], changed[2])) {
    if (post) accts.Named.erase(userID);
    httpx::Refuse(w, r, file::OverBound(err) ? 507 : 500, err.Message());
    return;
  }
  settleAdminPassword(accts, userID == "admin" && (changed[0] || changed[1] || changed[2]));
  std::string out = json::Marshal(answer);
  if (post) {
    httpx::Page201HandlerFuncWithBody(w, r, out);
  } else {
    httpx::Page200HandlerFuncWithBody(w, r, out);
  }
  // Reached only after a successful save; refusals go out without the wait.
  delayToNextSecond(w);
}

// PUT and POST: the body, then the change of the collection or account.
void change(base::Call& c) {
  // When the body cannot be had, the call has already been answered, so there is nothing left to
  // do but return.
  std::string body;
  if (!c.Body(body, kBodyLog)) return;
  Accounts& accts = *c.Kept<Work>().accts;
  // An empty id means the collection: there a PUT sets the password rules, while a POST goes on to
  // create an account.
  if (c.r.method == "PUT" && c.id.empty()) return putCollection(c, accts, body);
  changeAccount(c.w, c.r, accts, c.id, body, c.user);
}

}  // namespace

// The lists follow the methods in the order DELETE, GET, HEAD, OPTIONS, POST, PUT. A list with 405
// marks a method this form does not take, here DELETE. OPTIONS has no 401 because it is answered
// without credentials too.
std::shared_ptr<schema::HTTPInformationSchema> CollectionHTTPInformationSchema() {
  return schema::NewHTTPInformationSchema({403, 405, 429}, {}, {200, 304, 401, 403, 404, 429}, {},
                                          {200, 401, 403, 404, 429}, {}, {200, 403, 404, 429}, {},
                                          {201, 400, 401, 403, 409, 429}, {},
                                          {200, 400, 401, 403, 404, 412, 428, 429}, {});
}

// The same order of methods: one account can be deleted, with 409 for the last administrator, but
// not posted to.
std::shared_ptr<schema::HTTPInformationSchema> InstanceHTTPInformationSchema() {
  return schema::NewHTTPInformationSchema({204, 401, 403, 404, 409, 412, 428, 429}, {},
                                          {200, 304, 401, 403, 404, 429}, {}, {200, 401, 403, 404, 429}, {},
                                          {200, 403, 404, 429}, {}, {403, 405, 429}, {},
                                          {200, 400, 401, 403, 404, 412, 428, 429}, {});
}

// Differs from the local collection only in PUT, which is documented as not allowed.
std::shared_ptr<schema::HTTPInformationSchema> CollectionHTTPInformationSchemaRemoteDevices() {
  return schema::NewHTTPInformationSchema({403, 405, 429}, {}, {200, 304, 401, 403, 404, 429}, {},
                                          {200, 401, 403, 404, 429}, {}, {200, 403, 404, 429}, {},
                                          {201, 400, 401, 403, 409, 429}, {}, {403, 405, 429}, {});
}

// Counts in Named and not in Members, because Members holds only the accounts the request
// selected. Hidden admins are left out, so they cannot stand in for the last visible one.
int AdminCount(const Accounts& accts) {
  int n = 0;
  for (const auto& [userID, a] : accts.Named) {
    if (a && a->RoleID() == RoleAdminN && !accts.HiddenMap.count(userID)) {
      logx::Debug.Printf("Counting %s as admin", userID);
      ++n;
    } else {
      logx::Debug.Printf("User %s is not admin", userID);
    }
  }
  return n;
}

// Copying an Account copies shared pointers, so each section is cloned before its secrets are
// cleared; clearing them through the shared pointer would wipe the checksums of the account in
// hand. The sections themselves stay, so a client still sees which kinds exist.
Account ClientCopy(const Account& a) {
  Account c = a;
  if (a.BasicAuthentication) {
    c.BasicAuthentication = std::make_shared<BasicAuthentication>(*a.BasicAuthentication);
    c.BasicAuthentication->UserPassword.reset();
    c.BasicAuthentication->UserPasswordSHA1Checksum.reset();
  }
  if (a.DigestAuthentication) {
    c.DigestAuthentication = std::make_shared<DigestAuthentication>(*a.DigestAuthentication);
    c.DigestAuthentication->UserPassword.reset();
    c.DigestAuthentication->UserPasswordMD5Checksum.reset();
  }
  if (a.JWTAuthentication) {
    c.JWTAuthentication = std::make_shared<JWTAuthentication>(*a.JWTAuthentication);
    c.JWTAuthentication->UserPassword.reset();
    c.JWTAuthentication->UserPasswordMD5Checksum.reset();
  }
  // Cloned although nothing is cleared in it, so that a later pass over the copy does not reach
  // the original's role.
  if (a.Role) c.Role = std::make_shared<account::Role>(*a.Role);
  return c;
}

// For an account shown by itself. Members of a collection get only ClientCopy, as the pass then
// runs once over the whole collection.
Account ClientForm(const Account& a) {
  Account c = ClientCopy(a);
  schema::DataOrSchema(json::RecordView(c), true);
  return c;
}

namespace {

// With locked set the caller must already hold AccountsMutex(), as accountsDocument does for a
// change. The IDs go to the base, which works out the links and which accounts the request
// selects.
AccountsPtr newAccounts(http::Request& r, bool registerRoutes, bool locked) {
  AccountsPtr loaded = locked ? LoadLocked() : Load();
  std::vector<std::string> ids;
  ids.reserve(loaded->Members.size());
  for (const auto& m : loaded->Members) {
    ids.push_back(m->UserIDText());
    logx::Debug.Printf("NewAccounts loaded from file Account with ID:%v", ids.back());
  }
  auto bss = component::base::New(r, kRelativeURI, ids, {}, wrappedHandler(), registerRoutes);
  auto accts = std::make_shared<Accounts>();
  accts->Self = bss->Self;
  // Read before TakeSelected, which is given *loaded to move from. A store without rules gets the
  // default ones, so the password checks have rules to work with.
  accts->PasswordValidations =
      loaded->PasswordValidations ? loaded->PasswordValidations : DefaultPasswordValidations();
  // The callback gives each selected account its link and ID from the base's entry.
  accts->TakeSelected(std::move(*loaded), bss->Selected, [](Account& m, const component::base::Base& b) {
    m.Self = b.Self;
    m.ID = b.ID;
  });
  return accts;
}

}  // namespace

namespace {

// The accounts path of the usage examples on this device type.
constexpr std::string_view kExamples =
    "Examples:    These examples use the cURL command line commands to give samples of how to use the API as a web "
    "client communicating with the Device";

}  // namespace

std::string Accounts::Info() {
  const std::string url = schema::UsageURL(global::GetDeviceType(), "Accounts/", kSampleDevice);
  std::string out = schema::RenderUsage(
      {.resource = "Accounts Collection",
       .uri = "/Accounts/",
       .purpose =
           "The purpose of the Accounts Collection is to provide 0 or more Account entries in the Collection.  The "
           "Accounts Collection\n"
           "also provides the mechanism to create new Account instances that are added to the Collection as well as "
           "globally provide password validation expressions."});
  out += kExamples;
  out += ".\n";
  out += "             GET Request (Retrieve):\n"
         "               curl -i -u admin " + url + "\n"
         "               Response: 200 OK with ETag and JSON output\n"
         "             POST Request (Create):\n"
         "               curl -i -u admin -X POST " + url +
         " -d '{\"UserID\":\"NewUser\",\"BasicAuthentication\":{\"UserPassword\":\"<password>\"},\"Role\":{\"ID\":0}}'\n"
         "               Response: 201 Created with Location URI of new Account\n";
  // Devices of type Storage get no example for changing the password rules.
  if (global::GetDeviceType() != "Storage") {
    out += "             PUT Request (Modify global collection setting):\n"
           "               curl -i -u admin -X PUT -H \"If-Match: 0123456789abcdef0123456789abcdef\" " + url +
           " -d '{\"PasswordValidations\":{\"Members\":[{\"Description\":\"one number required\",\"Pattern\":\"[0-9]\"}]}}'\n"
           "               Response: 200 OK\n";
  }
  return out;
}

std::string Account::Info() {
  const std::string url = schema::UsageURL(global::GetDeviceType(), "Accounts/NewUser/", kSampleDevice);
  std::string out = schema::RenderUsage(
      {.resource = "Account Instance",
       .uri = "/Accounts/{ID}/ (ID = unique identifier for the Account)",
       .purpose =
           "The purpose of the Account resource is to provide the ability to manage existing user accounts supplied by "
           "this Device which includes changing password and/or role."});
  out += kExamples;
  out += "\n";
  out += "             GET Request (Retrieve):\n"
         "               curl -i -u admin " + url + "\n"
         "               Response: 200 OK with ETag and JSON output\n"
         "             PUT Request (Modify; change Password and/or Role):\n"
         "               curl -i -u admin -X PUT -H \"If-Match: 0123456789abcdef0123456789abcdef\" " + url +
         " -d '{\"UserID\":\"NewUser\",\"BasicAuthentication\":{\"UserPassword\":\"<new password>\"},\"Role\":{\"ID\":0}}'\n"
         "               Response: 200 OK and JSON output\n"
         "             DELETE Request (Delete):\n"
         "               curl -i -u admin -X DELETE -H \"If-Match: 0123456789abcdef0123456789abcdef\" " + url + "\n"
         "               Response: 204 No Content\n"
         "             NOTE: The Device will not allow the last account to be deleted so that there is always at "
         "least one account available to log into the Device.\n"
         "             User ID cannot be changed. DELETE an account and create a new account.\n";
  return out;
}

// For use outside this resource's own handler: it reads the store without holding the lock for a
// change, and the members come back without passwords or checksums.
AccountsPtr LinkedAccounts(http::Request& r, bool registerRoutes) {
  AccountsPtr accounts = NewAccounts(r, registerRoutes, false);
  toClientForms(*accounts);
  return accounts;
}

AccountsPtr NewAccounts(http::Request& r, bool registerRoutes, bool linkOnly) {
  // For callers that need just the link: the store is not read and Self is the only field set
  // here.
  if (linkOnly) {
    auto accts = std::make_shared<Accounts>();
    std::string url = httpx::CallerURL(r, {"Full"});
    // Cuts the URL where the collection's name first appears, so a request for Accounts/bob still
    // yields the collection's link. If the name is not in the URL, it is appended to the whole.
    if (auto at = url.find(kRelativeURI); at != std::string::npos) url.resize(at);
    accts->Self = httpx::JoinURLAndURI(url, {kRelativeURI});
    return accts;
  }
  return newAccounts(r, registerRoutes, false);
}

// Returns the document's text and the account's RemoteID; the second is filled only when one
// account is shown as data and stays empty for collections and OPTIONS.
std::pair<std::string, std::string> ToJSON(const http::Request& r, const Accounts& accts, std::string_view userID) {
  const bool one = !userID.empty();
  schema::Document doc = answerDocument(r, accts, one);
  std::string bytes = r.method == "OPTIONS" ? doc.Options(r, optionsUsage(one, accts)).first : doc.Data();
  std::string remoteID;
  if (one && accts.Members.size() == 1 && r.method != "OPTIONS")
    remoteID = accts.Members.front()->RemoteID.value_or("");
  return {std::move(bytes), std::move(remoteID)};
}

namespace {

base::Target accountsTarget(http::Request& r) {
  // Built once on the first request and then shared, since the code tables do not depend on the
  // request.
  static const auto instance = InstanceHTTPInformationSchema();
  static const auto collection = CollectionHTTPInformationSchema();
  component::base::Route uc = component::base::RouteOf(r, kRelativeURI);
  logx::Debug.Printf("UserID in URL:%+v", uc.reqID);
  const bool one = !uc.reqID.empty();
  // The missing slash is added only when the URL has no query.
  return {.methods = one ? instance : collection,
          .collection = "Accounts",
          .instance = "Account",
          .kind = one ? "instance" : "collection",
          .id = std::move(uc.reqID),
          .addSlash = uc.needsRedirect && r.rawQuery.empty()};
}

// The documentation an OPTIONS without credentials gets: that of an account
// and of the collection as such, never what the store holds, so that it
// answers alike whether the named account exists or not.
schema::Document documentationOnly(bool oneAccount) {
  // A stand-alone account with an empty name and the ReadOnly role, used just to show the form.
  AccountPtr m = NewAccount("", RoleReadOnlyN);
  if (oneAccount) return m;
  auto accts = std::make_shared<Accounts>();
  accts->PasswordValidations = DefaultPasswordValidations();
  accts->Members.push_back(m);
  return accts;
}

schema::Document accountsDocument(base::Call& c) {
  const bool one = !c.id.empty();
  // Comes before the lock and the load, so a caller without credentials neither waits for a change
  // in progress nor gets an answer shaped by the store.
  if (c.r.method == "OPTIONS" && c.user.empty()) return documentationOnly(one);
  auto work = std::make_shared<Work>();
  // Locked before loading: otherwise two POSTs could read the same state, and the later save would
  // drop the account the earlier one had added.
  if (isChange(c.r.method)) work->lock = std::unique_lock(AccountsMutex());
  work->accts = newAccounts(c.r, false, work->lock.owns_lock());
  // A named account that the selection did not find ends here with 404; the empty document
  // returned means the call has been answered.
  if (one && work->accts->Members.empty()) {
    httpx::Refuse(c.w, c.r, 404, fmt::Sprintf("No account for userID: %s", c.id));
    return {};
  }
  // Keeps lock and collection alive beyond this function for change and deleteAccount, which must
  // edit the very collection loaded under that lock.
  c.Keep(work);
  return answerDocument(c.r, *work->accts, one);
}

// Only the changing methods have an entry, each for administrators; the reading ones are answered
// from the document. DELETE carries no body log text because deleteAccount reads no body.
const base::Resource& accountsResource() {
  static const base::Resource res{.target = accountsTarget,
                                  .document = accountsDocument,
                                  .methods = {{"POST", base::Access::Admin, change, kBodyLog},
                                              {"PUT", base::Access::Admin, change, kBodyLog},
                                              {"DELETE", base::Access::Admin, deleteAccount}}};
  return res;
}

}  // namespace

// Entry for a caller that already holds a Call; RouteHandler gives the same resource as an HTTP
// handler for a route.
void AccountsHandler(base::Call& c) { base::Serve(accountsResource(), c); }

http::Handler RouteHandler() { return wrappedHandler(); }

}  // namespace veltrane::account
