// The management ports of an SES enclosure's I/O modules, and their address
// change through the enclosure's vendor mode page.
#include <re2/re2.h>

#include "libs/logx/log.h"
#include "libs/netx/httpx/address.h"
#include "libs/netx/httpx/uri.h"
#include "libs/netx/httpx/writer.h"
#include "libs/scsi/ses/elements.h"
#include "libs/scsi/ses/iomport.h"
#include "libs/scsi/ses/pages.h"
#include "network/port/internal.h"
#include "platform/fmt/fmt.h"

namespace veltrane::network::port {

namespace httpx = netx::httpx;
namespace ses = scsi::ses;

namespace {

bool Has(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Empty fields are kept: "a,,b" gives three parts, and an empty text gives one empty part. The
// result therefore never is empty, which lets the caller use front() unchecked.
std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    const size_t comma = text.find(',', pos);
    out.push_back(text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}

// The number of leading one bits of a contiguous IPv4 mask; 0 otherwise.
int PrefixLength(const std::string& mask) {
  httpx::IP ip;
  if (!httpx::ParseIP(mask, ip) || !ip.IsIPv4()) return 0;
  const uint32_t m = (uint32_t{ip.bytes[0]} << 24) | (uint32_t{ip.bytes[1]} << 16) | (uint32_t{ip.bytes[2]} << 8) |
                     uint32_t{ip.bytes[3]};
  const int ones = __builtin_popcount(m);
  const uint32_t contiguous = ones == 0 ? 0 : ~uint32_t{0} << (32 - ones);
  return m == contiguous ? ones : 0;
}

bool IsDottedIPv4(const std::string& s) {
  httpx::IP ip;
  return httpx::ParseIP(s, ip) && ip.IsIPv4();
}

}  // namespace

PortsPtr NewSesPorts(std::vector<Listed> ports, http::Request& r, bool registerRoutes) {
  logx::Debug.Print("NewPorts using SES Device network info.");
  // Each port keeps its own associations and status; no Adapters link.
  PortsPtr ps = assemble(r, std::move(ports), {}, registerRoutes);
  ps->proxied = true;
  // assemble sets Base, so the prepared status can be copied only after it has run, and only
  // selected ports receive it.
  for (const PortPtr& p : ps->Members)
    if (p->status && p->Base) p->Base->Status = p->status;
  return ps;
}

PortsPtr GetSesPortsInformation(http::Request& r, const logx::ExecSource& exs, const std::string& deviceLink,
                                const std::string& deviceHandle, bool registerRoutes, const ses::Pages* pages) {
  // Declared outside the branch because pages may point at it until the end of the function.
  ses::Pages own;
  if (!pages) {
    own.DeviceHandle = deviceHandle;
    (void)own.GetSesSupportedPages(&exs, {0x00, 0x01, 0x02, 0x05, 0x07, 0x0A});
    pages = &own;
  }
  std::vector<Listed> listed;
  // When one of these pages is absent the listing stays empty, and the caller still gets a
  // collection, not a null pointer.
  if (pages->Page01 && pages->Page02 && pages->Page07) {
    static const RE2 kAddress(R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)");
    static const RE2 kMAC(R"(([0-9A-Fa-f]{2}[:-]){5}([0-9A-Fa-f]{2}))");
    const size_t n = pages->Page02->ElementEsces.size();
    auto [typeIndex, err] = pages->Page01->ElementTypeDescriptorIndex(ses::SesElementCodeEsce);
    // Adding to i instead of subtracting from the unsigned n keeps an empty element list from
    // wrapping round; with n at 0 or 1 the loop makes no pass. A failed type lookup also prevents
    // it from running.
    for (size_t i = 0; !err && i + 1 < n; ++i) {
      const ses::ElementDescriptor* d = pages->Page07->GetElementDescriptorByTypeDescriptor(typeIndex, i);
      if (!d || !d->Descriptor) continue;
      const std::string text(d->Descriptor->String());
      if (Has(text, "HEM") || Has(text, "OOBM")) continue;
      const std::vector<std::string> fields = Split(text);
      const std::string& module = fields.front();
      // Too few fields to hold a MAC address: no port can be named.
      if (!Has(module, "IOM") || fields.size() <= 5) continue;
      std::string address, mac;
      // Address and MAC are recognised by pattern, not by position, and the first matching field
      // wins for each.
      for (const std::string& f : fields) {
        if (address.empty() && RE2::PartialMatch(f, kAddress)) address = f;
        if (mac.empty() && RE2::PartialMatch(f, kMAC)) mac = f;
      }
      if (mac.empty()) continue;
      // Lower case gives the same port ID however the descriptor spells the MAC. The cast to
      // unsigned char is needed because tolower is undefined for negative values other than EOF.
      for (char& c : mac) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // MakeID refuses an empty address, so this placeholder keeps a module without an address in
      // the listing, with an "_inet" ID. The none flag below tests for the same text.
      if (address.empty()) address = "0.0.0.0";
      auto [id, idErr] = MakeID(mac, address);
      if (idErr) continue;
      const int index = static_cast<int>(i);
      const bool none = address == "0.0.0.0";
      auto p = std::make_shared<Port>();
      p->MACAddress = mac;
      p->IPv4Address = address + "/" + std::to_string(PrefixLength(ses::GetIPMask(index, &exs, deviceHandle)));
      p->AddressOrigin = ses::GetAddressOrigin(index, &exs, deviceHandle);
      p->IPv4Gateway = ses::GetIPGateway(index, &exs, deviceHandle);
      // Link, cable, MTU and speed are not read from the enclosure; all four are derived from
      // whether the module has an address.
      p->LinkStatus = !none;
      p->CablePresent = !none;
      p->MTUBytes = none ? 0 : 1500;
      p->Speed = none ? 0 : 1000000000;
      p->NetworkType = cim::NewNetworkType(cim::NetworkTypeIPv4NetworkN);
      p->Controllers = httpx::JoinURLAndURI(deviceLink, {"Controllers", "?Ports=" + id});
      // This name is what a later PUT hands on as the module to configure. For any other
      // descriptor it is empty, and handlerPutNetworkComputeProxy then refuses the change because
      // it finds no module.
      const std::string controller = Has(module, "ESCE IOMA")   ? "IOModuleAFRU"
                                     : Has(module, "ESCE IOMB") ? "IOModuleBFRU"
                                                                : "";
      p->Associations = std::map<std::string, std::vector<std::string>>{{"Controllers", {controller}},
                                                                        {"Ports", {id}}};
      p->status = cim::NewStatus(cim::SystemStateInServiceN, cim::HealthOkN);
      listed.push_back({id, p});
    }
  }
  return NewSesPorts(std::move(listed), r, registerRoutes);
}

// Translates the requested origin into the words of the SES record, checks IPv4 values and writes
// the record for the module that owns the port. Each refusal returns before the write, so a
// rejected request leaves the enclosure's settings as they were.
void handlerPutNetworkComputeProxy(const PortsPtr& ports, component::base::Call& c, const Port& reqPort,
                                   const std::string& deviceHandle) {
  const std::string& reqID = c.id;
  logx::Info.Printf("Changing port:%+v", reqPort.String());
  if (RefuseStaticWithoutAddress(c, reqPort)) return;
  const int64_t origin = reqPort.AddressOrigin ? reqPort.AddressOrigin->ID.value_or(0) : 0;
  const std::string v4 = reqPort.IPv4Address.value_or("");
  const std::string v6 = reqPort.IPv6Address.value_or("");
  // The module the port belongs to.
  std::string controllerID;
  // A null collection is treated as an empty one. The IDs must match exactly, and the module name
  // is taken from the association that GetSesPortsInformation stored on the port.
  for (const PortPtr& p : ports ? ports->Members : std::vector<PortPtr>{}) {
    if (!p->Base || p->Base->ID != reqID || !p->Associations) continue;
    auto it = p->Associations->find("Controllers");
    if (it != p->Associations->end() && !it->second.empty()) controllerID = it->second.front();
  }
  if (controllerID.empty()) return c.Refuse(400, fmt::Sprintf("No I/O module found for port:%s", reqID));

  ses::ConfigNetworkInputs cfg;  // an enclosure's record starts empty
  // IPv4 takes precedence: a static request that carries both addresses sets only the IPv4 part,
  // and the IPv6 branch is reached only without an IPv4 address.
  if (origin == cim::NetworkAddressOriginStaticN && !v4.empty()) {
    cfg.ipv4AO = "Static";
    cfg.ipv4Address = v4.substr(0, std::min(v4.find('/'), v4.size()));
    std::string mask, hex;
    if (Error err = httpx::NetmaskFromCidr(v4, mask, hex))
      return c.Refuse(400, fmt::Sprintf("Error getting netmask from IP, error:%+v", err.Message()));
    cfg.ipv4Netmask = mask;
    if (reqPort.IPv4Gateway) cfg.ipv4Gateway = *reqPort.IPv4Gateway;
  } else if (origin == cim::NetworkAddressOriginStaticN) {
    cfg.ipv6AO = "Static6";
    const size_t slash = v6.find('/');
    cfg.ipv6Address = v6.substr(0, std::min(slash, v6.size()));
    // Takes the text between the first slash and a second one, if any: "fd00::5/64" gives "64".
    // Without a second slash the count is huge and substr stops at the end of the text. Without
    // any slash the prefix stays empty.
    if (slash != std::string::npos) cfg.ipv6CIDR = v6.substr(slash + 1, v6.find('/', slash + 1) - slash - 1);
    if (reqPort.IPv6Gateway) cfg.ipv6Gateway = *reqPort.IPv6Gateway;
  } else if (origin == cim::NetworkAddressOriginDhcpN || origin == cim::NetworkAddressOriginDhcpv4N) {
    cfg.ipv4AO = "DHCP";
  } else if (origin == cim::NetworkAddressOriginDhcpv6N) {
    cfg.ipv6AO = "DHCP6";
  }
  if (Has(cfg.ipv4AO, "DHCP")) cfg.ipv4Gateway.clear();
  if (Has(cfg.ipv6AO, "DHCP")) cfg.ipv6Gateway.clear();
  // The page holds four dotted numbers per value: anything else is refused
  // before it is written.
  if (cfg.ipv4AO == "Static" && (!IsDottedIPv4(cfg.ipv4Address) || !IsDottedIPv4(cfg.ipv4Netmask) ||
                                 (!cfg.ipv4Gateway.empty() && !IsDottedIPv4(cfg.ipv4Gateway))))
    return c.Refuse(400, fmt::Sprintf("Invalid IPv4 input, address:%q gateway:%q", v4, cfg.ipv4Gateway));

  logx::Debug.Print("Update SES-based OOB Interface...");
  // The write is addressed by module name, not by port ID. A failure is logged and answered with
  // 400 and its cause; otherwise the request ends below in a 200 answer for which no body is
  // supplied.
  if (Error err = ses::SetSESNetworkConfiguration(controllerID, &ExecSource(), deviceHandle, cfg)) {
    const std::string cause = fmt::Sprintf("Could not configure the new SES-based Network Configuration: %+v",
                                           err.Message());
    logx::Warning.Print(cause);
    return c.Refuse(400, fmt::Sprintf("handlerPutNetworkComputeProxy returned error:%+v", cause));
  }
  httpx::Page200HandlerFuncWithBody(c.w, c.r, std::nullopt);
}

}  // namespace veltrane::network::port
