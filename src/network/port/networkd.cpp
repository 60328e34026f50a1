// The storage blade's ports as its systemd-networkd files configure them,
// and its address change: the file rewritten and the network service
// restarted.
#include "libs/netx/networkd/networkd.h"

#include <re2/re2.h>

#include <charconv>

#include "global/devicetype.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/uri.h"
#include "libs/netx/httpx/writer.h"
#include "libs/schema/document.h"
#include "libs/schema/passes.h"
#include "network/port/internal.h"
#include "platform/fmt/fmt.h"

namespace veltrane::network::port {

namespace httpx = netx::httpx;
namespace networkd = netx::networkd;

namespace {

// An absent DHCP setting compares unequal to each constant and so counts as static, as does any
// value not named here.
int64_t OriginOfDHCP(const std::optional<std::string>& dhcp) {
  if (dhcp == networkd::DhcpYes || dhcp == networkd::DhcpIPv4) return cim::NetworkAddressOriginDhcpv4N;
  if (dhcp == networkd::DhcpIPv6) return cim::NetworkAddressOriginDhcpv6N;
  return cim::NetworkAddressOriginStaticN;
}

}  // namespace

// Joins two sources by interface name: the files decide which interfaces appear, and the host's
// list supplies their live addresses. A host interface without a file is left out. Returns null
// when the files cannot be read, so callers must test the result.
PortsPtr newPortsFromNetworkD(http::Request& r, const std::string& ifaceFilter, const std::string& addrFilter,
                              bool registerRoutes) {
  // This listing is only raw material: no routes are registered and no associations built, since
  // both are settled for the final ports below.
  PortsPtr host = newPortsFromNet(r, ifaceFilter, addrFilter, false, false);
  auto [files, err] = networkd::NewInterfaces();
  if (err) {
    logx::Error.Printf("NewPortFromNetworkD error getting interfaces:%+v", err.Message());
    return nullptr;
  }
  const bool blade = global::DeviceType == global::DeviceSaranthStorageBladeN;
  std::vector<Listed> listed;
  base::Associations associations;
  for (const auto& file : files) {
    // A file that names no interface configures none.
    if (!file || !file->Name) continue;
    const std::string& name = *file->Name;
    if (!FilterMatches(ifaceFilter, name)) {
      logx::Debug.Printf("Skipping filtered interface:%+v, filter:%+v", name, ifaceFilter);
      continue;
    }
    if (file->Filename.find("hidden") != std::string::npos) {
      logx::Debug.Printf("Skipping interface with filename that contains 'hidden', interface: %+v", name);
      continue;
    }
    if (!host) continue;
    // One file can yield several ports, since the host lists one member per address: an interface
    // with two addresses that pass the filter gives two ports sharing one file name.
    for (const PortPtr& hp : host->Members) {
      if (!hp || hp->adapterName != name) continue;
      // The IPv4 address comes first. The chosen address is tested against the filter and goes
      // into the ID, built in the same form as in newPortsFromNet, so the same address on the same
      // interface gets the same ID in both listings.
      std::string address = hp->IPv4Address.value_or("");
      if (address.empty()) address = hp->IPv6Address.value_or("");
      if (address.empty()) logx::Error.Printf("No IP address in the host's list for interface:%s", name);
      if (!address.empty() && !FilterMatches(addrFilter, address)) {
        logx::Debug.Printf("Skipped IP that did not meet filter; ip:%s", address);
        continue;
      }
      auto p = std::make_shared<Port>();
      p->adapterName = name;
      p->fileName = file->Filename;
      p->DNS = file->DNS;
      if (file->MTUBytes && !file->MTUBytes->empty()) {
        uint64_t mtu = 0;
        const std::string& t = *file->MTUBytes;
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), mtu);
        if (ec != std::errc() || end != t.data() + t.size())
          logx::Error.Printf("Could not convert MTUBytes to integer, error:%+v", std::string("invalid syntax: ") + t);
      }
      // The origin follows the file's DHCP setting, not the DHCP check behind the host's listing,
      // so the two listings can differ for one port.
      p->AddressOrigin = cim::NewAddressOrigin(OriginOfDHCP(file->DHCP), false);
      p->IPv4Address = hp->IPv4Address;
      p->IPv6Address = hp->IPv6Address;
      p->IPv4Gateway = hp->IPv4Gateway;
      p->IPv6Gateway = hp->IPv6Gateway;
      p->MACAddress = hp->MACAddress;
      p->MTUBytes = hp->MTUBytes;
      if (!p->IPv4Address.value_or("").empty()) {
        p->NetworkType = cim::NewNetworkType(cim::NetworkTypeIPv4NetworkN);
      } else if (!p->IPv6Address.value_or("").empty()) {
        p->NetworkType = cim::NewNetworkType(cim::NetworkTypeIPv6NetworkN);
      } else {
        const std::string detail = "No IP address for interface:" + name;
        p->status = cim::NewStatus(cim::SystemStateNotAvailableN, cim::HealthOkN);
        p->status->Details = {detail};
        logx::Warning.Print(detail);
      }
      auto [id, idErr] = MakeID(hp->MACAddress.value_or("") + "_" + name, address);
      if (idErr) {
        logx::Debug.Printf("Port returned error from MakeID, skipping interface:%s", name);
        continue;
      }
      std::string alias;
      if (blade) {
        alias = networkd::AliasFromInterfaceName(files, name);
        // On this blade the adapter link is built from the alias, so an interface without one is
        // left out rather than linked to nothing.
        if (alias.empty()) {
          logx::Error.Printf("newPortsFromNetworkD could not determine alias for interface:%+v", name);
          continue;
        }
      }
      associations[id] = {{"Ports", {id}}, {"Adapters", {httpx::MakeID(alias)}}};
      logx::Info.Printf("newPortsFromNetworkD interface %s/%s adding Id:%s", name, alias, id);
      listed.push_back({id, p});
    }
  }
  PortsPtr ps = assemble(r, std::move(listed), std::move(associations), registerRoutes);
  // Only ports that were given a status above, for want of an address, pass it on; the others keep
  // what assemble left in Base.
  for (const PortPtr& p : ps->Members)
    if (p->status && p->Base) p->Base->Status = p->status;
  ps->Load(r);
  return ps;
}

// Works in a fixed order: find the port, check the request, set the running MTU, write the file,
// restart the service, answer. Each failure answers and returns at once, so the later steps do not
// run, but steps already done are not undone.
void handlerPutNetworkD(const PortsPtr& ports, component::base::Call& c, const Port& reqPort) {
  (void)ports;
  const std::string& reqID = c.id;
  // The port is looked up in a fresh listing because the name of its configuration file, needed
  // below, is filled in only there. A null listing ends in the same 400 as an unknown ID.
  PortsPtr listing = newPortsFromNetworkD(c.r, std::string(kStorageInterfaceFilter), kIPv4AddressFilter, false);
  PortPtr match;
  if (listing) {
    for (const PortPtr& p : listing->Members)
      if (p->Base && p->Base->ID == reqID) match = p;
  }
  if (!match) return c.Refuse(400, fmt::Sprintf("Matching port ID not found for requested ID:%+v", reqID));

  static const RE2 kReserved("^0.|^127.");
  if (reqPort.IPv4Address && RE2::PartialMatch(*reqPort.IPv4Address, kReserved))
    return c.Refuse(400, "Invalid IPv4 address; matches '^0.|^127.'");
  // The restriction is judged by the file's name, not the interface's, and applies only when the
  // request carries an MTU.
  if (reqPort.MTUBytes && match->fileName.find("management") != std::string::npos)
    return c.Refuse(400, fmt::Sprintf("MTUBytes not writeable for management ports: %s", match->adapterName));

  const int64_t origin = reqPort.AddressOrigin ? reqPort.AddressOrigin->ID.value_or(0) : 0;
  const bool isStatic = origin == cim::NetworkAddressOriginStaticN;
  networkd::Interface iface;
  iface.Filename = match->fileName;
  iface.Name = match->adapterName;
  if (isStatic) {
    // Only one address goes into the file: if the request has both families, IPv4 wins and the
    // IPv6 address is not used.
    if (!reqPort.IPv4Address.value_or("").empty()) {
      iface.Address = reqPort.IPv4Address;
    } else if (!reqPort.IPv6Address.value_or("").empty()) {
      iface.Address = reqPort.IPv6Address;
    } else {
      return c.Refuse(400, "Ports Handler put call missing address input with Address Origin STATIC.");
    }
    iface.DHCP = std::string(networkd::DhcpNo);
  } else if (origin == cim::NetworkAddressOriginDhcpv6N) {
    // An origin that is neither static nor DHCPv6 ends in the last branch and writes DHCP for
    // IPv4.
    iface.DHCP = std::string(networkd::DhcpIPv6);
  } else {
    iface.DHCP = std::string(networkd::DhcpIPv4);
  }
  if (reqPort.DNS) iface.DNS = reqPort.DNS;
  // The file takes one gateway, and IPv4 again comes first. A gateway is passed on whatever the
  // origin, also with DHCP.
  if (reqPort.IPv4Gateway) {
    iface.Gateway = reqPort.IPv4Gateway;
  } else if (reqPort.IPv6Gateway) {
    iface.Gateway = reqPort.IPv6Gateway;
  }
  if (reqPort.MTUBytes) iface.MTUBytes = std::to_string(*reqPort.MTUBytes);
  // Every value is checked before anything changes: a refused file must not
  // leave a changed MTU behind.
  if (Error err = networkd::ValidateInterface(iface))
    return c.Refuse(400, fmt::Sprintf("Error creating or updating port information, error:%+v", err.Message()));

  // The MTU is set on the running interface before the file is written; if ifconfig fails, the
  // file stays as it was and the service is not restarted.
  if (iface.MTUBytes) {
    auto res = ExecSource().LoggedExec({"ifconfig", match->adapterName, "mtu", *iface.MTUBytes});
    if (res.Err.ReturnCode != 0)
      return c.Refuse(500,
                      isStatic ? fmt::Sprintf("Error calling ifconfig, error:%+v", res.Err.Stderr) : res.Err.Stderr);
  }
  // Dropped before the file is written, so that a changed MTU or a failed write does not leave
  // facts from before the change in use.
  DropInterfaceFacts();
  if (Error err = iface.CreateOrUpdate(ExecSource()))
    return c.Refuse(400, fmt::Sprintf("Error creating or updating port information, error:%+v", err.Message()));
  const Error restarted = iface.ServiceRestart(ExecSource());
  // Dropped a second time because a listing running during the write or the restart may have
  // stored facts of the old settings. It comes before the result is tested, so a failed restart
  // clears them too, and the new listing below reads afresh.
  DropInterfaceFacts();
  if (restarted)
    return c.Refuse(400, fmt::Sprintf("Error restarting network services, error:%+v", restarted.Message()));
  // A static change is answered without a listing, since the caller already knows the address it
  // asked for.
  if (isStatic) return httpx::Page200HandlerFuncWithBody(c.w, c.r, std::nullopt);
  // The port as it is now (its interface may already show an address).
  PortsPtr now = NewPorts(c.r, RE2::QuoteMeta(match->adapterName), kIPv4AddressFilter, false);
  httpx::Page200HandlerFuncWithBody(c.w, c.r, now ? schema::Document(now).Data() : std::string("null"));
}

}  // namespace veltrane::network::port
