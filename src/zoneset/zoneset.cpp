/*
 * Builds the zone set collection for a request and renders it as JSON or usage text. NewSes has
 * the zoning read from the enclosure with the runner that DoInit stored, while New works from an
 * active ID and host lines handed to it. Both pass their zone sets to attachMembers, which joins
 * them to the heads the request selected. toJSON then renders the data, or the documentation for
 * OPTIONS. DoInit has to run before NewSes, and the runner, the method tables and the type names
 * are shared by all requests.
 */
#include "zoneset/zoneset.h"

#include "global/devicetype.h"
#include "global/settings.h"
#include "global/uri.h"
#include "libs/goutil/goutil.h"
#include "libs/logx/log.h"
#include "component/base/call.h"
#include "libs/schema/options.h"
#include "libs/schema/usage.h"

namespace veltrane::zoneset {

namespace {

// The device of the usage text's examples.
constexpr schema::UsageDevice kSampleDevice{"http://192.0.2.10", "Enclosure_0"};

constexpr std::string_view kRelativeURI = "ZoneSets";

// Set once by DoInit, before any request; only read afterwards.
logx::ExecSource execSource;

struct TypeEnums {
  std::vector<int64_t> ids;
  std::vector<std::string> names;
};
// Built on the first call and shared afterwards; DoInit makes a call so that the lists exist
// before the first request.
const TypeEnums& typeEnums() {
  static const TypeEnums e = [] {
    auto [ids, names] = goutil::EnumsFromMapIntString(TypeMap());
    return TypeEnums{std::move(ids), std::move(names)};
  }();
  return e;
}

// Attaches the member heads the request selects to their zone sets.
// `byID`: the zone set of a head is the one whose ID is that text (when it
// is not empty), else the one at the head's position.
ZoneSetsPtr attachMembers(http::Request& r, bool registerRoutes, const std::vector<ZoneSetPtr>& sets,
                          const std::vector<std::string>& ids, std::shared_ptr<zoneset::Type> type,
                          std::string_view byID, bool redfishMemberSelf) {
  auto zs = std::make_shared<ZoneSets>();
  zs->Bases = component::base::New(r, kRelativeURI, ids, {}, {}, registerRoutes);
  const bool redfish = component::base::FactsOf(r).proxied;
  zs->Self = redfish ? global::UpdateRedfishSelfEntry(r, zs->Bases->Self.value_or(""))
                     : zs->Bases->Self.value_or("");
  // Worked out before type is moved into the collection at the end. A null type, or one without an
  // ID, counts as not taking files.
  const bool fileType = type && type->ID && *type->ID == TypeCustomFileN;
  zs->HTTPInformationSchema = fileType ? collectionFileHTTPInformationSchema() : collectionHTTPInformationSchema();
  for (const auto& b : zs->Bases->Selected) {
    ZoneSetPtr set;
    // New passes a list holding just the wanted ID, so position 0 would pick set "0" out of the
    // full list when "3" was asked for; the search by ID finds the right one.
    if (!byID.empty()) {
      for (const auto& s : sets)
        if (s->ID && *s->ID == byID) {
          set = s;
          break;
        }
    } else if (b->SourceIndex >= 0 && static_cast<std::size_t>(b->SourceIndex) < sets.size()) {
      set = sets[b->SourceIndex];
    }
    // A head without a zone set is dropped, so Members gets no null pointer here and may be
    // shorter than Selected.
    if (!set) continue;
    b->Status.reset();
    set->Base = b;
    set->Self = b->Self;
    // Rewrites the Self just copied from the head, so it has to follow that line.
    if (redfish && redfishMemberSelf && set->Self) set->Self = global::UpdateRedfishSelfEntry(r, *set->Self);
    set->HTTPInformationSchema = instanceHTTPInformationSchema();
    zs->Members.push_back(std::move(set));
  }
  zs->Type = std::move(type);
  return zs;
}

// Gives one ID for each set in the same order, "" for a missing one, because attachMembers may use
// a head's position as an index into the sets. The pointers must not be null.
std::vector<std::string> idsOf(const std::vector<ZoneSetPtr>& sets) {
  std::vector<std::string> ids;
  ids.reserve(sets.size());
  for (const auto& s : sets) ids.push_back(s->ID.value_or(""));
  return ids;
}

}  // namespace

const std::map<int64_t, std::string>& TypeMap() {
  static const std::map<int64_t, std::string> m = {{TypeFixedN, "Fixed Configuration"},
                                                    {TypeCustomFileN, "Custom File Configuration"}};
  return m;
}

// Takes the allowed values from the lists made of TypeMap, so a type added there needs no change
// here. An absent schema is passed over.
void Type::Documented() {
  const TypeEnums& e = typeEnums();
  if (IDSchema) IDSchema->SchemaEnum.assign(e.ids.begin(), e.ids.end());
  if (NameSchema) NameSchema->SchemaEnum.assign(e.names.begin(), e.names.end());
}

// A number not in TypeMap is kept as the ID, with an empty name.
std::shared_ptr<Type> NewType(TypeN s) {
  auto t = std::make_shared<Type>();
  t->ID = s;
  auto it = TypeMap().find(s);
  t->Name = it == TypeMap().end() ? std::string() : it->second;
  return t;
}

void DoInit(const logx::ExecSource& exs) {
  execSource = exs;
  (void)typeEnums();
}

const logx::ExecSource& Runner() { return execSource; }

// One table is shared by every collection that takes no files; a change made through the returned
// pointer would show in all of them.
std::shared_ptr<schema::HTTPInformationSchema> collectionHTTPInformationSchema() {
  static const auto m = schema::NewHTTPInformationSchema(
      {403, 405, 429}, {}, {200, 304, 401, 403, 404, 429}, {}, {200, 401, 403, 404, 429}, {},  // DELETE GET HEAD
      {200, 403, 404, 429}, {}, {403, 405, 429}, {}, {403, 405, 429}, {});                      // OPTIONS POST PUT
  return m;
}

// Differs from the plain collection's table in POST alone, which lists 201 for an accepted zoning
// file and no 405.
std::shared_ptr<schema::HTTPInformationSchema> collectionFileHTTPInformationSchema() {
  static const auto m = schema::NewHTTPInformationSchema(
      {403, 405, 429}, {}, {200, 304, 401, 403, 404, 429}, {}, {200, 401, 403, 404, 429}, {},  // DELETE GET HEAD
      {200, 403, 404, 429}, {}, {201, 400, 401, 403, 404, 429}, {}, {403, 405, 429}, {});       // OPTIONS POST PUT
  return m;
}

// PUT is open on a single zone set. Its 412 and 428 stand for a failed and a missing precondition,
// such as If-Match.
std::shared_ptr<schema::HTTPInformationSchema> instanceHTTPInformationSchema() {
  static const auto m = schema::NewHTTPInformationSchema(
      {403, 405, 429}, {}, {200, 304, 401, 403, 404, 429}, {}, {200, 401, 403, 404, 429}, {},  // DELETE GET HEAD
      {200, 403, 404, 429}, {}, {403, 405, 429}, {},                                            // OPTIONS POST
      {200, 400, 401, 403, 404, 412, 428, 429}, {});                                            // PUT
  return m;
}

// The active ID passed in is not used: the zoning in force is read from the enclosure. The handle
// and the model are kept on the result because a later file upload needs them.
ZoneSetsPtr NewSes(http::Request& r, bool registerRoutes, const std::optional<std::string>& /*activeZoneSet*/,
                   std::string_view deviceHandle, std::string_view model, std::shared_ptr<zoneset::Type> zonesetType,
                   std::string_view encID) {
  std::vector<ZoneSetPtr> sets = getZoneSetConfigurationInfo(deviceHandle, model, encID);
  if (sets.empty()) return nullptr;
  ZoneSetsPtr zs = attachMembers(r, registerRoutes, sets, idsOf(sets), std::move(zonesetType), {}, false);
  zs->enclosureHandle = std::string(deviceHandle);
  zs->sesEnclosure = true;
  zs->model = std::string(model);
  zs->encID = std::string(encID);
  return zs;
}

// Sends no command to the enclosure. An absent active ID gives null, while "" gives the fixed sets
// with none active.
ZoneSetsPtr New(http::Request& r, bool registerRoutes, const std::optional<std::string>& activeZoneSet,
                std::string_view encID, std::string_view model, std::shared_ptr<zoneset::Type> zonesetType,
                std::string_view zoneSetID, const std::vector<std::string>& currentConfig) {
  if (!activeZoneSet) return nullptr;
  std::vector<ZoneSetPtr> sets = model.find("60") != std::string_view::npos ? getZoneSets60(activeZoneSet, encID)
                                                                            : getZoneSets102(activeZoneSet, encID);
  if (*activeZoneSet == "4") sets.push_back(GenerateCustomZoneSet(currentConfig, *activeZoneSet, encID));

  std::vector<std::string> ids;
  // With an ID given, only one found among the sets is passed on; an unknown ID leaves the list
  // empty.
  if (zoneSetID.empty()) {
    ids = idsOf(sets);
  } else {
    for (const auto& s : sets)
      if (s->ID && *s->ID == zoneSetID) {
        ids.push_back(*s->ID);
        break;
      }
  }
  ZoneSetsPtr zs = attachMembers(r, registerRoutes, sets, ids, std::move(zonesetType), zoneSetID, true);
  zs->model = std::string(model);
  zs->encID = std::string(encID);
  return zs;
}

// compID only tells whether one zone set was asked for and is not compared with the member's ID.
// With no member, or with several, the collection is written even when compID is set.
std::string ZoneSets::DataJSON(std::string_view compID) const {
  if (Members.size() == 1 && !compID.empty()) return json::MarshalData(*Members.front());
  return json::MarshalData(*this);
}

std::string ZoneSets::toJSON(http::Request& r, std::string_view compID) {
  if (r.method != "OPTIONS") return DataJSON(compID);

  // The documentation needs one zone set at most. The cut changes the object itself, so data
  // rendered from it afterwards would lack the other sets.
  if (Members.size() > 1) Members.resize(1);
  const bool redfish = component::base::FactsOf(r).proxied;
  std::pair<std::string, Error> out;
  if (!Members.empty() && !compID.empty()) {
    ZoneSet* m = Members.front().get();
    // Stays empty on a proxied enclosure, so no method list is handed to OptionsFormat there.
    std::string usage;
    if (!redfish && m->HTTPInformationSchema)
      usage = m->HTTPInformationSchema->MethodsAndResponseCodes("ZoneSets", "ZoneSet", "instance");
    out = schema::OptionsFormat(r, m, usage);
  } else {
    std::string usage;
    if (!redfish && HTTPInformationSchema)
      usage = HTTPInformationSchema->MethodsAndResponseCodes("ZoneSets", "ZoneSet", "collection");
    out = schema::OptionsFormat(r, this, usage);
  }
  if (out.second) logx::Error.Printf("ZoneSets: writing the documentation: %s", out.second.Message());
  // out.first is part of a local object, which a plain return would copy; the move avoids that.
  return std::move(out.first);
}

std::string ZoneSets::String() const { return goutil::PrettyJSON(json::MarshalIndent(*this)); }

std::string ZoneSets::Usage(const std::string& tree) {
  const std::string url = schema::UsageURL(tree, "ZoneSets/", kSampleDevice);
  return "\n" +
         schema::RenderUsage(
             {.resource = "ZoneSets Collection",
              .uri = "/ZoneSets/",
              .usage = "Use the HTTP methods listed below with the URI to read the zone sets of the enclosure.",
              .purpose = "The ZoneSets Collection holds zero or more ZoneSet instances: the zoning configurations "
                         "the\nenclosure offers, the one in force marked Active.",
              .after = {{"Examples",
                         "curl -i -u admin:password -X GET " + url + "\nResponse: 200 OK with ETag and JSON output"}}});
}

std::string ZoneSet::Usage(const std::string& tree) {
  const std::string url = schema::UsageURL(tree, "ZoneSets/1/", kSampleDevice);
  return "\n" + schema::RenderUsage(
                    {.resource = "ZoneSet Instance",
                     .uri = "/ZoneSets/{ID}/ (ID = identifier of the zone set)",
                     .usage = "Use the HTTP methods listed below with the URI along with the attributes shown in the "
                              "schema.",
                     .purpose = "Information on one zone set: its zones, with the host connectors and the drive slots "
                                "(media)\nof each.",
                     .after = {{"Examples", "curl -i -u admin:password -X GET " + url +
                                                "\nResponse: 200 OK with ETag and JSON output"}}});
}

// The handler sends this for OPTIONS on a zone path. The IDs 2 and 4 in the text are the two
// values ZonePower accepts, so the text has to follow a change there.
std::string ZoneSets::InfoZones(const std::string& tree) {
  const std::string url = schema::UsageURL(tree, "ZoneSets/0/Zones/1/", kSampleDevice);
  return "\n" + schema::RenderUsage(
                    {.resource = "Zone of a ZoneSet",
                     .uri = "/ZoneSets/{ID}/Zones/{ZoneID}",
                     .description = "The individual zone within a zone set.",
                     .usage = "Use the HTTP methods listed below with the URI along with the attributes shown below.",
                     .purpose = "Runs one operation on the group of devices of a zone in the zone set in force.",
                     .after = {{"Examples", "curl -i -u admin:password -X GET " + url +
                                                "\nResponse: 200 OK with ETag and JSON output\n"
                                                "curl -i -u admin:password -X PUT -H 'If-Match: <ETag>' -d "
                                                "'{\"PowerState\":{\"ID\":2}}' " +
                                                url +
                                                "\nPowerState ID 2 is power on, 4 is low power (sleep).\n"
                                                "Response: 200 OK with a text message"}}});
}

JSON_RECORD_DEFINE(Type)
JSON_RECORD_DEFINE(Zone)
JSON_RECORD_DEFINE(ZoneSet)
JSON_RECORD_DEFINE(ZoneSets)

}  // namespace veltrane::zoneset

// Stands outside the namespace and so names the type in full.
JSON_FIELD_TYPE_DEFINE(std::shared_ptr<veltrane::zoneset::ZoneSets>)
