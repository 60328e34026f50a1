// The enclosure's ZoneSets: the fixed sets of its model with the one in
// force marked, and its own zoning as a custom set, from the zoning state
// of its storage document.
#include "libs/logx/log.h"
#include "libs/redfishclient/redfishclient.h"
#include "redfish/enclosure.h"
#include "redfish/read.h"
#include "zoneset/zoneset.h"

namespace veltrane::redfish::detail {

namespace {

// The host each SAS connector stands for in a zoning line.
std::string HostName(const std::string& connector) {
  static constexpr std::string_view kPrefix = "SAS Connector ";
  if (connector.size() == kPrefix.size() + 1 && connector.starts_with(kPrefix)) {
    const char n = connector.back();
    if (n >= '1' && n <= '6') return std::string("Host ") + static_cast<char>(n - 1);
  }
  return connector;
}

}  // namespace

void ZoneSets(Read& rd) {
  if (!rd.matched || (!rd.component.empty() && rd.component != "ZoneSets")) return;
  logx::Debug.Print("GET ZoneSets Info...");
  const std::string encID = rd.deviceID;
  auto skeleton = std::make_shared<zoneset::ZoneSets>();
  skeleton->Self = rd.Link({"ZoneSets"});
  rd.dv.Set("ZoneSets", skeleton);
  if (rd.component != "ZoneSets" && !rd.full) return;

  const Doc doc = rd.rd.Gated("Storage Info", "/redfish/v1/Systems/Self/Storage/" +
                                                  redfishclient::PathSegment(rd.storageID));
  std::shared_ptr<zoneset::Type> type = zoneset::NewType(0);
  const Json empty = Json::object();
  const Json& storage = doc ? *doc : empty;
  if (storage.contains("Actions")) {
    const Json& actions = Object(storage, "Actions", "ZoneSets");
    if (actions.contains("Oem")) {
      const Json& tmq = Object(Object(actions, "Oem", "ZoneSets: Actions"), "TMQ", "ZoneSets: Actions");
      if (tmq.contains("#Storage.Zoning")) {
        const Json& zoning = Object(tmq, "#Storage.Zoning", "ZoneSets: Actions");
        auto uri = zoning.find("ImageURI");
        type = zoneset::NewType(uri != zoning.end() && !uri->is_null() ? 1 : 0);
      }
    }
  }
  skeleton->Type = type;
  if (!storage.contains("Status")) return;
  const Json& status = Object(storage, "Status", "ZoneSets");
  if (!status.contains("Oem")) return;
  const Json& zoning =
      Object(Object(Object(status, "Oem", "ZoneSets: Status"), "TMQ", "ZoneSets: Status"), "Zoning", "ZoneSets");

  std::string active = "0";
  std::vector<std::string> config;
  if (StringIs(zoning, "status", "ENABLED")) {
    const Json& lines = Object(zoning, "config", "ZoneSets: Zoning");
    // The first connector's slots, as a whole, name the set in force.
    active = zoneset::activeFromSlotList(Text(lines, "SAS Connector 1"));
    if (active == "4")
      for (const auto& [name, value] : lines.items()) config.push_back(" " + HostName(name) + " : " + Text(value));
  }
  zoneset::ZoneSetsPtr sets = zoneset::New(rd.r, false, active, encID, rd.dv.Model.value_or(""), type,
                                           rd.componentID, config);
  rd.dv.Set("ZoneSets", sets);
  if (!rd.componentID.empty() && (rd.componentID.size() != 1 || rd.componentID[0] < '0' || rd.componentID[0] > '4'))
    rd.dv.Set("ZoneSets", zoneset::ZoneSetsPtr());
}

}  // namespace veltrane::redfish::detail
