/*
 * Turns what one enclosure address answered into a Query document with a single device. Module
 * answers are boiled down to Facts and filed by kind and by the host of their URL; the chassis
 * answer is shrunk in place to a small JSON text that keeps the member names, so the conversion
 * reads a reduced and a full body alike. The conversion joins the two by address, so the module
 * answers it should take into account must be added before it runs. It then splits on whether the
 * chassis links name a storage: without one the device carries the error, with one it becomes a
 * storage device whose links lead back to this service.
 */
#include "system/redfishquery.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "device/device.h"
#include "global/context.h"
#include "global/settings.h"
#include "informationStructure/informationstructure.h"
#include "libs/cim/records.h"
#include "libs/netx/httpx/uri.h"
#include "libs/logx/log.h"
#include "libs/osx/hostfacts.h"
#include "libs/osx/hostname.h"
#include "libs/schema/document.h"
#include "platform/fmt/fmt.h"
#include "platform/json/dump.h"
#include "platform/json/parse.h"
#include "platform/text/text.h"
#include "system/discovery.h"
#include "system/query.h"

namespace veltrane::system {

namespace httpx = netx::httpx;
using httpx::URLCollectionData;
using Json = nlohmann::json;

namespace {

// A member in its plain text form; "<nil>" when absent or null.
std::string Text(const Json& o, std::string_view key) {
  if (!o.is_object()) return "<nil>";
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return "<nil>";
  // A string comes back without its JSON quotes, other values as JSON text: the number 5 gives
  // "5". Callers compare with "<nil>" to tell a missing member.
  if (it->is_string()) return it->get<std::string>();
  return json::Dump(*it);
}

// A member that is an object; null when it is absent or of another shape.
const Json* Member(const Json& o, std::string_view key) {
  // The result points into `o` and is valid only while `o` lives unchanged.
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it != o.end() && it->is_object() ? &*it : nullptr;
}

// The mere presence of the key counts, even with a null value; Member(o, "error") is stricter and
// wants an object.
bool HasError(const Json& o) { return o.is_object() && o.contains("error"); }

std::string Lower(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes above 127 can be as plain char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

using Facts = RedfishModuleAnswers::Facts;

// The most of a member's text kept from a module answer.
constexpr std::size_t kFactBytes = 1024;

// Cut on a character boundary: the reduced answer stays valid UTF-8.
std::string Cut(std::string s) {
  if (s.size() > kFactBytes) s.resize(text::CutPoint(s, kFactBytes));
  return s;
}

const std::vector<Facts>& AnswersOf(const RedfishModuleAnswers::Index& index, const std::string& host) {
  // A shared empty list lets the function return a reference for an unknown host too, without
  // adding an entry to the index.
  static const std::vector<Facts> none;
  auto it = index.find(host);
  return it == index.end() ? none : it->second;
}

// The first answer of `host` in a list; nothing when it has none.
const Facts* First(const RedfishModuleAnswers::Index& index, const std::string& host) {
  // The pointer leads into the index's vector, so a later Add for the same host can invalidate it.
  const auto& answers = AnswersOf(index, host);
  return answers.empty() ? nullptr : &answers.front();
}

// The module's health detail: the first answer without "error".
void ModuleHealth(const RedfishModuleAnswers::Index& index, const std::string& host, std::string_view name,
                  std::vector<std::string>& details) {
  // Answers with an error are passed over, but an empty one ends the search without a detail. An
  // error followed by health "Critical" gives "IOModuleAFRU:Critical"; an answer with other
  // members but no health gives "IOModuleAFRU:<nil>".
  for (const Facts& f : AnswersOf(index, host)) {
    if (f.error) continue;
    if (f.empty) return;
    if (f.health != "OK") details.push_back(fmt::Sprintf("%s:%s", name, f.health));
    return;
  }
}

// Whether the module's interface answer names `address`; its host name and
// MAC address then.
bool ModuleInterface(const RedfishModuleAnswers::Index& index, const std::string& address, std::string& hostName,
                     std::string& mac) {
  const Facts* f = First(index, address);
  // The answer must report the very address it was filed under. An unset address never equals a
  // string, so answers without an IPv4 entry and failed reads end here, with both output strings
  // untouched.
  if (!f || f->empty || f->address != address) return false;
  hostName = Lower(f->hostName);
  // Colons become dashes before the domain is appended: "AA:BB" gives "aa-bb". A missing name
  // stays "<nil>", which the caller tests for.
  std::replace(hostName.begin(), hostName.end(), ':', '-');
  mac = Lower(f->mac);
  return true;
}

// The firmware version an answer gives; nothing when it does not count.
std::optional<std::string> FirmwareVersion(const Facts& f) {
  if (f.empty || f.error || f.version == "<nil>") return std::nullopt;
  return f.version;
}

// The body as a JSON object, its values taken from `hold` when one is
// given; an empty object when it is none or past the budget.
Json HeldObject(std::string_view body, json::Hold* hold, bool* spent = nullptr) {
  bool past = false;
  // Only the parse with a hold can report a spent budget; without one `past` stays false.
  Json j = hold ? json::ParseHeld<Json>(body, *hold, past) : json::ParseOrDiscarded(body);
  if (spent) *spent = past;
  return j.is_object() ? j : Json::object();
}

// Whether an answer came with a status outside 2xx: a failure of its read
// whatever its body.
bool FailedStatus(const URLCollectionData& answer) {
  const int code = answer.Response ? answer.Response->statusCode : 0;
  // No response at all is not a failed status: such an answer is judged by its body alone.
  return answer.Response && (code < 200 || code > 299);
}

}  // namespace

void RedfishModuleAnswers::Add(Kind kind, const URLCollectionData& answer, json::Hold* hold) {
  if (FailedStatus(answer)) {
    // The record keeps `empty` true and sets `error`, so ModuleHealth moves on to the next answer
    // while ModuleInterface and FirmwareVersion turn it down. It is still stored, because the
    // firmware choice depends on module A having an entry.
    Facts failed;
    failed.error = true;
    of[kind][HostOfURL(answer.URL)].push_back(std::move(failed));
    return;
  }
  const Json o = HeldObject(answer.Byte, hold);
  Facts f;
  f.empty = o.empty();
  f.error = HasError(o);
  const Json* status = Member(o, "Status");
  // Without a "Status" object a null value is passed, for which Text gives "<nil>".
  f.health = Cut(Text(status ? *status : Json(), "Health"));
  if (auto it = o.find("IPv4Addresses"); it != o.end() && it->is_array() && !it->empty() && (*it)[0].is_object())
    f.address = Cut(Text((*it)[0], "Address"));
  f.hostName = Cut(Text(o, "HostName"));
  f.mac = Cut(Text(o, "PermanentMACAddress"));
  f.version = Cut(Text(o, "Version"));
  // Appending keeps the arrival order that First and ModuleHealth rely on.
  of[kind][HostOfURL(answer.URL)].push_back(std::move(f));
}

RedfishModuleAnswers RedfishModuleAnswers::Of(const std::vector<URLCollectionData>& healthA,
                                              const std::vector<URLCollectionData>& healthB,
                                              const std::vector<URLCollectionData>& interfaceA,
                                              const std::vector<URLCollectionData>& interfaceB,
                                              const std::vector<URLCollectionData>& firmwareA,
                                              const std::vector<URLCollectionData>& firmwareB) {
  RedfishModuleAnswers m;
  // The order must match the enum Kind, since the list's position is cast to the kind below.
  const std::vector<URLCollectionData>* lists[kKinds] = {&healthA,    &healthB,   &interfaceA,
                                                         &interfaceB, &firmwareA, &firmwareB};
  for (int k = 0; k < kKinds; ++k)
    for (const URLCollectionData& d : *lists[k]) m.Add(static_cast<Kind>(k), d);
  return m;
}

void ReduceRedfishChassis(URLCollectionData& answer, json::Hold& hold) {
  bool spent = false;
  Json o = json::ParseHeld<Json>(answer.Byte, hold, spent);
  if (spent) logx::Warning.Printf("The chassis answer of %s is past the budget of the scan's answers", answer.URL);
  std::string reduced;  // no JSON object: no entry
  if (o.is_object()) {
    Json r = Json::object();
    // A member as the conversion reads it (Text), cut short.
    auto text = [](const Json& from, std::string_view key, Json& to) {
      // Absent and null members are left out rather than written as "<nil>"; the conversion's own
      // Text call gives "<nil>" for them later.
      if (auto it = from.find(key); it != from.end() && !it->is_null()) to[std::string(key)] = Cut(Text(from, key));
    };
    // The "error" object is created even when it has no message, so the conversion still sees that
    // there was an error.
    if (const Json* err = Member(o, "error")) text(*err, "message", r["error"] = Json::object());
    if (FailedStatus(answer)) {
      // A failure whatever its body: only what it says of the failure, and
      // its status when it says nothing.
      if (!r.contains("error") || !r["error"].contains("message"))
        r["error"] = {{"message", Cut(answer.Response->status)}};
      // With `o` emptied, the lookups below find nothing. The failed answer therefore names no
      // storage and ends in the conversion's error branch.
      o = Json::object();
    }
    if (const Json* links = Member(o, "Links")) {
      Json& l = r["Links"] = Json::object();
      auto it = links->find("Storage");
      // Only the first storage entry is kept, as the conversion looks at no other.
      if (it != links->end() && it->is_array() && !it->empty() && (*it)[0].is_object()) {
        Json first = Json::object();
        text((*it)[0], "@odata.id", first);
        l["Storage"] = Json::array({std::move(first)});
      }
    }
    if (const Json* status = Member(o, "Status")) {
      Json& st = r["Status"] = Json::object();
      text(*status, "Health", st);
      text(*status, "State", st);
    }
    for (std::string_view key : {"SerialNumber", "Model", "Manufacturer", "@odata.type"}) text(o, key, r);
    reduced = json::DumpReplacingInvalidUTF8(r);
  }
  // The answer's own storage goes now: a short text moved into it would
  // keep its whole buffer until the scan ends.
  std::string().swap(answer.Byte);
  answer.Byte = std::move(reduced);
  // The status has already gone into "error" above. From here on FailedStatus returns false for
  // this answer, so its outcome can be read only from the body.
  answer.Response.reset();
}

std::optional<URLCollectionData> convertRedfishEnclosure(http::Request& r, const URLCollectionData& enclosure,
                                                         const RedfishModuleAnswers& modules) {
  const std::string address = HostOfURL(enclosure.URL);
  const Json body = json::ParseOrDiscarded(enclosure.Byte);
  // An answer that ReduceRedfishChassis left with an empty text fails to parse and stops here.
  if (!body.is_object()) return std::nullopt;

  device::DevicePtr dv = device::UnknownDeviceSummary();
  std::vector<std::string> details;
  // The error of the read is the starting text, and a message in the body replaces it. Only the
  // body's message goes straight into the details; "None" matches none of the searches further
  // down.
  std::string errText = enclosure.Err ? enclosure.Err.Message() : "None";
  if (const Json* err = Member(body, "error")) {
    errText = Text(*err, "message");
    details.push_back(errText);
  }

  ModuleHealth(modules.of[RedfishModuleAnswers::kHealthA], address, "IOModuleAFRU", details);
  ModuleHealth(modules.of[RedfishModuleAnswers::kHealthB], address, "IOModuleBFRU", details);

  int64_t slot = 0;
  std::string moduleMAC;
  // Both modules are tried and a later match overwrites an earlier one. The slot is 1 for A, 2 for
  // B and 0 when neither names the address.
  for (auto [index, number] : {std::pair{&modules.of[RedfishModuleAnswers::kInterfaceA], 1},
                               std::pair{&modules.of[RedfishModuleAnswers::kInterfaceB], 2}}) {
    std::string hostName, mac;
    if (!ModuleInterface(*index, address, hostName, mac)) continue;
    if (hostName != "<nil>") dv->Hostname = fmt::Sprintf("%s.%s", hostName, global::Ctx().host.OSDomain);
    // The MAC address is a provisional ID and name. Both branches below replace the ID; the name
    // survives only without a storage and without a reverse host name.
    dv->ID = dv->Name = moduleMAC = mac;
    slot = number;
  }

  auto q = std::make_shared<Query>();
  q->Devices = device::NewDevices();
  // The device goes into the list now and is filled in afterwards through the same pointer.
  q->Devices->Members.push_back(dv);

  // The enclosure identifies itself by the storage its links name.
  const Json* links = Member(body, "Links");
  // Points into `body`, which must stay unchanged until the last use.
  const Json* storage = nullptr;
  if (links) {
    auto it = links->find("Storage");
    if (it != links->end() && it->is_array() && !it->empty() && (*it)[0].is_object()) storage = &(*it)[0];
  }
  const std::string reverseName = osx::LookupHostNameFromIPAddress(address);

  if (!storage) {
    dv->ID = httpx::MakeID(address);
    if (!reverseName.empty()) dv->Name = reverseName;
    else if (moduleMAC.empty()) dv->Name = "Unknown";
    dv->Self = enclosure.URL;
    dv->IPAddresses = device::NewIPAddresses({address});
    // The three checks run in turn on a text that each match rewrites, and the last match sets the
    // status. A body message "401 Unauthorized" gives the details "401 Unauthorized" and
    // "Unauthorized"; the shortened text then matches neither later check.
    if (errText.find("Unauthorized") != std::string::npos) {
      dv->Status = cim::NewStatus(65545, 0);
      errText = "Unauthorized";
      details.push_back(errText);
    }
    if (auto open = errText.find('('); errText.find("Client.Timeout") != std::string::npos &&
                                        open != std::string::npos) {
      dv->Status = cim::NewStatus(17, 0);
      // Keeps what stands between the first parentheses: "Get x (Client.Timeout exceeded)" becomes
      // "Client.Timeout exceeded". Without a closing one the rest of the text is kept.
      const auto close = errText.find(')', open + 1);
      errText = errText.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
      details.push_back(errText);
    }
    if (errText.find("no route to host") != std::string::npos) {
      dv->Status = cim::NewStatus(18, 0);
      errText = "Lost Communication";
      details.push_back(errText);
    }
    // When no check matched, the Status is the one UnknownDeviceSummary supplied, so that function
    // has to provide one.
    dv->Status->Details = details;
    q->Self = enclosure.URL;
    return URLCollectionData{.URL = enclosure.URL, .Byte = schema::Document(q).DataAndSchema()};
  }

  dv->SystemType = global::NewSystemType(global::SystemTypeStorageN);
  std::string storageID = Text(*storage, "@odata.id");
  // Takes the last path segment in lower case: "/redfish/v1/Storage/ABC" gives "abc". Without a
  // slash, rfind gives npos, npos + 1 wraps to 0 and the whole text is kept.
  storageID = Lower(storageID.substr(storageID.rfind('/') + 1));
  const std::string serial = Text(body, "SerialNumber");
  std::string id = storageID;
  // The suffix separates two chassis that name the same storage: "abc" with serial "X1-A" becomes
  // "abc-A", and with "X1-B" it becomes "abc-B". Other serials leave the storage ID as it is.
  if (serial.find("-A") != std::string::npos) id = fmt::Sprintf("%v-A", storageID);
  else if (serial.find("-B") != std::string::npos) id = fmt::Sprintf("%v-B", storageID);
  dv->ID = dv->Name = id;
  dv->SerialNumber = serial;
  // A reverse lookup result takes precedence over the host name the module gave.
  if (!reverseName.empty()) dv->Hostname = reverseName;
  dv->Model = Text(body, "Model");
  dv->Manufacturer = Text(body, "Manufacturer");
  dv->SlotNumber = slot;
  dv->Capabilities = cim::NewCapabilities(
      {cim::NewCapability(3), cim::NewCapability(15), cim::NewCapability(31), cim::NewCapability(47202)});
  const std::string base = httpx::ProtocolHostPort(r);

  // The firmware of the module that answered for it, A before B.
  std::string fwName = "Vendor Firmware", fwVersion = "Unknown", fwType = "Dedicated";
  bool post = false;
  // B is consulted only when A has an answer that does not count, which includes a failed read. If
  // B's answer does not count either, the name is emptied and the type becomes "Unknown". `post`
  // is true only when a version was found.
  if (const Facts* a = First(modules.of[RedfishModuleAnswers::kFirmwareA], address)) {
    if (auto v = FirmwareVersion(*a)) {
      fwVersion = *v;
      post = true;
    } else if (const Facts* b = First(modules.of[RedfishModuleAnswers::kFirmwareB], address)) {
      if (auto vb = FirmwareVersion(*b)) {
        fwVersion = *vb;
        post = true;
      } else {
        fwName = "";
        fwType = "Unknown";
      }
    }
  }
  dv->OperatingSystem = cim::NewOperatingSystem(
      fmt::Sprintf("%sStorage/Devices/%s/OperatingSystem/?IPAddress=%s", base, id, address), fwName, fwVersion, fwType,
      post);

  // The status from the chassis health and state.
  const Json* status = Member(body, "Status");
  const std::string health = status ? Text(*status, "Health") : "<nil>";
  const std::string state = status ? Text(*status, "State") : "<nil>";
  int64_t healthCode = cim::HealthUnknownN, stateCode = cim::SystemStateUnknownN;
  // Health is judged first, and "StandbyOffline" matters only when the health is none of the three
  // values. "Enabled" and "Absent" are applied afterwards whatever the health: "Warning" with
  // "Enabled" gives a degraded health, a warning detail and the in-service state.
  if (health == "OK") {
    healthCode = cim::HealthOkN;
  } else if (health == "Warning") {
    details.push_back("Warning: One or more components have Warning status.");
    healthCode = cim::HealthDegradedWarningN;
  } else if (health == "Critical") {
    details.push_back("Critical: One or more components have Critical status.");
    healthCode = cim::HealthCriticalFailureN;
  } else if (state == "StandbyOffline") {
    details.push_back("Not available: Device reporting limited functionality.");
    stateCode = cim::SystemStateNotAvailableN;
  }
  if (state == "Enabled") stateCode = cim::SystemStateInServiceN;
  else if (state == "Absent") stateCode = 65543;
  dv->Status = cim::NewStatus(stateCode, healthCode);
  // Set after NewStatus, which replaces the whole status. The details hold the body's error
  // message, the module healths and the chassis warning, in that order.
  dv->Status->Details = details.empty() ? std::vector<std::string>{"None"} : details;
  dv->IPAddresses = device::NewIPAddresses({address});
  dv->Self = fmt::Sprintf("%sStorage/Devices/%s/?IPAddress=%s", base, id, address);

  q->Self = dv->Self;
  // The structure is built for this request first; the lines below then overwrite or reset fields
  // so that it describes the conversion, and must stay after this call.
  q->InformationStructure = informationStructure::New(r, httpx::JoinURIs({"/Storage/Devices/", id}), false);
  auto& info = *q->InformationStructure;
  info.Name = "Redfish\xC2\xAE API converted to Veltrane API (DRALT)";
  info.HTTPPort = 0;
  info.OwningOrganization = "DMTF (Redfish\xC2\xAE API) and the Veltrane API standards group (DRALT)";
  info.URI = "/Query/ for DRALT (/redfish/v1 for Redfish\xC2\xAE API)";
  info.StructureDescription = "This document converts an enclosure's DMTF Redfish\xC2\xAE API resources to the Veltrane API.";
  std::string redfishVersion;
  if (const std::string type = Text(body, "@odata.type"); type.find('.') != std::string::npos) {
    // Cuts out the part between the first two dots: "#Chassis.v1_14_0.Chassis" gives "v1_14_0",
    // then "v1.14.0". A type without a dot leaves the version empty.
    redfishVersion = type.substr(type.find('.') + 1);
    redfishVersion = redfishVersion.substr(0, redfishVersion.find('.'));
    std::replace(redfishVersion.begin(), redfishVersion.end(), '_', '.');
  }
  info.Version = "Redfish\xC2\xAE API: " + redfishVersion + ", DRALT: " + informationStructure::APIVersionText;
  info.Self.reset();
  info.MaximumThreads.reset();
  info.TimeoutMultiplier.reset();
  info.LogLevel.reset();
  info.Orchestration.reset();
  info.Discovery.reset();
  info.LDAPSettings.reset();
  // The entry keeps the enclosure's URL, while the document's Self points to this service.
  return URLCollectionData{.URL = enclosure.URL, .Byte = schema::Document(q).DataAndSchema()};
}

}  // namespace veltrane::system
