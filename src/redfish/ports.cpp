// The enclosure's Adapters (none: the collection's links only) and Ports (the
// management interface of each I/O module), the I/O module the request
// reached (SlotNumber) and the port IDs the controllers link to.
#include <stdexcept>

#include "component/base/element.h"
#include "libs/cim/records.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/address.h"
#include "libs/netx/httpx/uri.h"
#include "network/adapter/adapter.h"
#include "network/port/port.h"
#include "network/port/portid.h"
#include "redfish/enclosure.h"
#include "redfish/read.h"

namespace veltrane::redfish::detail {

namespace httpx = netx::httpx;
namespace port = network::port;

namespace {

// The number of leading one bits of a contiguous IPv4 mask; 0 otherwise
// (also for a text that is no IPv4 address).
int PrefixLength(const std::string& mask) {
  httpx::IP ip;
  if (!httpx::ParseIP(mask, ip) || !ip.IsIPv4()) return 0;
  const uint32_t m = (uint32_t{ip.bytes[0]} << 24) | (uint32_t{ip.bytes[1]} << 16) | (uint32_t{ip.bytes[2]} << 8) |
                     uint32_t{ip.bytes[3]};
  const int ones = __builtin_popcount(m);
  const uint32_t contiguous = ones == 0 ? 0 : ~uint32_t{0} << (32 - ones);
  return m == contiguous ? ones : 0;
}

// The port of one I/O module's Ethernet interface document; its ID (empty
// without an address or MAC address) goes to `portID`.
port::PortPtr ModulePort(Read& rd, const Json& net, std::string_view module, int64_t slot, std::string& portID) {
  auto p = std::make_shared<port::Port>();
  p->Base = std::make_shared<component::base::Base>();
  p->initializeSchemas(true);
  // A text that does not parse counts as 0, so the speed is then 0; "1000" gives 1000000000.
  p->Speed = Number(Text(net, "SpeedMbps")) * 1000000;
  if (Text(net, "LinkStatus") == "LinkUp") {
    p->LinkStatus = true;
    p->CablePresent = true;
  } else {
    p->LinkStatus = false;
  }
  p->MTUBytes = 1500;
  std::string address;
  // A missing or null list is passed over and leaves the address empty; any other value that is
  // not a list ends the read with InvalidAnswer.
  if (auto v4 = net.find("IPv4Addresses"); v4 != net.end() && !v4->is_null()) {
    p->NetworkType = cim::NewNetworkType(cim::NetworkTypeIPv4NetworkN);
    if (!v4->is_array()) throw InvalidAnswer("Ports: \"IPv4Addresses\" is not a list");
    // Only a list of exactly one entry is used. With none or several, the address stays empty, and
    // neither the slot number nor the host name is touched.
    if (v4->size() == 1) {
      const Json& entry = v4->front();
      if (!entry.is_object()) throw InvalidAnswer("Ports: the \"IPv4Addresses\" entry is not an object");
      const int prefix = PrefixLength(Text(entry, "SubnetMask"));
      address = Text(entry, "Address");
      if (address == rd.address() || address == HostPart(rd.address())) {
        rd.slotNumber = slot;
        // Fills in only a Hostname that is present but empty, as the lookup in EnclosureStatus may
        // leave it. A found name is kept, and an unset one stays unset.
        if (rd.dv.Hostname && rd.dv.Hostname->empty()) {
          std::string name = Lower(Text(net, "HostName"));
          for (char& c : name)
            if (c == ':') c = '-';
          rd.dv.Hostname = name;
        }
      }
      p->IPv4Address = address + "/" + std::to_string(prefix);
      const std::string origin = Lower(Text(entry, "AddressOrigin"));
      p->AddressOrigin = cim::NewAddressOrigin(origin == "dhcp" ? 65536 : origin == "static" ? 3 : 0, false);
      p->IPv4Gateway = Text(entry, "Gateway");
    }
  }
  const std::string mac = Lower(Text(net, "PermanentMACAddress"));
  p->MACAddress = mac;
  // The ID must be made before the links and associations below, which embed it; the caller's copy
  // later serves to pick the requested port.
  portID = port::MakeID(mac, address).first;
  p->Base->ID = portID;
  p->Base->Self = rd.Link({"Ports", portID});
  p->Base->Status = cim::NewStatus(16, 5);
  p->Controllers = httpx::JoinURLAndURI(rd.deviceURL, {"Controllers", "?Ports=" + portID, "&IPAddress=" + rd.address()});
  p->Associations =
      std::map<std::string, std::vector<std::string>>{{"Controllers", {std::string(module)}}, {"Ports", {portID}}};
  // Overwrites the read's shared state and health with the values of the port's own status, for
  // the sections that run after this one.
  rd.stateStatus = 16;
  rd.healthStatus = 5;
  return p;
}

}  // namespace

void Adapters(Read& rd) {
  if (!rd.component.empty() && rd.component != "Adapters") return;
  logx::Debug.Print("GET Adapters Info...");
  auto a = std::make_shared<network::adapter::Adapters>();
  a->Bases = std::make_shared<component::base::Bases>();
  a->Bases->Self = rd.Link({"Adapters"});
  a->Bases->HTTPInformationSchema = component::base::ElementMethodSchema(component::base::ElementMethods::ReadOnly);
  rd.dv.Set("Adapters", std::move(a));
}

void Ports(Read& rd) {
  // A Controllers request runs this too, because the port IDs are filled in here and the
  // Controllers section comes later.
  if (rd.component.empty() || rd.component == "Ports" || rd.component == "Controllers") {
    logx::Debug.Print("GET Ports Info...");
    auto ps = std::make_shared<port::Ports>();
    ps->Bases = std::make_shared<component::base::Bases>();
    ps->Bases->Self = rd.Link({"Ports"});
    ps->Bases->HTTPInformationSchema = component::base::ElementMethodSchema(component::base::ElementMethods::ReadOnly);
    port::PortPtr a, b;
    // An absent document leaves its pointer null and its port ID as it was.
    if (rd.docs.iomANet) a = ModulePort(rd, *rd.docs.iomANet, "IOModuleAFRU", 1, rd.iomaPortID);
    if (rd.docs.iomBNet) b = ModulePort(rd, *rd.docs.iomBNet, "IOModuleBFRU", 2, rd.iombPortID);
    for (const port::PortPtr& p : {a, b})
      if (p) ps->Members.push_back(p);
    // Both modules are read before the choice, since either may set the slot number and each sets
    // its own port ID. An ID that matches neither leaves the collection empty.
    if (!rd.componentID.empty()) {
      ps->Members.clear();
      if (!rd.iomaPortID.empty() && rd.componentID == rd.iomaPortID)
        ps->Members.push_back(a);
      else if (!rd.iombPortID.empty() && rd.componentID == rd.iombPortID)
        ps->Members.push_back(b);
    }
    rd.dv.Set("Ports", std::move(ps));
  }
  rd.dv.SlotNumber = rd.slotNumber;
}

}  // namespace veltrane::redfish::detail
