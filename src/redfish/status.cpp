// The enclosure's own status, its address and host name, its Self link, its
// management firmware as the OperatingSystem and its stored Location.
#include "libs/cim/location.h"
#include "libs/cim/records.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/uri.h"
#include "libs/osx/hostname.h"
#include "redfish/enclosure.h"
#include "redfish/read.h"

namespace veltrane::redfish::detail {

void EnclosureStatus(Read& rd) {
  if (!rd.matched) {
    rd.stateStatus = rd.healthStatus = 0;
    rd.dv.Status = cim::NewStatus(0, 0);
    return;
  }
  logx::Debug.Print("GET Enclosure Status...");
  const Json& status = Object(*rd.docs.chassis, "Status", "Chassis");
  rd.stateStatus = rd.healthStatus = 0;
  if (StringIs(status, "Health", "OK"))
    rd.healthStatus = 5;
  else if (StringIs(status, "Health", "Warning"))
    rd.healthStatus = 10;
  else if (StringIs(status, "Health", "Critical"))
    rd.healthStatus = 25;
  else if (StringIs(status, "State", "StandbyOffline"))
    rd.stateStatus = 1;
  if (StringIs(status, "State", "Enabled")) rd.stateStatus = 16;
  if (StringIs(status, "State", "Absent")) rd.stateStatus = 65543;
  rd.dv.IPAddresses = device::NewIPAddresses({rd.address()});
  // The resolver is asked for the address without its port.
  rd.dv.Hostname = osx::LookupHostNameFromIPAddress(HostPart(rd.address()));
  rd.dv.Status = cim::NewStatus(rd.stateStatus, rd.healthStatus);
}

void SelfLink(Read& rd) {
  rd.deviceURL = netx::httpx::JoinURLAndURI(netx::httpx::ProtocolHostPort(rd.r), {kDevicesURI, rd.deviceID});
  rd.dv.Self = rd.deviceURL + "?IPAddress=" + rd.address();
}

void OperatingSystem(Read& rd) {
  if (!rd.component.empty() && rd.component != "OperatingSystem") return;
  const Doc& fw = rd.docs.iomAOobm ? rd.docs.iomAOobm : rd.docs.iomBOobm;
  // A firmware document without a textual "Version" reads "Unknown" too.
  std::string version = "Unknown";
  if (fw) {
    auto v = fw->find("Version");
    if (v != fw->end() && v->is_string()) {
      version = v->get<std::string>();
      if (!version.empty() && version.back() == '\n') version.pop_back();
    }
  }
  rd.dv.OperatingSystem =
      cim::NewOperatingSystem(rd.Link({"OperatingSystem"}), "Vendor Firmware", version, "Dedicated", true);
}

void Location(Read& rd) {
  if (returnSummary(rd.r) || rd.address().empty() || (!rd.component.empty() && rd.component != cim::LocationURI))
    return;
  logx::Debug.Print("GET Location Info...");
  // A copy of the stored record: requests served side by side never share one.
  rd.dv.Set("Location", cim::StoredLocationFor(rd.deviceID, rd.Link({cim::LocationURI})),
            device::Place::BeforeIndicatorLED);
}

}  // namespace veltrane::redfish::detail
