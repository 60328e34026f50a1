/*
 * Lists the host's network interfaces as adapters and answers requests on them. ServeRoute picks
 * an interface filter by device type and calls NewAdapters, which reads the interfaces, drops the
 * unwanted ones, works out adapter and port IDs and pairs each record with its base. Handler then
 * describes the result to the shared resource code as a set of callbacks. The two method tables,
 * for the collection and for one adapter, depend on the device type and are used both for the
 * documents and for answering.
 */
#include "network/adapter/adapter.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "component/base/resource.h"
#include "global/devicetype.h"
#include "global/context.h"
#include "global/settings.h"
#include "global/uri.h"
#include "libs/goutil/goutil.h"
#include "libs/logx/log.h"
#include "component/base/call.h"
#include "libs/netx/httpx/uri.h"
#include "libs/netx/httpx/writer.h"
#include "libs/netx/interfaces.h"
#include "libs/netx/networkd/networkd.h"
#include "libs/schema/document.h"
#include "libs/schema/usage.h"
#include "network/port/internal.h"
#include "network/port/port.h"
#include "platform/fmt/fmt.h"

namespace veltrane::network::adapter {

namespace httpx = netx::httpx;

JSON_RECORD_DEFINE(Adapter)
JSON_RECORD_DEFINE(Adapters)

namespace {

// The device of the usage text's examples.
constexpr schema::UsageDevice kSampleDevice{"https://192.168.0.10:8443", "d8f2c5a6e0b14b7c"};

// The text of the 404 for a null collection as well as for an ID that matched no adapter.
constexpr std::string_view kMissing = "Adapters is nil or Adapters has no instances.";

// Only the list for PUT depends on `put`. Without it PUT has the codes 403, 405 and 429, the same
// set as the other methods that are not offered.
std::shared_ptr<schema::HTTPInformationSchema> Table(bool put) {
  schema::Codes codes = {403, 405, 429};
  if (put) codes = {200, 400, 401, 403, 404, 412, 428, 429, 500};
  return schema::NewHTTPInformationSchema({403, 405, 429}, {}, {200, 304, 401, 403, 404, 429}, {},
                                          {200, 401, 403, 404, 429}, {}, {200, 403, 404, 429}, {}, {403, 405, 429}, {},
                                          codes, {});
}
// Built on the first call and shared from then on. Every holder has the same object, so a change
// made through one pointer would show in all documents; ReadOnly works the same way.
std::shared_ptr<schema::HTTPInformationSchema> Writable() {
  static const auto m = Table(true);
  return m;
}
std::shared_ptr<schema::HTTPInformationSchema> ReadOnly() {
  static const auto m = Table(false);
  return m;
}

// Takes the shared lock because the list belongs to the global settings. The comparison is an
// exact string match, so callers have to cut off a prefix length first.
bool HiddenAddress(const std::string& address) {
  global::Settings& settings = global::Ctx().settings;
  std::shared_lock lock(settings.lock);
  return std::find(settings.hostHiddenIPs.begin(), settings.hostHiddenIPs.end(), address) !=
         settings.hostHiddenIPs.end();
}

void Put(base::Call& c) {
  std::string body;
  // A body that cannot be read ends the request here, before the 200 below.
  if (!c.Body(body, "Body was nil, or error getting body, on PUT/POST")) return;
  // On this device type the body must at least parse as an Adapter; the parsed value is then
  // dropped. A body of "{" gives 400 here, while on other types this function does not look at the
  // content.
  if (global::DeviceType == global::DeviceZantheEMIN) {
    Adapter in;
    if (Error err = json::Unmarshal(body, in))
      return c.BadRequest(
          fmt::Sprintf("Error calling Unmarshal (invalid JSON) on body for Adapter, error :%+v", err.Message()));
  }
  // Accepted; nothing of the body is applied here.
  httpx::Page200HandlerFuncWithBody(c.w, c.r, std::nullopt);
}

}  // namespace

// PUT on the collection is documented for the storage blade unless its firmware string is exactly
// "3.0.0": there "3.0.1" gives the writable table, "3.0.0" the read-only one.
std::shared_ptr<schema::HTTPInformationSchema> collectionHTTPInformationSchema() {
  if (global::DeviceType == global::DeviceSaranthStorageBladeN && global::CustomerFwVersion() != "3.0.0")
    return Writable();
  return ReadOnly();
}

// Depends on another device type than the collection's table does, so the two have to be asked for
// separately.
std::shared_ptr<schema::HTTPInformationSchema> instanceHTTPInformationSchema() {
  return global::DeviceType == global::DeviceZantheEMIN ? Writable() : ReadOnly();
}

// A default-made Adapter has no Base, and one is created so that the call below has an object to
// work on. A Base that is already there is kept.
void Adapter::Initialize() {
  if (!Base) Base = std::make_shared<base::Base>();
  Base->Initialize();
}

void Adapter::Documented() {
  // The schema pointer may be null, in which case there is nothing to extend.
  if (AssociationsSchema) AssociationsSchema->SchemaEnum = global::QueryStringAll;
}

std::string Adapter::String() const { return goutil::PrettyJSON(json::MarshalIndent(*this)); }
std::string Adapters::String() const { return goutil::PrettyJSON(json::MarshalIndent(*this)); }

std::string Adapters::Usage(const std::string& tree) {
  // One URL serves both examples, so GET and PUT show the same tree. The PUT example sends
  // If-Match with the ETag that the GET example returns.
  const std::string url = schema::UsageURL(tree, "Adapters/", kSampleDevice);
  return schema::RenderUsage(
      {.resource = "Adapters Collection",
       .uri = "/Adapters/",
       .purpose =
           "The purpose of the Adapters Collection is to provide 0 or more available Adapter entries in the "
           "Collection. "
           "It is also the means to configure the DSCP-based Priority Flow Control (PFC) and Explicit Congestion "
           "Notification (ECN) settings for lossless networking on the data path.",
       .examples = {schema::UsageGet(url, "200 OK with ETag and JSON output", "GET Request (Retrieve all Adapters)"),
                    {"PUT Request (Update)",
                     "-X PUT -H 'If-Match: <ETag>' -H 'Content-Type: application/json' -d '{\"CNPDSCP\": 48, "
                     "\"CNPPriority\": 6, "
                     "\"DSCP\": 24, \"EnableECN\": 0, \"EnablePFCDSCP\": 1, \"Priority\": 3}' " +
                         url,
                     "200 OK"}}});
}

// The example URL is written out with the values of kSampleDevice and a fixed Storage tree. Unlike
// Usage it does not follow the tree, and it has to be edited by hand if the sample device changes.
std::string Adapter::Info() {
  return schema::RenderUsage(
      {.resource = "Adapter Instance",
       .uri = "/Adapters/{ID}/ (ID = unique identifier for the Adapter)",
       .operand = "Adapter",
       .description = "The Device-level methods and attributes for operations on an Adapter instance.",
       .purpose =
           "The purpose of the Adapter resource is to provide information about the Adapter and navigation to its Port "
           "information.",
       .examples = {schema::UsageGet("https://192.168.0.10:8443/Storage/Devices/d8f2c5a6e0b14b7c/Adapters/eth0/")}});
}

// Runs after the members have their Base, as the links are made from the adapter's ID. A
// collection without Bases is left as it is.
void Adapters::Load(http::Request& r) {
  (void)r;
  if (!Bases) return;
  for (const AdapterPtr& a : Members) {
    if (!a || !a->Base) continue;
    // The link starts from the collection's own address and falls back to the parent URL if Self
    // is unset.
    a->Ports = httpx::CreateQueryStringLink(a->Base->ID.value_or(""), "Adapters", "Ports",
                                            Bases->Self.value_or(Bases->ParentURL), "Adapters");
  }
}

// Works in two passes. The first goes over the interfaces and collects names, records and
// associations; base::New then makes the base entries from them, and the second pass joins each
// entry to its record. Adapters come out in the order of Selected, not in that of the interfaces.
AdaptersPtr NewAdapters(http::Request& r, const std::string& ifaceFilter, bool registerRoutes) {
  const bool blade = global::DeviceType == global::DeviceSaranthStorageBladeN;
  // The interfaces' aliases (the storage blade names its adapters by them).
  netx::networkd::Interfaces files;
  if (blade) {
    auto [list, err] = netx::networkd::NewInterfaces();
    // The error is logged and not returned; the loop goes on with the list that came back, and
    // interfaces without an alias in it are left out.
    if (err) logx::Error.Printf("NewAdapters error reading interface files:%v", err.Message());
    files = std::move(list);
  }
  const netx::Interfaces ifaces = netx::NewInterfaces("");

  // `names` and `prepared` grow together, so one index fits both. That is what lets SourceIndex
  // find the record of a name later; an interface that is skipped must add to neither.
  std::vector<std::string> names;
  std::vector<AdapterPtr> prepared;
  base::Associations associations;
  for (const auto& iface : ifaces) {
    if (!iface) continue;
    // An empty filter lets every interface through.
    if (!ifaceFilter.empty() && !port::FilterMatches(ifaceFilter, iface->Name)) {
      logx::Debug.Printf("NewAdapters skipping Adapter with ID:%v, not matching filter:%s", iface->Name, ifaceFilter);
      continue;
    }
    logx::Debug.Printf("NewAdapters adding interface:%+v, matching filter:%s", iface->Name, ifaceFilter);
    // Cuts the prefix length: "a.b.c.d/24" becomes "a.b.c.d". Without a slash, find gives npos,
    // min turns that into the full length and the address is kept whole.
    const std::string v4 =
        iface->IPv4Address.substr(0, std::min(iface->IPv4Address.find('/'), iface->IPv4Address.size()));
    // An interface without an IPv4 address is not tested and stays in the list.
    if (!v4.empty() && HiddenAddress(v4)) {
      logx::Debug.Printf("NewAdapters skipping Adapter with ID:%v; in HostHiddenIPs", iface->Name);
      continue;
    }
    std::string name = iface->Name;
    if (blade) {
      // On the blade the alias replaces the interface name, and the ID is made from it. The filter
      // above has already been applied to the real interface name.
      name = netx::networkd::AliasFromInterfaceName(files, iface->Name);
      if (name.empty()) continue;
    }
    // Key of the associations. They are looked up again by the base's ID, so base::New has to
    // arrive at the same ID for this name.
    const std::string id = httpx::MakeID(name);
    // Each adapter is associated with itself from the start; "Ports" is added only once an address
    // yields a port ID.
    std::map<std::string, std::vector<std::string>> assoc = {{"Adapters", {id}}};
    for (const std::string& addr : iface->IPAddresses) {
      // Skips addresses that are empty or consist of spaces and tabs.
      if (addr.find_first_not_of(" \t") == std::string::npos) continue;
      // The first argument joins the MAC address and the adapter ID with an underscore, as in
      // "<mac>_eth0". The form has to agree with the port IDs of the port package, or the
      // association points at no port. An address without a valid ID is left out.
      auto [portID, err] = port::MakeID(iface->MacAddress + "_" + id, addr);
      if (!err) assoc["Ports"].push_back(portID);
    }
    associations[id] = std::move(assoc);
    logx::Info.Printf("NewAdapters adding iface:%v, ID:%+v", iface->Name, name);
    auto a = std::make_shared<Adapter>();
    a->ipv4Address = iface->IPv4Address;
    a->ipv6Address = iface->IPv6Address;
    names.push_back(name);
    prepared.push_back(std::move(a));
  }

  // Made once, on the first call, even if `registerRoutes` is false; in that case base::New gets
  // an empty handler instead.
  static const http::Handler kRoute = RouteHandler();
  auto as = std::make_shared<Adapters>();
  as->Bases = base::New(r, "Adapters", names, associations, registerRoutes ? kRoute : http::Handler{}, registerRoutes);
  as->Bases->HTTPInformationSchema = collectionHTTPInformationSchema();
  for (const auto& b : as->Bases->Selected) {
    // Guards the index into `prepared`. An entry without a usable index is skipped, so Members may
    // be shorter than Selected.
    if (!b || b->SourceIndex < 0 || static_cast<size_t>(b->SourceIndex) >= prepared.size()) continue;
    AdapterPtr a = prepared[static_cast<size_t>(b->SourceIndex)];
    a->Base = b;
    if (auto it = associations.find(b->ID.value_or("")); it != associations.end()) a->Associations = it->second;
    b->HTTPInformationSchema = instanceHTTPInformationSchema();
    // A fixed value; the state of the interface is not consulted.
    b->Status = cim::NewStatus(cim::SystemStateInServiceN, cim::HealthOkN);
    as->Members.push_back(std::move(a));
  }
  // Comes last because it walks Members and reads their Base.
  as->Load(r);
  return as;
}

// A null collection gives the JSON text "null". One adapter is written only if an ID was given and
// exactly one member is left; otherwise the collection is.
std::string toJSON(const AdaptersPtr& as, http::Request& r, const std::string& compID) {
  if (!as) return "null";
  if (r.method == "OPTIONS") {
    // One member is enough as a sample for the documentation. This shortens the caller's
    // collection too, as the pointer is shared. The test for empty matters: resize(1) on an empty
    // list would add a null adapter.
    if (!as->Members.empty()) as->Members.resize(1);
    if (!compID.empty() && as->Members.size() == 1)
      return schema::Document(as->Members.front())
          .Options(r, instanceHTTPInformationSchema()->MethodsAndResponseCodes("Adapters", "Adapter", "instance"))
          .first;
    return schema::Document(as)
        .Options(r, collectionHTTPInformationSchema()->MethodsAndResponseCodes("Adapters", "Adapter", "collection"))
        .first;
  }
  if (!compID.empty() && as->Members.size() == 1) return schema::Document(as->Members.front()).Data();
  return schema::Document(as).Data();
}

// Answers one request on a collection that ServeRoute or another caller has built. The callbacks
// capture locals by reference, so `res` is good only for the Serve call at the end and must not be
// stored.
void Handler(const AdaptersPtr& adapters, base::Call& c) {
  const base::Route uc = base::RouteOf(c.r, "Adapters");
  // Comes before the ID is used: a path that lacks its final slash is redirected and not answered.
  if (uc.needsRedirect) return httpx::Page301AddSlash(c.w, c.r);
  const std::string compID = uc.reqID;
  logx::Debug.Printf("CompID in URL:%+v", compID);
  // True only if an ID was given and matched. It is worked out before the document callback can
  // shorten Members, so a collection cut to one sample is not mistaken for an instance.
  const bool one = !compID.empty() && adapters && adapters->Members.size() == 1;
  base::Resource res{
      .name = "Adapters",
      .target =
          [&](http::Request&) {
            // The methods follow the request, the documentation follows the result: an ID that
            // matched nothing gets the instance's methods but is documented as a collection.
            return base::Target{
                .methods = compID.empty() ? collectionHTTPInformationSchema() : instanceHTTPInformationSchema(),
                .documented = one ? instanceHTTPInformationSchema() : collectionHTTPInformationSchema(),
                .collection = "Adapters",
                .instance = "Adapter",
                .kind = one ? "instance" : "collection",
                .id = compID};
          },
      .document = [&](base::Call& c) -> schema::Document {
        // Without an ID an empty collection is a valid answer; with one, having no members means
        // that the adapter does not exist.
        if (!adapters || (!compID.empty() && adapters->Members.empty())) {
          c.Refuse(404, kMissing);
          return {};
        }
        // A path that continues after the adapter's ID has no resource behind it. Only GET and
        // OPTIONS are tested here.
        if ((c.r.method == "GET" || c.r.method == "OPTIONS") && !uc.nextRoute.empty()) {
          c.Refuse(404, "No routes after parent Adapters.");
          return {};
        }
        // Shortened to a sample as in toJSON, again only if there is a member, so that no null
        // adapter is added.
        if (c.r.method == "OPTIONS" && !adapters->Members.empty()) adapters->Members.resize(1);
        if (one) return adapters->Members.front();
        return adapters;
      },
      .methods = {{"HEAD", base::Access::Read,
                   [](base::Call& c) { httpx::GenericHandlerFunc(c.w, c.r, 200, std::nullopt); }},
                  {"PUT", base::Access::Admin, Put}}};
  base::Serve(res, c);
}

// Device types not named in the switch keep ".*", which lets every interface name match.
void ServeRoute(base::Call& c) {
  using namespace global;
  std::string filter = ".*";
  switch (DeviceType) {
    case DeviceNetworkN:
      filter = port::kSwitchInterfaceFilter;
      break;
    case DeviceTollenCrestN:
    case DeviceSaranthStorageBladeN:
      filter = port::kStorageInterfaceFilter;
      break;
    case DeviceSaranthBMCBladeN:
      filter = port::kBMCInterfaceFilter;
      break;
    default:
      break;
  }
  // HEAD, and OPTIONS without a Documentation header, send no adapter data, so reading the
  // interfaces is skipped. They get an empty collection and not a null one, because Handler treats
  // null as missing.
  const bool bare = c.r.method == "HEAD" || (c.r.method == "OPTIONS" && c.r.header.Get("Documentation").empty());
  AdaptersPtr adapters = bare ? std::make_shared<Adapters>() : NewAdapters(c.r, filter, false);
  Handler(adapters, c);
}

// Sends every method to ServeRoute under "*"; the split into HEAD, PUT and the rest is made by the
// Resource that Handler builds.
http::Handler RouteHandler() {
  return base::Handler(
      base::Resource{.gate = base::Gate::SignedIn,
                     .name = "Adapters",
                     .methods = {{"*", base::Access::Admin, ServeRoute}}});
}

}  // namespace veltrane::network::adapter

// Stands outside the namespace and therefore names the type in full.
JSON_FIELD_TYPE_DEFINE(std::shared_ptr<veltrane::network::adapter::Adapters>)
