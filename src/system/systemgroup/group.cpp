/*
 * Builds the documentation and the JSON answers for groups. The Info functions render fixed usage
 * texts, and two shared tables list the response codes for the collection and for a group.
 * Groups::toJSON copies the collection first and then chooses by method and ID between the
 * documentation form, a single group and the sorted collection. It relies on the caller having
 * narrowed the members to the group the ID names.
 */
#include "system/systemgroup/group.h"

#include <nlohmann/json.hpp>

#include "component/base/members.h"
#include "libs/schema/options.h"
#include "libs/schema/passes.h"
#include "libs/schema/usage.h"
#include "system/systemgroup/url.h"

namespace veltrane::system::systemgroup {

JSON_RECORD_DEFINE(Resource)
JSON_RECORD_DEFINE(Group)
JSON_RECORD_DEFINE(Groups)

namespace {

// The host lies in a block reserved for documentation, so a copied example reaches no real device.
// The group URL must keep its closing slash, because OperationInfo appends the operation name
// directly to it.
constexpr std::string_view kExampleCollection = "https://192.0.2.10:8443/System/Groups/";
constexpr std::string_view kExampleGroup =
    "https://192.0.2.10:8443/System/Groups/0f8fad5b-d9cb-469f-a165-70867728950e/";

// The usage text of an operation sub-route: what it does and one POST.
std::string OperationInfo(std::string_view name, std::string_view purpose, std::string_view body,
                          std::string_view note) {
  const std::string url = std::string(kExampleGroup) + std::string(name) + "/";
  std::string call = "-X POST " + url;
  // An empty body leaves out -d, as for Reboot. The body stands between single quotes, so an
  // example body must not contain one itself.
  if (!body.empty()) call += " -d '" + std::string(body) + "'";
  return schema::RenderUsage(
      {.resource = "Group Instance with " + std::string(name) + " operation.",
       .uri = "/Groups/{ID}/" + std::string(name) + "/ (ID = unique identifier for the Group)",
       .operand = "Group Instance",
       .description = "The Device-level methods and attributes for operations on the Group Instance resource with " +
                      std::string(name) + ".",
       .purpose = std::string(purpose),
       .examples = {{"POST Request (Operation)", std::move(call),
                     "202 Accepted with Location URI of the new System Job", std::string(note)}}});
}

}  // namespace

// A member without Self, or with one that does not parse, counts as not proxied. A query of
// "?IPAddress=" gives false as well, because the value must not be empty.
bool Resource::IsRedfishResource() const {
  if (!Self) return false;
  URL u;
  if (!ParseURL(*Self, u)) return false;
  return !u.QueryValue("IPAddress").empty();
}

std::shared_ptr<schema::HTTPInformationSchema> collectionHTTPInformationSchema() {
  // Built once, on the first call, and then shared by all callers, so it is to be treated as
  // read-only. The code sets go by position: the one with 201 belongs to the create, and those
  // with 405 to methods the collection refuses.
  static const auto m = schema::NewHTTPInformationSchema(
      {403, 405, 429}, {}, {200, 304, 401, 403, 404, 429}, {}, {200, 401, 403, 404, 429}, {}, {200, 403, 404, 429}, {},
      {201, 400, 401, 403, 409, 429}, {}, {403, 405, 429}, {});
  return m;
}

std::shared_ptr<schema::HTTPInformationSchema> instanceHTTPInformationSchema() {
  // Same positions as in the collection table. Here the set with 204 comes first, for the delete,
  // and 405 stands where the collection has its create.
  static const auto m = schema::NewHTTPInformationSchema(
      {204, 401, 403, 404, 409, 412, 428, 429}, {}, {200, 304, 401, 403, 404, 429}, {}, {200, 401, 403, 404, 429}, {},
      {200, 403, 404, 429}, {}, {403, 405, 429}, {}, {200, 400, 401, 403, 404, 412, 428, 429}, {});
  return m;
}

// The sample member holds only Self because a create refuses members that lack it or that carry
// UserID or Password.
std::string Groups::Info() {
  const std::string url(kExampleCollection);
  return schema::RenderUsage(
      {.resource = "Groups Collection",
       .uri = "/Groups/",
       .purpose = schema::UsageCollectionPurpose("Groups", "Group", true),
       .examples = {
           schema::UsageGet(url),
           schema::UsagePost(url,
                             "{\"Name\": \"Rack 2\", \"Description\": \"Enclosures of rack 2\", \"Resources\": "
                             "[{\"Self\": \"https://192.0.2.20:8443/Storage/Devices/E7/\"}]}",
                             "201 Created with Location URI of new Group")}});
}

std::string Group::Info() {
  const std::string url(kExampleGroup);
  return schema::RenderUsage({.resource = "Group Instance",
                              .uri = "/Groups/{ID}/ (ID = unique identifier for the Group)",
                              .purpose = "The purpose of the Group Instance is to manage an existing Group of devices.",
                              .examples = {schema::UsageGet(url), schema::UsageDelete(url)}});
}

// The keys are those the operation handler reads from the body. It requires FirmwareFile and takes
// the user name and password only when both are present.
std::string Group::InfoOperatingSystem() {
  return OperationInfo("OperatingSystem",
                       "The purpose of the OperatingSystem operation is to send a firmware or software image to the "
                       "devices of the Group.",
                       "{\"FirmwareFile\": \"https://192.0.2.30/images/firmware.bin\", \"FirmwareFileUsername\": "
                       "\"user\", \"FirmwareFilePassword\": \"password\"}",
                       "Where 'FirmwareFile' is a URI or a file of the image.");
}

std::string Group::InfoReboot() {
  return OperationInfo("Reboot", "The purpose of the Reboot operation is to reboot the devices of the Group.", "", "");
}

std::string Group::InfoIndicatorLED() {
  return OperationInfo("IndicatorLED",
                       "The purpose of the IndicatorLED operation is to change the indicator LEDs of the devices of "
                       "the Group.",
                       "{\"ID\": 2}", "Where '2' is Lit, and '4' is Off");
}

std::string Group::InfoPowerState() {
  return OperationInfo("PowerState",
                       "The purpose of the PowerState operation is to change the power state of the devices of the "
                       "Group.",
                       "{\"ID\": 2}", "Where '2' is PowerOn, and '4' is Low Power (Sleep)");
}

std::string Group::String() const { return component::base::CommonString(*this); }

std::pair<std::string, Error> Groups::toJSON(const http::Request& r, bool publicOnly, const std::string& id) const {
  // The passes change what they work on: a copy down to the groups.
  Groups copy;
  CopyInto(copy, publicOnly, true);

  if (r.method == "OPTIONS") {
    // One member is enough to document the collection. After this cut the size test below holds
    // for any collection that had members, so a caller passing an ID must already have selected
    // that group, or the first one would be documented instead.
    if (copy.Members.size() > 1) copy.Members.resize(1);
    if (!id.empty() && copy.Members.size() == 1 && copy.Members[0]) {
      copy.Members[0]->HTTPInformationSchema = instanceHTTPInformationSchema();
      return schema::OptionsFormat(
          r, copy.Members[0].get(),
          instanceHTTPInformationSchema()->MethodsAndResponseCodes("Groups", "Group", "instance"));
    }
    if (copy.Bases) copy.Bases->HTTPInformationSchema = collectionHTTPInformationSchema();
    return schema::OptionsFormat(
        r, &copy, collectionHTTPInformationSchema()->MethodsAndResponseCodes("Groups", "Group", "collection"));
  }
  schema::DataOrSchema(copy, true);
  // The pass does not reach into tables.
  for (auto* map : {&copy.Named, &copy.HiddenMap})
    for (auto& [k, g] : *map)
      if (g) schema::DataOrSchema(g, true);
  // With an ID but no single member the code goes on to the collection form, so callers answer 404
  // for a missing group before they come here.
  if (!id.empty() && copy.Members.size() == 1 && copy.Members[0]) return {json::Marshal(*copy.Members[0]), {}};
  // Only the copy is sorted; the caller's collection keeps its order.
  copy.Sort();
  return {json::Marshal(copy), {}};
}

}  // namespace veltrane::system::systemgroup
