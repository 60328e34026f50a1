/*
 * Joins listed ports to their collection heads, gives members their method tables and links, and
 * renders the JSON answer. assemble lets base::New select among the listed IDs, then attaches each
 * selected head to its port and calls initializeSchemas. That has to happen before Documented,
 * which reads allowPut to decide which fields are read only. toJSON finally chooses between one
 * port and the whole collection, and may cut or reorder the member list it is given. The method
 * tables are function-local statics shared between requests, so changing one through a record
 * would show in later answers.
 */
#include "network/port/port.h"

#include <algorithm>

#include "global/devicetype.h"
#include "global/settings.h"
#include "libs/goutil/goutil.h"
#include "libs/logx/log.h"
#include "component/base/call.h"
#include "libs/netx/httpx/uri.h"
#include "libs/schema/document.h"
#include "libs/schema/passes.h"
#include "libs/schema/usage.h"

namespace veltrane::network::port {

namespace httpx = netx::httpx;

JSON_RECORD_DEFINE(Port)
JSON_RECORD_DEFINE(Ports)

const std::map<int64_t, std::string> TransceiverModeMap = {
    {TransceiverModeUnknownN, "Unknown"},
    {TransceiverModeCbnFecNoneN, "Consortium-Based:No       FEC:None"},
    {TransceiverModeCbnFecBaseRN, "Consortium-Based:No       FEC:BASE-R"},
    {TransceiverModeCbnFecRsN, "Consortium-Based:No       FEC:RS"},
    {TransceiverModeCbyFecNoneN, "Consortium-Based:Yes      FEC:None"},
    {TransceiverModeCbyFecBaseRN, "Consortium-Based:Yes      FEC:KR"},
    {TransceiverModeCbyFecRsN, "Consortium-Based:Yes      FEC:RS"},
};

namespace {

// The device of the usage text's examples.
constexpr schema::UsageDevice kSampleDevice{"https://192.168.0.10:8443", "d8f2c5a6e0b14b7c"};

// The IDs and names of the mode table, as schema enumerations.
const std::pair<std::vector<schema::EnumValue>, std::vector<schema::EnumValue>>& TransceiverModeEnums() {
  // The lambda runs once, on the first call; later calls return the same pair by reference, so
  // callers copy from it rather than change it.
  static const auto enums = [] {
    auto [ids, names] = goutil::EnumsFromMapIntString(TransceiverModeMap);
    std::pair<std::vector<schema::EnumValue>, std::vector<schema::EnumValue>> out;
    for (int64_t id : ids) out.first.emplace_back(id);
    for (auto& n : names) out.second.emplace_back(std::move(n));
    return out;
  }();
  return enums;
}

// Each code list is followed by an empty companion, and the arguments are positional, so the pairs
// must keep their order. The PUT list falls back to 403, 405 and 429 when PUT is not allowed;
// with500 has an effect only together with putAllowed.
std::shared_ptr<schema::HTTPInformationSchema> Table(bool putAllowed, bool with500) {
  schema::Codes put = {403, 405, 429};
  if (putAllowed) put = {200, 400, 401, 403, 404, 412, 428, 429};
  if (putAllowed && with500) put.push_back(500);
  return schema::NewHTTPInformationSchema({403, 405, 429}, {}, {200, 304, 401, 403, 404, 429}, {},
                                          {200, 401, 403, 404, 429}, {}, {200, 403, 404, 429}, {}, {403, 405, 429}, {},
                                          put, {});
}

std::shared_ptr<schema::HTTPInformationSchema> WritableInstance() {
  static const auto m = Table(true, false);
  return m;
}
std::shared_ptr<schema::HTTPInformationSchema> ReadOnlyInstance() {
  static const auto m = Table(false, false);
  return m;
}
// A writable member lists 500 among its PUT codes, which WritableInstance does not; a read-only
// member shares the table of ReadOnlyInstance.
std::shared_ptr<schema::HTTPInformationSchema> MemberTable(bool allowPut) {
  static const auto writable = Table(true, true);
  return allowPut ? writable : ReadOnlyInstance();
}

// A compute node's own ports read only.
bool ReadOnlyPorts(const http::Request& r) {
  // Both tests must hold: a compute node reached under another path keeps its writable ports, and
  // so does another device type under this path.
  return global::DeviceType == global::DeviceComputeN && r.requestURI.find("/Compute/Devices/") != std::string::npos;
}

}  // namespace

void TransceiverMode::Documented() {
  if (IDSchema) IDSchema->SchemaEnum = TransceiverModeEnums().first;
  if (NameSchema) NameSchema->SchemaEnum = TransceiverModeEnums().second;
}

std::shared_ptr<schema::HTTPInformationSchema> collectionHTTPInformationSchema() {
  static const auto m = Table(false, false);
  return m;
}

std::shared_ptr<schema::HTTPInformationSchema> instanceHTTPInformationSchema(const http::Request& r) {
  return ReadOnlyPorts(r) ? ReadOnlyInstance() : WritableInstance();
}

void Port::initializeSchemas(bool allow) {
  allowPut = allow;
  // A port that assemble has not yet joined to a head has no Base; then only allowPut is recorded.
  if (Base) Base->HTTPInformationSchema = MemberTable(allow);
}

void Port::Documented() {
  // The settable fields are documented as writable only where a PUT may
  // change them; the MTU only when the port has one.
  const bool readOnly = !allowPut;
  for (schema::SchemaPtr* s : {&DNSSchema, &IPv4AddressSchema, &IPv6AddressSchema, &IPv4GatewaySchema,
                               &IPv6GatewaySchema, &MTUBytesSchema, &SpeedSchema})
    if (*s) (*s)->SchemaReadOnly = readOnly;
  if (AddressOrigin) {
    if (AddressOrigin->Schema) AddressOrigin->Schema->SchemaReadOnly = readOnly;
    if (AddressOrigin->IDSchema) AddressOrigin->IDSchema->SchemaReadOnly = readOnly;
  }
  // The value is tested, not its size: a port with MTUBytes 0 keeps the MTU documentation, while
  // one with no value loses it.
  if (!MTUBytes) MTUBytesSchema.reset();
  if (AssociationsSchema) AssociationsSchema->SchemaEnum = global::QueryStringAll;
}

std::string Port::String() const { return goutil::PrettyJSON(json::MarshalIndent(*this)); }
std::string Ports::String() const { return goutil::PrettyJSON(json::MarshalIndent(*this)); }

std::string Ports::Usage(const std::string& tree) {
  return schema::RenderUsage(
      {.resource = "Ports Collection",
       .uri = "/Ports/",
       .purpose =
           "The purpose of the Ports Collection is to provide 0 or more available Port entries for a given Adapters "
           "resource, and to provide navigation to the parent Adapters resource.",
       .examples = {schema::UsageGet(schema::UsageURL(tree, "Ports/", kSampleDevice),
                                     "200 OK with ETag and JSON output",
                                     "GET Request (Retrieve all Ports)")}});
}

std::string Port::Usage(const std::string& tree) {
  // MakeID fails only on an empty MAC or address, so err cannot be set for these two literals; the
  // dotted address gives the sample ID the "_inet" ending.
  auto [id, err] = MakeID("02:00:00:00:00:01_eth0", "192.168.0.10/24");
  const std::string url = schema::UsageURL(tree, "Ports/", kSampleDevice) + id + "/";
  return schema::RenderUsage(
      {.resource = "Port Instance",
       .uri = "/Ports/{ID}/ (ID = unique identifier for the Port)",
       .operand = "Port",
       .description = "The Device-level methods and attributes for operations on a Port instance.",
       .purpose = "The purpose of the Port resource is to provide information on the Port and to configure its network "
                  "settings.",
       .examples = {
           schema::UsageGet(url),
           {"PUT Request (Update)",
            "-X PUT -H 'If-Match: <ETag>' -H 'Content-Type: application/json' -d '{\"AddressOrigin\": {\"ID\": 4}, "
            "\"MTUBytes\": 1500}' " +
                url,
            "200 OK with JSON output"}}});
}

PortsPtr assemble(http::Request& r, std::vector<Listed> listed, base::Associations associations, bool registerRoutes) {
  // ids[i] belongs to listed[i]. The loop below relies on this when it uses a head's SourceIndex
  // to find the port again, so no entry may be dropped or moved here.
  std::vector<std::string> ids;
  ids.reserve(listed.size());
  for (const Listed& l : listed) ids.push_back(l.id);
  const bool withAssociations = !associations.empty();
  static const http::Handler kRoute = RouteHandler();
  auto ps = std::make_shared<Ports>();
  // The associations are copied into the call, not moved, because the loop below still looks
  // members up in the map. Without registerRoutes an empty handler is passed.
  ps->Bases = base::New(r, "Ports", ids, withAssociations ? associations : base::Associations{},
                        registerRoutes ? kRoute : http::Handler{}, registerRoutes);
  ps->Bases->HTTPInformationSchema = collectionHTTPInformationSchema();
  const bool allowPut = !ReadOnlyPorts(r);
  for (const auto& b : ps->Bases->Selected) {
    // A head whose SourceIndex lies outside the listing has no port behind it and is left out of
    // Members.
    if (!b || b->SourceIndex < 0 || static_cast<size_t>(b->SourceIndex) >= listed.size()) continue;
    PortPtr p = listed[static_cast<size_t>(b->SourceIndex)].port;
    p->Base = b;
    if (withAssociations) {
      // The lookup uses the ID of the head, not the one in the listing. When the caller passes no
      // associations this step is skipped and the port keeps its own, which the SES ports depend
      // on.
      if (auto it = associations.find(b->ID.value_or("")); it != associations.end()) p->Associations = it->second;
    }
    p->initializeSchemas(allowPut);
    ps->Members.push_back(std::move(p));
  }
  return ps;
}

void Ports::Load(http::Request& r) {
  (void)r;
  if (!Bases) return;
  for (const PortPtr& p : Members) {
    if (!p || !p->Base) continue;
    // The link is built from the collection's Self, or from ParentURL when Self is not set.
    p->Adapters = httpx::CreateQueryStringLink(p->Base->ID.value_or(""), Bases->RelativeURI, "Adapters",
                                               Bases->Self.value_or(Bases->ParentURL), "Ports");
  }
}

std::string toJSON(const PortsPtr& ps, http::Request& r, const std::string& compID) {
  if (!ps) return "null";
  auto& Members = ps->Members;
  if (r.method == "OPTIONS") {
    // This cuts the caller's collection itself. It happens before any sorting, so the member
    // documented is the first one as assembled, not the one with the greatest ID.
    if (!Members.empty()) Members.resize(1);
    if (Members.size() == 1 && !compID.empty()) {
      const PortPtr& p = Members.front();
      // The conditional yields a temporary shared_ptr; binding it to a const reference keeps it
      // alive until the end of the block.
      const auto& table = p->Base ? p->Base->HTTPInformationSchema : nullptr;
      return schema::Document(p)
          .Options(r, table ? table->MethodsAndResponseCodes("Ports", "Port", "instance") : std::string())
          .first;
    }
    const auto& table = ps->Bases ? ps->Bases->HTTPInformationSchema : nullptr;
    return schema::Document(ps)
        .Options(r, table ? table->MethodsAndResponseCodes("Ports", "Port", "collection") : std::string())
        .first;
  }
  // Both conditions matter: a collection that happens to hold one port is still answered as a
  // collection when the request names no port.
  if (Members.size() == 1 && !compID.empty()) return schema::Document(Members.front()).Data();
  // IDs compare as text in descending order, so "b_inet" comes before "a_inet". A member without
  // Base counts as an empty ID and goes last. The comparison must stay strict, as std::sort
  // requires.
  std::sort(Members.begin(), Members.end(), [](const PortPtr& a, const PortPtr& b) {
    const std::string ia = a && a->Base ? a->Base->ID.value_or("") : "";
    const std::string ib = b && b->Base ? b->Base->ID.value_or("") : "";
    return ia > ib;
  });
  return schema::Document(ps).Data();
}

}  // namespace veltrane::network::port

JSON_FIELD_TYPE_DEFINE(std::shared_ptr<veltrane::network::port::Ports>)
