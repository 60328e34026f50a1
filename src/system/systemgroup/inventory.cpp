// The Ansible inventory of a group: Redfish members under "redfish", other
// instances of the service under "dralt", each with the addresses the
// playbooks talk to and the account they use.
//
// The file is a YAML inventory whose every text carries the `!unsafe` tag:
// host names and addresses come from peers and passwords from the asset
// store, and none of them may ever be evaluated as a template.
#include <chrono>

#include "global/settings.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/collect.h"
#include "libs/netx/httpx/requestlog.h"
#include "libs/orchestration/values.h"
#include "platform/error/error.h"
#include "platform/file/file.h"
#include "platform/fmt/fmt.h"
#include "platform/httpclient/httpclient.h"
#include "platform/json/budget.h"
#include "system/systemgroup/credentials.h"
#include "system/systemgroup/group.h"
#include "system/systemgroup/inventory.h"
#include "system/systemgroup/url.h"

namespace veltrane::system::systemgroup {

namespace {

constexpr auto kMemberTimeout = std::chrono::seconds(10);
constexpr int64_t kProxyCapability = 47104;

// The documents read from members (keys matched without regard to case).
struct SelfLink {
  std::optional<std::string> Self;
  static constexpr auto JSONFields() { return json::Describe(JSON_FIELD(SelfLink, Self)); }
};
struct DRALTStorageDevice {
  std::optional<SelfLink> Controllers;
  static constexpr auto JSONFields() { return json::Describe(JSON_FIELD(DRALTStorageDevice, Controllers)); }
};
struct DRALTControllers {
  std::vector<DRALTController> Members;
  static constexpr auto JSONFields() { return json::Describe(JSON_FIELD(DRALTControllers, Members)); }
};
struct Capability {
  std::optional<int64_t> ID;
  static constexpr auto JSONFields() { return json::Describe(JSON_FIELD(Capability, ID)); }
};
struct CapabilityList {
  std::vector<Capability> Members;
  static constexpr auto JSONFields() { return json::Describe(JSON_FIELD(CapabilityList, Members)); }
};
struct DeviceMember {
  std::optional<CapabilityList> Capabilities;
  static constexpr auto JSONFields() { return json::Describe(json::Field("Capabilities", &DeviceMember::Capabilities)); }
};
struct DRALTDevices {
  std::optional<std::string> Self;
  std::vector<DeviceMember> Members;
  static constexpr auto JSONFields() {
    return json::Describe(JSON_FIELD(DRALTDevices, Self), JSON_FIELD(DRALTDevices, Members));
  }
};
struct DRALTQueryResponse {
  std::optional<DRALTDevices> Devices;
  static constexpr auto JSONFields() { return json::Describe(JSON_FIELD(DRALTQueryResponse, Devices)); }
};

// The member's document at `url` read into `doc` within the member time
// limit, its answer read and parsed within the budget of the discovery
// reads (waiting for room there within the same limit): the transport
// error, or the budget's. A member's redirect is its answer: it is never
// followed, so that no member can send the service elsewhere. An answer
// with a status outside 2xx is no document whatever its body, and a body
// that does not decode is none either: `doc` stays as it was.
template <class T>
Error GetDocument(const std::string& url, const std::string& authorization, T& doc) {
  httpclient::Request req{.method = "GET", .url = url};
  if (!authorization.empty()) req.header.Set("Authorization", authorization);
  json::Hold hold(netx::httpx::DiscoveryBudget());
  httpclient::Result res = netx::httpx::ReadHeld(req, {.timeout = kMemberTimeout}, hold, true, {},
                                                 std::chrono::steady_clock::now() + kMemberTimeout,
                                                 netx::httpx::kServiceAnswerBytes);
  if (res.err) return res.err;
  if (!res.response || res.response->statusCode < 200 || res.response->statusCode > 299) {
    logx::Debug.Printf("The member at %s answered %s: no document", url,
                       res.response ? netx::httpx::LoggedEcho(res.response->status) : std::string("nothing"));
    return {};
  }
  bool spent = false;
  const nlohmann::json tree = json::ParseHeld<nlohmann::json>(res.body, hold, spent);
  std::string().swap(res.body);
  if (spent) return Error("the member's answer is past the budget of the answers being read");
  (void)json::FromValue(tree, doc);
  return {};
}

// Whether a GET of `url` answers at all, whatever its status, within the
// member time limit; its body is never read (the exchange ends once the
// header is in), nor a redirect followed.
bool Answers(const std::string& url) {
  constexpr std::string_view kUnread = "the body of a status probe is not read";
  httpclient::Options opts{.timeout = kMemberTimeout};
  opts.announced = [kUnread](std::size_t) { return Error(std::string(kUnread)); };
  opts.sink = [kUnread](std::string_view) { return Error(std::string(kUnread)); };
  httpclient::Result res = httpclient::Do({.method = "GET", .url = url}, opts);
  if (res.err && res.err.Message().find(kUnread) == std::string::npos) return false;
  return res.response != nullptr;
}

// A URL without its user information (never sent on).
std::string WithoutUserinfo(URL u) {
  u.hasUserinfo = false;
  u.userinfo.clear();
  return u.String();
}

// Letters, digits, "-" and ".": nothing the inventory reader would take
// for a host range, a port or a variable.
bool InventoryHostName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool FileSafeID(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::pair<bool, Error> isDRALTProxyDevice(const Resource& r) {
  URL u;
  if (!r.Self || !ParseURL(*r.Self, u)) return {false, fmt::Errorf("parse %q: invalid URL", r.Self.value_or(""))};
  URL q;
  q.scheme = u.scheme;
  q.hasAuthority = true;
  q.host = u.host;
  // The doorbell's own path: "/Query" answers a redirect, which is not
  // followed.
  q.path = "/Query/";
  DRALTQueryResponse doc;  // a body that does not decode holds no device
  if (Error err = GetDocument(q.String(), "", doc)) return {false, err};
  if (!doc.Devices) return {false, {}};
  for (const DeviceMember& d : doc.Devices->Members) {
    if (!d.Capabilities) continue;
    for (const Capability& c : d.Capabilities->Members)
      if (c.ID == kProxyCapability) return {true, {}};
  }
  return {false, {}};
}

std::pair<std::vector<int64_t>, Error> existingDRALTProxyDeviceSlotNumbers(const Resource& r) {
  std::vector<int64_t> slots;
  URL u;
  if (!r.Self || !ParseURL(*r.Self, u)) return {slots, fmt::Errorf("parse %q: invalid URL", r.Self.value_or(""))};
  for (int64_t slot : {1, 2}) {
    URL s = u;
    s.hasQuery = true;
    s.rawQuery = EncodeQuery(u.rawQuery, "slotnumber", std::to_string(slot));
    s.hasFragment = false;
    s.fragment.clear();
    const std::string url = WithoutUserinfo(s);
    if (s.scheme != "http" && s.scheme != "https")
      return {slots, fmt::Errorf("unsupported protocol scheme %q", s.scheme)};
    if (!Answers(url)) {
      logx::Debug.Printf("Slot not valid: %s", url);
      continue;
    }
    logx::Debug.Printf("Found valid slot %s", url);
    slots.push_back(slot);
  }
  logx::Debug.Printf("List of existing DRALT Proxy Device Slot Numbers: %v", slots);
  return {slots, {}};
}

std::pair<std::string, Error> getDraltStorageDevice(const std::string& self, const MemberCredentials& creds) {
  URL u;
  if (!ParseURL(self, u)) return {{}, fmt::Errorf("parse %q: invalid URL", self)};
  const std::string url = WithoutUserinfo(u);
  DRALTStorageDevice doc;
  if (Error err = GetDocument(url, creds.PeerAuthorization(url), doc)) return {{}, err};
  if (!doc.Controllers || !doc.Controllers->Self) return {{}, {}};
  return {*doc.Controllers->Self, {}};
}

std::pair<std::vector<DRALTController>, Error> getDraltControllers(const std::string& link,
                                                                   const MemberCredentials& creds) {
  URL u;
  if (!ParseURL(link, u)) return {{}, fmt::Errorf("parse %q: invalid URL", link)};
  const std::string url = WithoutUserinfo(u);
  DRALTControllers doc;
  if (Error err = GetDocument(url, creds.PeerAuthorization(url), doc)) return {{}, err};
  return {std::move(doc.Members), {}};
}

std::pair<std::vector<std::string>, Error> getDRALTIOMAddresses(const Resource& r, const MemberCredentials& creds) {
  const std::string self = r.Self.value_or("");
  auto [link, err] = getDraltStorageDevice(self, creds);
  if (err) return {{}, err};
  std::vector<std::string> names;
  if (link.empty()) return {names, {}};
  // The peer credential goes only back to the member's own origin: a link
  // elsewhere, or one that does not parse, is not followed.
  URL member, target;
  ParseURL(self, member);
  if (!ParseURL(link, target)) {
    logx::Error.Printf("Controllers link of %s does not parse: %s", self, netx::httpx::LoggedEcho(link));
    return {names, {}};
  }
  if (!target.hasAuthority && target.scheme.empty() && target.path.starts_with("/")) {
    target.scheme = member.scheme;
    target.hasAuthority = true;
    target.host = member.host;
  }
  if (target.Origin() != member.Origin()) {
    logx::Error.Printf("Controllers link of %s is not on the device's own address, not followed: %s", self,
                       netx::httpx::LoggedEcho(link));
    return {names, {}};
  }
  auto [controllers, cerr] = getDraltControllers(target.String(), creds);
  if (cerr) return {names, {}};
  for (const DRALTController& c : controllers) names.push_back(c.HostName.value_or(""));
  return {names, {}};
}

std::pair<std::string, Error> generateIOMInventoryEntryWithNewHostname(const Resource& r,
                                                                       const std::string& newHostname) {
  if (!r.Self) return {{}, Error("r.Self is nil")};
  URL u;
  if (!ParseURL(*r.Self, u)) return {{}, fmt::Errorf("parse %q: invalid URL", *r.Self)};
  const std::string hostname = r.Hostname.value_or("");
  const std::size_t dot = hostname.find('.');
  u.host = dot == std::string::npos ? newHostname : newHostname + hostname.substr(dot);
  u.hasAuthority = true;
  u.hasUserinfo = false;
  u.userinfo.clear();
  std::string s = u.String();
  if (const std::size_t sep = s.find("://"); sep != std::string::npos && !u.scheme.empty()) s = s.substr(sep + 3);
  return {s, {}};
}

bool composeAnsibleInventory(const Group& g, std::string& text) {
  using Json = nlohmann::ordered_json;
  const MemberCredentials creds = CurrentCredentials();
  Json dralt = Json::object(), redfish = Json::object();
  for (const Resource& r : g.Resources) {
    const std::string hostname = r.Hostname.value_or("");
    if (!InventoryHostName(hostname)) {
      logx::Error.Printf("Host name %q of member %s is not fit for the inventory; member left out", hostname,
                         r.Self.value_or(""));
      continue;
    }
    const auto [user, password] = creds.InventoryAccount(r.IPAddress.value_or(""));
    const std::string host = "Resource:" + hostname;
    Json vars = Json::object();
    if (r.IsRedfishResource()) {
      vars["ioms"] = Json::array({hostname});
      vars["username"] = user;
      vars["password"] = password;
      redfish[host] = std::move(vars);
      continue;
    }
    auto [proxy, perr] = isDRALTProxyDevice(r);
    if (perr) {
      logx::Error.Printf("Error determining if this is an DRALT Proxy Device: %s", perr.Message());
      continue;
    }
    if (proxy) {
      auto [slots, serr] = existingDRALTProxyDeviceSlotNumbers(r);
      if (serr) logx::Error.Printf("Unable to get existing DRALT Proxy Device Slot Numbers: %s", serr.Message());
      URL u;
      std::string address;
      if (ParseURL(r.Self.value_or(""), u)) address = u.host + u.path;
      Json ioms = Json::array(), numbers = Json::array();
      for (int64_t s : slots) {
        ioms.push_back(address);
        numbers.push_back(std::to_string(s));
      }
      vars["ioms"] = std::move(ioms);
      vars["slot_numbers"] = std::move(numbers);
      vars["username"] = user;
      vars["password"] = password;
      dralt[host] = std::move(vars);
      continue;
    }
    auto [names, ierr] = getDRALTIOMAddresses(r, creds);
    if (ierr) {
      logx::Error.Printf("Error getting DRALT IOM Addresses: %s", ierr.Message());
      continue;
    }
    // The I/O modules' names come from the member: held to the same rule
    // as the member's own host name.
    bool fit = true;
    for (const std::string& name : names) fit = fit && InventoryHostName(name);
    if (!fit) {
      logx::Error.Printf("An I/O module host name of member %s is not fit for the inventory; member left out",
                         r.Self.value_or(""));
      continue;
    }
    Json ioms = Json::array();
    for (const std::string& name : names) {
      URL u;
      if (!r.Self || !ParseURL(*r.Self, u)) {
        logx::Error.Printf("Cannot parse URL %s", r.Self.value_or(""));
        return false;
      }
      auto [address, gerr] = generateIOMInventoryEntryWithNewHostname(r, name);
      if (gerr) {
        logx::Error.Printf("Unable to generate URL.  r.Self: '%s' r.Hostname: '%s' newHostname: '%s'",
                           r.Self.value_or(""), hostname, name);
        return false;
      }
      ioms.push_back(std::move(address));
    }
    vars["ioms"] = std::move(ioms);
    vars["username"] = user;
    vars["password"] = password;
    dralt[host] = std::move(vars);
  }
  const Json local = {{"ansible_connection", "local"}};
  Json children = Json::object();
  children["dralt"] = {{"hosts", std::move(dralt)}, {"vars", local}};
  children["redfish"] = {{"hosts", std::move(redfish)}, {"vars", local}};
  text = orchestration::UnsafeYAML(Json{{"all", {{"children", std::move(children)}}}});
  return true;
}

bool writeAnsibleInventory(const std::string& groupID, const std::string& text) {
  if (!FileSafeID(groupID)) {
    logx::Info.Printf("buildAnsibleInventoryFile: error writing file: %+v",
                      fmt::Sprintf("group ID %q is not fit for a file name", groupID));
    return false;
  }
  if (Error err = file::WriteAtomic(global::GetInventoryFilePathForGroupOperation(groupID), text, 0600)) {
    logx::Info.Printf("buildAnsibleInventoryFile: error writing file: %+v", err.Message());
    return false;
  }
  return true;
}

bool buildAnsibleInventoryFile(const Group& g) {
  std::string text;
  if (!composeAnsibleInventory(g, text)) return false;
  return writeAnsibleInventory(g.ID.value_or(""), text);
}

}  // namespace veltrane::system::systemgroup
