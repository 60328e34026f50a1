// The accounts of a Redfish enclosure: the collection read from the
// enclosure's account service while the request's context was built, and
// the changes (create, password change, delete) carried to the enclosure.
// Every value is checked before anything is sent.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "account/account.h"
#include "account/resource.h"
#include "component/base/resource.h"
#include "global/escredentials.h"
#include "libs/logx/log.h"
#include "component/base/call.h"
#include "libs/netx/httpx/requestlog.h"
#include "libs/netx/httpx/transfer.h"
#include "libs/netx/httpx/uri.h"
#include "libs/netx/httpx/writer.h"
#include "libs/redfishclient/actions.h"
#include "platform/fmt/fmt.h"
#include "platform/json/dump.h"
#include "platform/json/record.h"
#include "redfish/tree.h"
#include "storage/storage.h"

namespace veltrane::redfish {

using storage::cntxtDevicePath;
using storage::Svc;

namespace httpx = netx::httpx;

namespace {

// Both limits are compared with std::string::size, so they count bytes; a character outside ASCII
// uses up more than one in UTF-8.
constexpr size_t kMaxUserID = 64;
constexpr size_t kMaxPassword = 128;

// The body as the invalid-body messages show it: never a password.
std::string Shown(std::string_view body) {
  // The search runs on a lower-cased copy, so "Password" and "UserPassword" are both caught. One
  // hit anywhere withholds the whole body, because a body that failed to parse cannot be cleaned
  // field by field.
  std::string lower(body);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.find("password") != std::string::npos) return "Body removed because it may contain a password.";
  return httpx::BodyEcho(body);
}

// The role names the enclosure knows.
std::string RoleName(account::RoleN id) {
  // The administrator's name is given here and the others come from RoleMap, where at() throws for
  // an ID the map lacks. Callers therefore check the range first, as Post does.
  if (id == account::RoleAdminN) return "Administrator";
  return account::RoleMap().at(id);
}

// The password checks of a create and a change; false when answered.
bool PasswordPasses(component::base::Call& c, const account::Accounts* accts, const account::Account& in) {
  // Both levels are optional and must be tested before the dereference below. On false the refusal
  // is already written, so the caller just returns.
  if (!in.BasicAuthentication || !in.BasicAuthentication->UserPassword) {
    c.Refuse(400, "No password was provided for any authentication type.");
    return false;
  }
  const std::string& pw = *in.BasicAuthentication->UserPassword;
  if (pw.size() > kMaxPassword) {
    c.Refuse(400, "Invalid password length; greater than 128 characters.");
    return false;
  }
  // A result that tests true is the failure here. When the enclosure gave no usable rules, only
  // the length limit above applies.
  if (accts && accts->PasswordValidations && accts->PasswordValidation(pw)) {
    c.Refuse(400, "Password failed to match PasswordValidation.");
    return false;
  }
  return true;
}

// A PUT on the collection: only whether it tries to change the password rules.
struct RulesIn {
  // Only its presence counts: an empty list is an attempt to change the rules as well.
  std::optional<std::vector<nlohmann::json>> Members;
  static constexpr auto JSONFields() { return json::Describe(JSON_FIELD(RulesIn, Members)); }
};
struct CollectionIn {
  std::optional<RulesIn> PasswordValidations;
  static constexpr auto JSONFields() { return json::Describe(JSON_FIELD(CollectionIn, PasswordValidations)); }
};

// The account the path names, looked up by its user ID.
const account::Account* Member(const account::Accounts* accts, const std::string& userID) {
  // Either the user ID text or the ID may match, and the first match wins. The result points into
  // accts and is valid only as long as accts is; null means no collection or no match.
  if (!accts) return nullptr;
  for (const auto& m : accts->Members)
    if (m && (m->UserIDText() == userID || m->ID.value_or("") == userID)) return m.get();
  return nullptr;
}

// An empty userID means the collection, where a body that was read ends in 405 or 400. Otherwise
// the named account gets a new password. Precondition, body, account and password are checked in
// that order, and the enclosure is called only after all of them pass.
void Put(component::base::Call& c, const account::Accounts* accts, const std::string& userID,
         const std::string& jsonOut, const std::vector<std::string>& allowed) {
  auto& w = c.w;
  auto& r = c.r;
  // True means the request's conditions have already settled the answer against the current
  // document, so the change must not go on.
  if (component::base::Conditional(w, r, allowed, jsonOut)) return;
  std::string body;
  // This returns true on failure, so the branch only logs and leaves.
  if (httpx::GetBodyFromRequest(w, r, body)) {
    logx::Error.Print("Body was nil, or error getting body, on PUT");
    return;
  }
  if (userID.empty()) {
    CollectionIn in;
    const Error err = json::Unmarshal(body, in);
    if (!err && in.PasswordValidations && in.PasswordValidations->Members) {
      constexpr std::string_view kMsg = "PasswordValidations cannot be changed on this particular Device.";
      logx::Error.Print(std::string(kMsg));
      return httpx::Page405HandlerFuncWithMessage(w, r, kMsg, "", allowed);
    }
    // Valid JSON that leaves the password rules alone ends here too, with "<nil>" in place of an
    // error text.
    return c.Refuse(400,
                  fmt::Sprintf("Invalid JSON PUT to Accounts, input:%+s, error:%+v.", Shown(body),
                               err ? err.Message() : std::string("<nil>")));
  }
  account::Account in;
  if (json::Unmarshal(body, in))
    return c.Refuse(400, fmt::Sprintf("Error calling Unmarshal (invalid JSON) on body for Account:%s", Shown(body)));
  const account::Account* member = Member(accts, userID);
  // RemoteID is the enclosure's own key for the account. Without it the change cannot be
  // addressed, so such an account counts as not found.
  if (!member || member->RemoteID.value_or("").empty())
    return c.Refuse(404, fmt::Sprintf("No account for ID: %s", userID));
  if (!PasswordPasses(c, accts, in)) return;
  // Only the password is carried over; a role or another field in the same body is not sent.
  const std::string change = json::Dump(nlohmann::json{{"Password", *in.BasicAuthentication->UserPassword}});
  auto [err, reply] =
      redfishclient::SetRedfishAccountModify(Svc().settings->redfishCredentials(), w, r, *member->RemoteID, change);
  if (err) {
    // The client call was given w and may have answered through it, and a second answer must not
    // follow.
    if (w.WroteHeader()) return;  // a fault in the reply, answered 500
    logx::Error.Printf("Error calling update account, error: %s", err.Message());
    return c.Refuse(400, err.Message());
  }
  logx::Info.Printf("Modify Account called for %+v.", cntxtDevicePath(r));
  httpx::Page200HandlerFuncWithBody(w, r, std::nullopt);
}

// The checks stop at the first failure, so a client learns of one fault at a time. accts serves
// only for the password rules here. An existing user ID is not looked for; the enclosure reports
// it.
void Post(component::base::Call& c, const account::Accounts* accts, const std::string& self) {
  auto& w = c.w;
  auto& r = c.r;
  const std::string devicePath = cntxtDevicePath(r);
  std::string body;
  if (httpx::GetBodyFromRequest(w, r, body)) {
    logx::Error.Printf("Body was nil, or error getting body, on POST for %+v", devicePath);
    return;
  }
  account::Account in;
  if (json::Unmarshal(body, in))
    return c.Refuse(400,
                  fmt::Sprintf("Error calling Unmarshal (invalid JSON) on body for Account:%s for %+v", Shown(body),
                               devicePath));
  if (!in.Role || !in.Role->ID) return c.Refuse(400, "Missing Role ID");
  const account::RoleN role = *in.Role->ID;
  // RoleLastN is an exclusive bound. The test also keeps numbers outside the range away from the
  // map lookup in RoleName.
  if (role < account::RoleAdminN || role >= account::RoleLastN) return c.Refuse(400, "Invalid Role ID");
  if (!in.UserID) return c.Refuse(400, "Missing user ID entry.");
  const std::string& userID = *in.UserID;
  if (userID.size() > kMaxUserID) return c.Refuse(400, "Invalid user ID length; greater than 64 characters.");
  // An ID that MakeID would alter is refused, not quietly converted, as the account would
  // otherwise get a name the client did not ask for. The space in "new user" is enough.
  if (httpx::MakeID(userID) != userID)
    return c.Refuse(400, "Invalid user ID requested; included invalid characters not in [a-zA-Z0-9_-]");
  if (!PasswordPasses(c, accts, in)) return;

  logx::Info.Printf("Creating user, UserID:%+v, Role.ID:%+v, by logged in UserID:%v for %+v", userID, role, c.user,
                    self);
  // An ordered object keeps the members as written here; the plain json type would sort them by
  // name.
  nlohmann::ordered_json create;
  create["UserName"] = userID;
  create["Password"] = *in.BasicAuthentication->UserPassword;
  create["RoleId"] = RoleName(role);
  auto [err, reply] = redfishclient::SetRedfishAccountCreate(Svc().settings->redfishCredentials(), w, r, json::Dump(create));
  if (err) {
    if (w.WroteHeader()) return;  // a fault in the reply, answered 500
    logx::Error.Printf("Error calling create account, error: %s", err.Message());
    // A duplicate is recognised only by these words in the error text, so rewording that message
    // would turn the 409 into a 400.
    return c.Refuse(err.Message().find("already exists") != std::string::npos ? 409 : 400, err.Message());
  }
  // The enclosure names the new account /redfish/v1/AccountService/Accounts/<id>;
  // the ID goes into the Location only in its plain form.
  std::string locationID;
  std::string_view rest = reply.location;
  int slashes = 0;
  // Each round drops the text up to and including the next slash.
  // "/redfish/v1/AccountService/Accounts/7" is left as "7" after five; "/Accounts/7" runs out
  // after two, and no ID is taken.
  for (size_t at; slashes < 5 && (at = rest.find('/')) != std::string_view::npos; ++slashes) rest.remove_prefix(at + 1);
  if (slashes == 5) {
    const std::string id = httpx::MakeID(rest.substr(0, rest.find('/')));
    if (!id.empty()) {
      locationID = id + "/?IPAddress=" + c.facts.address;
    }
  }
  logx::Info.Printf("Create Account called for %+v.", devicePath);
  // With locationID empty the Location falls back to the request's path. The answer is still 201,
  // because the enclosure has made the account.
  w.Header().Set("Location", httpx::JoinURLAndURI(httpx::ProtocolHostPort(r), {r.path, locationID}));
  httpx::Page201HandlerFuncWithBody(w, r, std::nullopt);
}

void Delete(component::base::Call& c, const account::Accounts* accts, const std::string& userID,
            const std::string& jsonOut, const std::vector<std::string>& allowed) {
  auto& w = c.w;
  auto& r = c.r;
  if (component::base::Conditional(w, r, allowed, jsonOut)) return;
  const account::Account* member = Member(accts, userID);
  if (!member || member->RemoteID.value_or("").empty())
    return c.Refuse(404, fmt::Sprintf("No account for ID: %s", userID));
  if (Error err = redfishclient::SetRedfishAccountDelete(Svc().settings->redfishCredentials(), w, r, *member->RemoteID)) {
    if (w.WroteHeader()) return;  // a fault in the reply, answered 500
    // A failed delete is answered with 500, where the create and the password change use 400.
    return c.Refuse(500,
                  fmt::Sprintf("Error deleting account for %+v, error:%+v", cntxtDevicePath(r), err.Message()));
  }
  httpx::Page204HandlerFunc(w, r);
}

}  // namespace

// An empty userID addresses the collection. The current document is built before the method is
// looked at, since reads return it and PUT and DELETE need it for their preconditions. A null
// accts is logged and leaves that document empty.
void AccountsRoute(component::base::Call& c, const account::Accounts* accts, const std::string& userID,
                   const std::string& self) {
  auto& w = c.w;
  auto& r = c.r;
  std::string jsonOut;
  if (!accts) {
    logx::Error.Printf("Accounts is nil for user : %s", userID);
  } else {
    jsonOut = account::ToJSON(r, *accts, userID).first;
  }
  const std::vector<std::string> allowed = userID.empty()
                                               ? account::CollectionHTTPInformationSchemaRemoteDevices()->AllowedMethods()
                                               : account::InstanceHTTPInformationSchema()->AllowedMethods();
  httpx::AddHeaders(w, r, allowed);
  // These two get headers only and are answered before the look at Members, so they do not depend
  // on the account being found.
  if (r.method == "HEAD" || (r.method == "OPTIONS" && r.header.Get("Documentation").empty()))
    return httpx::Page200HandlerFuncWithBody(w, r, std::nullopt);
  // When the path names an account, the enclosure read keeps only that one, so an empty list means
  // the ID is unknown.
  if (!userID.empty() && accts && accts->Members.empty())
    return c.Refuse(404, fmt::Sprintf("No account for ID: %s", userID));
  if (r.method == "GET" || r.method == "OPTIONS") {
    if (component::base::Conditional(w, r, allowed, jsonOut)) return;
    return httpx::Page200HandlerFuncWithBody(w, r, jsonOut);
  }
  if (r.method == "POST") return Post(c, accts, self);
  // The collection is neither deleted nor given a password; a PUT on it is
  // answered for what it tried to change.
  if (r.method == "PUT") return Put(c, accts, userID, jsonOut, allowed);
  if (r.method == "DELETE" && !userID.empty()) return Delete(c, accts, userID, jsonOut, allowed);
  // A DELETE on the collection falls through to this 405, as do methods not named above.
  httpx::Page405HandlerFuncWithMessage(w, r, "", "", allowed);
}

}  // namespace veltrane::redfish
