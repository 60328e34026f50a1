// The enclosure's own user Accounts, read from its account service: never a
// password, only a fixed stand-in for the digest.
#include "account/account.h"
#include "account/resource.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/uri.h"
#include "redfish/enclosure.h"
#include "redfish/read.h"

namespace veltrane::redfish::detail {

namespace {

// The same text goes into each account, so it tells nothing about a password and stays as it is
// when the password changes.
constexpr std::string_view kChecksumStandIn = "{HNJ}XlcosebPjuAqdtFouvhq";

// A length of the account service as a whole number, or none.
std::optional<std::string> Length(const Doc& service, std::string_view name) {
  // A missing document, a missing name, a quoted "8" or a fraction such as 8.5 all give none, so
  // the caller leaves the rule out.
  if (!service) return std::nullopt;
  auto it = service->find(name);
  if (it == service->end() || !it->is_number_integer()) return std::nullopt;
  return std::to_string(it->get<int64_t>());
}

}  // namespace

void Accounts(Read& rd) {
  if (!rd.component.empty() && rd.component != "Accounts") return;
  logx::Debug.Print("GET Accounts Info...");
  auto accts = std::make_shared<account::Accounts>();
  const std::string collection = netx::httpx::JoinURLAndURI(rd.deviceURL, {"Accounts"});
  accts->Self = collection + "?IPAddress=" + rd.address();
  rd.dv.Set("Accounts", accts);
  // Without a request for Accounts or a full read, the collection stays a bare link.
  if (rd.component != "Accounts" && !rd.full) return;

  // A rule only when both lengths are whole numbers.
  const auto min = Length(rd.docs.accountService, "MinPasswordLength");
  const auto max = Length(rd.docs.accountService, "MaxPasswordLength");
  // Lengths 8 and 64 give "8 or more characters, but not more than 64" and the pattern
  // ^[\S]{8,64}$, which also rules out whitespace.
  if (min && max)
    accts->PasswordValidations = account::NewPasswordValidations(
        {*min + " or more characters, but not more than " + *max}, {"^[\\S]{" + *min + "," + *max + "}$"});

  for (const AccountEntry& entry : rd.docs.accountEntries) {
    const std::string& user = entry.userName;
    auto a = std::make_shared<account::Account>();
    a->ID = user;
    a->Self = netx::httpx::JoinURLAndURI(collection, {user}) + "?IPAddress=" + rd.address();
    a->UserID = user;
    // Clients address the account by its user name; the enclosure's key is kept beside it for the
    // later PUT and DELETE.
    a->RemoteID = entry.id;
    const std::string& role = entry.roleID;
    // At most one of the three tests holds. A role name outside them leaves Role as the new
    // account had it.
    if (role == "Administrator") a->Role = account::NewRole(account::RoleAdminN);
    if (role == "ReadOnly") a->Role = account::NewRole(account::RoleReadOnlyN);
    if (role == "Operator") a->Role = account::NewRole(account::RoleOperatorN);
    a->BasicAuthentication = account::NewBasicAuthentication();
    a->BasicAuthentication->UserPasswordSHA1Checksum = std::string(kChecksumStandIn);
    if (rd.componentID.empty()) {
      accts->Members.push_back(a);
    } else if (rd.componentID == user) {
      // The named account becomes the only member and the search ends. If none matches, Members
      // stays empty, which AccountsRoute answers with 404.
      accts->Members = {a};
      break;
    }
  }
}

}  // namespace veltrane::redfish::detail
