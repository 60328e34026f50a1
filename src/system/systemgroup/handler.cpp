/*
 * Answers HTTP requests for the groups collection, for one group and for the operations on a
 * group. GroupsHandler splits the path: collection and group requests go to base::Serve with the
 * functions of groupsResource, while OPTIONS and the operation sub-routes are answered directly.
 * For a change, groupsDocument locks the groups mutex before it reads the file and keeps lock and
 * collection together in a Work, which the method functions then edit and save. Operations take no
 * lock here; they find the group, compose its Ansible inventory and pass both to DoAction.
 */
#include "system/systemgroup/handler.h"

#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

#include "component/base/call.h"
#include "component/base/resource.h"
#include "global/deployment.h"
#include "global/devicetype.h"
#include "global/context.h"
#include "global/settings.h"
#include "global/uri.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/requestlog.h"
#include "libs/netx/httpx/transfer.h"
#include "libs/netx/httpx/uri.h"
#include "libs/netx/httpx/writer.h"
#include "libs/orchestration/values.h"
#include "platform/file/file.h"
#include "platform/fmt/fmt.h"
#include "platform/json/dump.h"
#include "platform/json/parse.h"
#include "system/systemgroup/url.h"

namespace veltrane::system::systemgroup {

namespace base = component::base;
namespace httpx = netx::httpx;

namespace {

// Logged when a change comes without a readable body (400 answered).
constexpr std::string_view kBodyLog = "Body was nil, or error getting body, on PUT/POST";

// Both limits are compared with std::string::size, so they count bytes, and a non-ASCII letter
// uses more than one. The refusal texts in change repeat the numbers and must be altered along
// with them.
constexpr std::size_t kNameMax = 64;
constexpr std::size_t kDescriptionMax = 256;
constexpr std::string_view kNoAnsible =
    "The Ansible Orchestration Control Node is not installed or not on the path.  Unexpected behavior, including app "
    "crashes, may result.";

// GroupsHandler asks this first, so on any other device type every groups request ends in 404
// before its path is looked at.
bool Served() { return global::DeviceType == global::DeviceTIRNN; }


// A Host header that is a host or host:port and nothing else: the owner of
// a group job is built from it.
bool PlainHost(std::string_view host) {
  // Cuts the text into name and port and checks each against its own set of characters.
  // "[::1]:8443" gives the name part "::1" and the port "8443". An IPv6 address without brackets
  // fails: "fe80::1" is cut at its first colon, which leaves ":1" as a port that is not all
  // digits.
  if (host.empty()) return false;
  std::string_view name = host, port;
  if (host[0] == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    for (char c : host.substr(1, close - 1))
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.'))
        return false;
    std::string_view rest = host.substr(close + 1);
    // After the closing bracket only a colon with a port may follow, so "[::1]x" and "[::1]:" are
    // both refused.
    if (!rest.empty() && rest[0] != ':') return false;
    port = rest.empty() ? rest : rest.substr(1);
    if (!rest.empty() && port.empty()) return false;
  } else {
    const std::size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      name = host.substr(0, colon);
      port = host.substr(colon + 1);
      if (port.empty()) return false;
    }
    if (name.empty()) return false;
    for (char c : name)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
        return false;
  }
  // An empty port gets this far only when the header had no colon after the name; "host:" was
  // refused above.
  if (port.size() > 5) return false;
  for (char c : port)
    if (c < '0' || c > '9') return false;
  return true;
}

// The answer of a change is held until the wall-clock second has moved on,
// so consecutive changes of one client carry different time stamps.
void HoldUntilNextSecond(http::ResponseWriter& w) {
  // The delay ends one millisecond into the next second. At 400 ms into the current second it is
  // 1000 - 400 + 1 = 601 ms; exactly on a second it is 1001 ms.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto into = std::chrono::duration_cast<std::chrono::milliseconds>(now) % std::chrono::seconds(1);
  w.DelaySend(std::chrono::milliseconds(1000) - into + std::chrono::milliseconds(1));
}

// The example documents an OPTIONS without credentials gets.
GroupsPtr ExampleCollection() {
  // Built without reading the groups file, so a caller with no user name sees no stored group. The
  // single empty Resource gives the example group a member entry.
  auto g = std::make_shared<Groups>();
  g->Bases = std::make_shared<base::Bases>();
  g->Bases->HTTPInformationSchema = collectionHTTPInformationSchema();
  auto m = std::make_shared<Group>();
  m->HTTPInformationSchema = instanceHTTPInformationSchema();
  m->Resources = {Resource{}};
  g->Members.push_back(m);
  return g;
}

// ---- collection and group through the dispatcher ----

struct Work {
  // Members are destroyed in reverse order, so the collection is released before the mutex is
  // unlocked.
  std::unique_lock<std::mutex> lock;
  GroupsPtr groups;
};

// These are the methods that lock the mutex and are refused on an unreadable file. A new method
// that saves groups must be added here, or it would write without the lock.
bool IsChange(std::string_view m) { return m == "POST" || m == "PUT" || m == "DELETE"; }

base::Target groupsTarget(http::Request& r) {
  component::base::Route uc = component::base::RouteOf(r, kRelativeURI);
  // Taken before uc.reqID is moved into the target below; the schema and the kind both depend on
  // it.
  const bool one = !uc.reqID.empty();
  return {.methods = one ? instanceHTTPInformationSchema() : collectionHTTPInformationSchema(),
          .collection = "Groups",
          .instance = "Group",
          .kind = one ? "instance" : "collection",
          .id = std::move(uc.reqID)};
}

schema::Document groupsDocument(base::Call& c) {
  const bool one = !c.id.empty();
  auto work = std::make_shared<Work>();
  // A change holds the groups lock from this read to the end of its write.
  if (IsChange(c.r.method)) work->lock = std::unique_lock(groupsMutex());
  // The lock has to come before this read. Otherwise two changes could start from the same file
  // content, and the later write would drop the earlier change.
  work->groups = NewGroups(c.r);
  Groups& groups = *work->groups;
  // An unreadable file gives an empty collection, and writing that back would wipe the stored
  // groups. Reads are let through: the collection then shows as empty, and a single group gives
  // 404.
  if (IsChange(c.r.method) && groups.unreadable) {
    c.Refuse(503, "Error reading the groups file groups.json (the log says why), nothing was changed.");
    return {};
  }
  if (one && groups.Members.empty()) {
    c.Refuse(404, fmt::Sprintf("Group ID doesn't exist: %s", c.id));
    return {};
  }
  // Hands the lock and the collection to the call, from which deleteGroup and change fetch them
  // again. The document returned below is made of copies, so work done on it does not reach the
  // records that are saved.
  c.Keep(work);
  // What a client sees: Self and the members, sorted; the group alone.
  if (one && groups.Members.size() == 1) return std::make_shared<Group>(*groups.Members.front());
  // Only Bases and the listed members are taken over. The maps stay behind, so hidden groups do
  // not appear in the answer.
  auto shown = std::make_shared<Groups>();
  shown->Bases = groups.Bases;
  for (const auto& m : groups.Members) shown->Members.push_back(std::make_shared<Group>(*m));
  shown->Sort();
  return shown;
}

// GET: written directly, without an audit record.
void getGroups(base::Call& c) {
  const std::string body = c.doc.Data();
  // A true result means the request has been answered already, so neither status nor body may
  // follow.
  if (base::Conditional(c, body)) return;
  c.w.WriteHeader(200);
  c.w.Write(body);
}

void deleteGroup(base::Call& c) {
  Groups& work = *c.Kept<Work>().groups;
  GroupPtr g = work.Find(c.id);
  if (!g) return c.Refuse(404, "No group found.");
  logx::Info.Printf("Deleting group, ID:%+v", c.id);
  // Erasing from Named is enough, because save writes the maps and never Members. The test is on
  // the record's own ID, not on the map key, and erase returns the next position, which keeps the
  // loop valid.
  for (auto it = work.Named.begin(); it != work.Named.end();) {
    if (it->second && it->second->ID == c.id)
      it = work.Named.erase(it);
    else
      ++it;
  }
  // A failed save needs no undo: the erased entry is missing only from this request's collection,
  // and the next request reads the file again.
  if (Error err = save(work)) {
    if (file::OverBound(err)) return c.Refuse(507, err.Message());
    return c.Refuse(500, fmt::Sprintf("Error saving groups file, error:%+v", err.Message()));
  }
  httpx::Page204HandlerFunc(c.w, c.r);
}

// The group record of a create or modify body: a member's keys are noted
// so that credentials can be told apart from absent ones.
struct GroupIn {
  // Each field is optional so that an absent key differs from an empty value: a PUT with
  // "Description": "" clears the text, while one without the key leaves it alone.
  std::optional<std::string> ID;
  std::optional<std::string> Name;
  std::optional<std::string> Description;
  std::optional<std::vector<Resource>> Resources;
  static constexpr auto JSONFields() {
    using R = GroupIn;
    return json::Describe(JSON_FIELD(R, ID), JSON_FIELD(R, Name), JSON_FIELD(R, Description), JSON_FIELD(R, Resources));
  }
};

// A change whose client left while its members were refreshed: nothing is
// stored.
void ClientLeft(base::Call& c) {
  logx::Info.Print("Group change stopped: the client left; nothing was stored");
  httpx::Page503HandlerFuncWithMessage(c.w, c.r, "The client left; the group was not changed.");
}

// Serves POST and PUT. The body is checked in full before the members are refreshed, because the
// refresh probes devices and may take long. The edits are made on the collection read under the
// lock and reach the file only through the save near the end, so an earlier return leaves the file
// as it was.
void change(base::Call& c) {
  std::string body;
  if (!c.Body(body, kBodyLog)) return;
  const bool post = c.r.method == "POST";
  GroupIn in;
  if (Error err = json::Unmarshal(body, in)) {
    logx::Error.Printf("Error calling Unmarshal (invalid JSON) on body for Group, error:%v", err);
    return c.Refuse(400, fmt::Sprintf("Error calling Unmarshal (invalid JSON) on body for Group:%s",
                                      httpx::MaskedBodyEcho(body)));
  }
  // Past the member limit nothing is looked up or probed.
  if (const size_t limit = global::GroupMemberLimit(); in.Resources && in.Resources->size() > limit)
    return c.Refuse(400,
                  fmt::Sprintf("Invalid parameter: a group holds at most %d entries in the Resources Object; %d given.",
                               static_cast<int64_t>(limit), static_cast<int64_t>(in.Resources->size())));
  // An ID in the body is never taken over: the record then names no group.
  std::optional<std::string> id;
  if (!in.ID && !c.id.empty()) id = c.id;
  // A create needs a name and at least one member, each with Self and without credentials. The
  // test is for the presence of UserID and Password, so even an empty "UserID" is refused.
  if (post) {
    if (!in.Resources)
      return c.Refuse(400, fmt::Sprintf("Missing required parameter: 'Resources': %s", httpx::MaskedBodyEcho(body)));
    if (in.Resources->empty())
      return c.Refuse(400,
                    fmt::Sprintf("Missing required parameter: Requires at least one 'Self' entry in the Resources "
                                 "Object: %s",
                                 httpx::MaskedBodyEcho(body)));
    for (const Resource& m : *in.Resources)
      if (!m.Self || m.UserID || m.Password)
        return c.Refuse(400, fmt::Sprintf("Invalid parameter: Requires only 'Self' entries in the Resources Object: %s",
                                          httpx::MaskedBodyEcho(body)));
    if (!in.Name)
      return c.Refuse(400, fmt::Sprintf("Missing required parameter: 'Name': %s", httpx::MaskedBodyEcho(body)));
    // Gives the NewGroup call below a value to dereference; the description is the one field a
    // create may omit.
    if (!in.Description) in.Description = "";
  }
  // A member's credentials travel only as UserID and Password (PUT): never
  // in its URL, which is stored and shown to every reader. The body is not
  // echoed, as it holds them.
  if (in.Resources)
    for (const Resource& m : *in.Resources)
      if (URL u; m.Self && ParseURL(*m.Self, u) && u.hasUserinfo)
        return c.Refuse(400,
                      "Invalid parameter: a 'Self' in the Resources Object must not hold credentials; give them as "
                      "'UserID' and 'Password'.");
  if (in.Name && in.Name->size() > kNameMax)
    return c.Refuse(400, "Invalid Name length; greater than 64 characters.");
  if (in.Description && in.Description->size() > kDescriptionMax)
    return c.Refuse(400, "Invalid Group Description length; greater than 256 characters.");

  Groups& work = *c.Kept<Work>().groups;
  const std::function<bool()> clientGone = [&r = c.r] { return r.ClientGone(); };
  GroupPtr g;
  if (post) {
    // Named holds the hidden groups too, so a name used by one of them is also a conflict. The
    // search runs before NewGroup, so a duplicate name costs no probing of devices.
    for (const auto& [k, other] : work.Named) {
      if (other && other->Name == *in.Name) {
        const std::string msg = fmt::Sprintf("Group Name '%+v' already exists.", *in.Name);
        logx::Error.Print(msg);
        return httpx::Page409HandlerFuncWithMessage(c.w, c.r, msg);
      }
    }
    auto [made, err] = NewGroup(*in.Name, *in.Description, std::move(*in.Resources), clientGone);
    // Asked before the error is looked at: a refresh that was stopped early reports no error, yet
    // its member list is incomplete and must not be saved.
    if (c.r.ClientGone()) return ClientLeft(c);
    if (err || !made) return c.Refuse(500, fmt::Sprintf("Error creating group: %s", err.Message()));
    g = made;
    const std::string now = global::GetTimestamp();
    g->CreateDate = now;
    g->LastModified = now;
    // Named is the map that save writes; a group added only to Members would be lost.
    work.Named[*g->ID] = g;
    work.Members.push_back(g);
    c.w.Header().Set("Location", httpx::JoinURLAndURI(httpx::ProtocolHostPort(c.r), {c.r.path, *g->ID}));
  } else {
    g = work.Find(id);
    if (!g) return c.Refuse(404, "No group found.");
    // Set for every PUT that finds its group, even when the body changes none of the fields.
    g->LastModified = global::GetTimestamp();
  }
  if (in.Name) g->Name = in.Name;
  if (in.Description) g->Description = in.Description;
  // An empty list leaves the present members as they are. The list is taken whole or not at all:
  // if one of three entries lacks Self, none is used, while a new name or description still
  // applies.
  if (!post && in.Resources && !in.Resources->empty()) {
    bool complete = true;
    for (const Resource& m : *in.Resources) complete = complete && m.Self.has_value();
    if (complete) {
      std::vector<Resource> members = std::move(*in.Resources);
      // The new list is refreshed on its own and put into the group only after the client check.
      // The table is passed along because accepted credentials also mark members of other groups
      // that have the same device ID as "OK".
      g->MixedResourceTypes = updateResourcesListAttributes(members, true, &work.Named, clientGone);
      if (c.r.ClientGone()) return ClientLeft(c);
      g->Resources = std::move(members);
    }
  }
  if (Error err = save(work)) return c.Refuse(file::OverBound(err) ? 507 : 500, err.Message());
  // The answer is a separate copy, so clearing Self and the documentation pass leave the group
  // itself unchanged.
  Group answer = *g;
  if (post) answer.Self.reset();  // its link is first made when it is read
  schema::DataOrSchema(json::RecordView(answer), true);
  const std::string out = json::Marshal(answer);
  if (post)
    httpx::Page201HandlerFuncWithBody(c.w, c.r, out);
  else
    httpx::Page200HandlerFuncWithBody(c.w, c.r, out);
  // Only a successful create or modify is held back; every refusal above has already returned.
  HoldUntilNextSecond(c.w);
}

// The table is built once and shared by all requests. The entries with Admin access are the same
// methods that IsChange names, and the two must stay in step. One function serves POST and PUT and
// tells them apart by the method.
const base::Resource& groupsResource() {
  static const base::Resource res{
      .name = "Groups",
      .target = groupsTarget,
      .document = groupsDocument,
      .methods = {{"GET", base::Access::Read, getGroups},
                  // The headers alone: the file is not read.
                  {"HEAD", base::Access::Read,
                   [](base::Call& c) { httpx::Page200HandlerFuncWithBody(c.w, c.r, std::nullopt); }},
                  {"POST", base::Access::Admin, change, kBodyLog},
                  {"PUT", base::Access::Admin, change, kBodyLog},
                  {"DELETE", base::Access::Admin, deleteGroup}}};
  return res;
}

// OPTIONS of the collection or a group, answered here so that it writes no
// audit record.
void options(base::Call& c, const std::string& id) {
  http::ResponseWriter& w = c.w;
  http::Request& r = c.r;
  const auto methods = id.empty() ? collectionHTTPInformationSchema() : instanceHTTPInformationSchema();
  // The allowed methods are added first, so a plain OPTIONS learns them too. Without a
  // Documentation header the answer ends there, and the groups file is not read.
  httpx::AddHeaders(w, r, methods->AllowedMethods());
  if (r.header.Get("Documentation").empty()) {
    w.WriteHeader(200);
    return;
  }
  GroupsPtr groups;
  // Only a named user gets 404 for an unknown ID. Without a user name the example group is shown
  // whatever the ID is.
  if (c.user.empty()) {
    groups = ExampleCollection();
  } else {
    groups = NewGroups(r);
    if (!id.empty() && groups->Members.empty()) return c.Refuse(404, fmt::Sprintf("Group ID doesn't exist: %s", id));
  }
  auto [body, err] = groups->toJSON(r, true, id);
  if (err) logx::Error.Printf("%v", err);
  w.WriteHeader(200);
  w.Write(body);
}

// ---- the operation sub-routes ----

std::vector<std::string> OperationMethods() { return {"POST", "HEAD", "OPTIONS"}; }

// The listed group the path names, its Self built for this request.
GroupPtr ListedGroup(http::Request& r, const std::string& id) {
  // Searches Members rather than Named, so a hidden group is not found and the operation answers
  // 404. The returned pointer keeps the group alive after the collection is gone.
  GroupsPtr groups = NewGroups(r);
  for (const auto& g : groups->Members)
    if (g && g->ID == id) return g;
  return nullptr;
}

void answerAction(base::Call& c, int status, const std::string& msg) {
  // Status 0 means the answer has already gone out, so nothing may be written here. An accepted
  // operation is answered with 202 and no body.
  switch (status) {
    case 0: return;  // answered already
    case 202: return httpx::Page202HandlerFuncWithBody(c.w, c.r, std::nullopt);
    case 400:
    case 409:
    case 500:
    case 501: return c.Refuse(status, msg);
    default: return httpx::GenericHandlerFunc(c.w, c.r, status, msg);
  }
}

void operation(base::Call& c, SystemGroupOperationId op, std::string_view name, const std::string& id,
               const std::function<std::string()>& info) {
  http::ResponseWriter& w = c.w;
  http::Request& r = c.r;
  // This check and the two after it come before the method is looked at, so HEAD and OPTIONS also
  // get 503 without Ansible, 400 for a bad Host header and 404 for an unknown group.
  if (!global::Ctx().settings.ansibleControlNodeInstalled) return c.Refuse(503, std::string(kNoAnsible));
  if (!PlainHost(r.host)) return c.Refuse(400, fmt::Sprintf("Invalid Host header: %q", httpx::BodyEcho(r.host)));
  GroupPtr g = ListedGroup(r, id);
  if (!g) return c.Refuse(404, "No group found.");
  const std::vector<std::string> allowed = OperationMethods();
  httpx::AddHeaders(w, r, allowed);
  if (r.method == "HEAD") return httpx::Page200HandlerFuncWithBody(w, r, std::nullopt);
  if (r.method == "OPTIONS") {
    w.Header().Set("Allow", "POST,HEAD,OPTIONS");
    const std::string_view doc = r.header.Get("Documentation");
    std::string body;
    if (doc == "Info") {
      body = info();
    } else if (doc == "Schema") {
      // toJSON documents a group only when it has an ID and a member, hence the collection of one.
      // Any Documentation value other than "Info" or "Schema" gives an empty body with 200.
      Groups one;
      one.Members = {g};
      std::tie(body, std::ignore) = one.toJSON(r, false, id);
    }
    w.WriteHeader(200);
    w.Write(body);
    return;
  }
  if (r.method != "POST") return httpx::Page405HandlerFuncWithMessage(w, r, "", "", allowed);

  FirmwareParams fw;
  if (op == kOperationFirmwareUpdate) {
    std::string body;
    if (httpx::GetBodyFromRequest(w, r, body)) {
      logx::Error.Print("Body was nil, or error getting body, on POST");
      return;
    }
    nlohmann::json j = veltrane::json::ParseOrDiscarded(body);
    // An array or a bare number is valid JSON but has no keys, so it is refused in the same way as
    // a broken body.
    if (j.is_discarded() || !j.is_object())
      return c.Refuse(400, fmt::Sprintf("Error calling Unmarshal (invalid JSON) on body for Group:%s",
                                        httpx::MaskedBodyEcho(body)));
    auto file = j.find("FirmwareFile");
    if (file == j.end() || file->is_null())
      return c.Refuse(400, fmt::Sprintf("Invalid Parameter (Key), should be '%s': %s", "FirmwareFile",
                                        httpx::MaskedBodyEcho(body)));
    fw.location = json::Text(*file);
    auto user = j.find("FirmwareFileUsername");
    auto password = j.find("FirmwareFilePassword");
    // User name and password count only as a pair; with just one of them present, both stay unset.
    if (user != j.end() && password != j.end()) {
      fw.user = json::Text(*user);
      fw.password = json::Text(*password);
    }
    // The location and its credentials reach the firmware playbook as data:
    // template markup in them is refused rather than handed on.
    const std::pair<const char*, std::string_view> values[] = {{"FirmwareFile", fw.location},
                                                               {"FirmwareFileUsername", fw.user.value_or("")},
                                                               {"FirmwareFilePassword", fw.password.value_or("")}};
    for (const auto& [key, value] : values)
      if (orchestration::HasTemplateMarkup(value))
        return c.Refuse(400,
                      std::string("Invalid Parameter (Value), '") + key + "' must not hold '{{', '{%' or '{#'.");
    // The server's credentials come from FirmwareFileUsername and
    // FirmwareFilePassword only, so that none shows in the job's status.
    if (URL u; ParseURL(fw.location, u) && u.hasUserinfo)
      return c.Refuse(400,
                    "Invalid Parameter (Value), 'FirmwareFile' must not hold credentials; give them in "
                    "'FirmwareFileUsername' and 'FirmwareFilePassword'.");
  }
  std::string inventory;
  // Reached only by POST, since composing asks the members over HTTP. If it fails, DoAction is not
  // called.
  if (!composeAnsibleInventory(*g, inventory)) return c.Refuse(500, "Could not build the Inventory File");
  // The firmware parameters go along only for the firmware update; the other operations pass a
  // null pointer.
  auto [status, msg] = DoAction(*g, w, r, op, op == kOperationFirmwareUpdate ? &fw : nullptr, inventory);
  logx::Debug.Printf("Group %s operation %s answered %d", id, name, status);
  answerAction(c, status, msg);
}

// Changes ASCII letters only and does not depend on the locale: "IndicatorLED" becomes
// "indicatorled".
std::string LowerText(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

void GroupsHandler(base::Call& c) {
  http::ResponseWriter& w = c.w;
  http::Request& r = c.r;
  if (!Served()) return c.Refuse(404, "Groups is nil or Groups has no instances.");
  // Split here, not taken from the call: callers make theirs at other roots.
  const component::base::Route uc = component::base::RouteOf(r, kRelativeURI);
  // The redirect comes before any group is read, so the work is done only for the form of the path
  // with the slash.
  if (uc.needsRedirect) return httpx::Page301AddSlash(w, r);
  if (!component::base::RouteOf(r, "Jobs").reqID.empty())
    return c.Refuse(400, fmt::Sprintf("Invalid device ID, ID:%s", uc.reqID));
  if (uc.full || uc.nextRoute.empty()) {
    if (r.method == "OPTIONS") return options(c, uc.reqID);
    return base::Serve(groupsResource(), c);
  }
  // The sub-route matches in any letter case, and the operation gets a fixed spelling of its name
  // for its log line.
  const std::string route = LowerText(uc.nextRoute);
  if (route == "reboot") return operation(c, kOperationReboot, "Reboot", uc.reqID, Group::InfoReboot);
  if (route == "indicatorled")
    return operation(c, kOperationIndicatorLED, "IndicatorLED", uc.reqID, Group::InfoIndicatorLED);
  if (route == "powerstate")
    return operation(c, kOperationPowerState, "PowerState", uc.reqID, Group::InfoPowerState);
  if (route == "operatingsystem") {
    // Reading and replacing are not operations.
    if (r.method == "GET" || r.method == "PUT") {
      httpx::AddHeaders(w, r, OperationMethods());
      return httpx::Page405HandlerFuncWithMessage(w, r, "", "", OperationMethods());
    }
    return operation(c, kOperationFirmwareUpdate, "OperatingSystem", uc.reqID, Group::InfoOperatingSystem);
  }
  c.Refuse(404, "Groups default route, no valid ID or component found in URI.");
}

// Wraps a request from the authentication layer in a call with no service behind it, so that it
// takes the same path through GroupsHandler as other calls.
void AuthHandlerFunc(http::ResponseWriter& w, auth::AuthRequest& ar) {
  base::Call c(w, ar.Request, ar.Username, base::NoService(), kRelativeURI);
  GroupsHandler(c);
}

}  // namespace veltrane::system::systemgroup
