// The enclosure management blade's address change: the whole IPv4 and IPv6
// configuration of its management interface handed to "config_network".
#include "libs/logx/log.h"
#include "libs/netx/httpx/address.h"
#include "libs/netx/httpx/writer.h"
#include "network/port/internal.h"
#include "platform/fmt/fmt.h"

namespace veltrane::network::port {

namespace httpx = netx::httpx;

namespace {

// Text that does not parse belongs to neither family, so asking for IPv6 (v4 false) does not let
// garbage through as "not IPv4".
bool IsFamily(std::string_view text, bool v4) {
  httpx::IP ip;
  return httpx::ParseIP(text, ip) && ip.IsIPv4() == v4;
}

bool IsPrefix(std::string_view text, int max) {
  // Three characters at most keep n at 999 or below, so the sum cannot overflow; "0064" is refused
  // for its length although its value would fit.
  if (text.empty() || text.size() > 3) return false;
  int n = 0;
  for (char c : text) {
    // Digits only, so a sign or a blank fails. "64" becomes 6, then 6 * 10 + 4 = 64; "129" gets
    // through the loop and fails against a max of 128.
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n <= max;
}

// Without c in the text, find gives npos and min cuts it down to the size, so the whole text comes
// back.
std::string BeforeChar(std::string_view s, char c) { return std::string(s.substr(0, std::min(s.find(c), s.size()))); }

// The values handed to the tool must be what they claim to be: an address
// of its family, a prefix length, a known word. Nothing else (no option,
// no blank) reaches its argument list.
std::string Invalid(const ConfigNetworkInputs& c) {
  // An empty value passes, since it is left out of the argument list later; ok is worked out
  // before the call and ignored in that case.
  auto check = [](const std::string& v, bool ok, std::string_view what) -> std::string {
    return v.empty() || ok ? std::string() : fmt::Sprintf("Invalid %s:%q", what, v);
  };
  // All six checks run while the list is built; the first failure in this order is the one
  // reported.
  for (const std::string& e : {
           check(c.ipv4Address, IsFamily(c.ipv4Address, true), "IPv4Address"),
           check(c.ipv4Netmask, IsFamily(c.ipv4Netmask, true), "IPv4 netmask"),
           check(c.ipv4Gateway, IsFamily(c.ipv4Gateway, true), "IPv4Gateway"),
           check(c.ipv6Address, IsFamily(c.ipv6Address, false), "IPv6Address"),
           check(c.ipv6CIDR, IsPrefix(c.ipv6CIDR, 128), "IPv6 prefix length"),
           check(c.ipv6Gateway, IsFamily(c.ipv6Gateway, false), "IPv6Gateway"),
       })
    if (!e.empty()) return e;
  return {};
}

}  // namespace

// The request names one family but the command line carries both, so the other family's values
// come from the listing in ports. With null ports they start empty and are not passed at all.
void handlerPutNetworkTmq(const PortsPtr& ports, component::base::Call& c, const Port& reqPort) {
  logx::Info.Printf("Changing port:%+v", reqPort.String());
  if (RefuseStaticWithoutAddress(c, reqPort)) return;
  const int64_t origin = reqPort.AddressOrigin ? reqPort.AddressOrigin->ID.value_or(0) : 0;
  const std::string v4 = reqPort.IPv4Address.value_or("");
  const std::string v6 = reqPort.IPv6Address.value_or("");

  // What the listing found, changed for the one address family the body names.
  ConfigNetworkInputs cfg = ports ? ports->config : ConfigNetworkInputs{};
  // An IPv4 address wins: a static request with both addresses changes IPv4 only. With neither,
  // the IPv6 branch refuses it for lack of a slash.
  if (origin == cim::NetworkAddressOriginStaticN && !v4.empty()) {
    cfg.ipv4AO = "static";
    // The tool takes address and mask as separate arguments, so the text before the slash goes
    // here and the mask is derived from the whole CIDR text.
    cfg.ipv4Address = BeforeChar(v4, '/');
    std::string mask, hex;
    if (Error err = httpx::NetmaskFromCidr(v4, mask, hex))
      return c.Refuse(400, fmt::Sprintf("Error getting netmask from IP, error:%+v", err.Message()));
    cfg.ipv4Netmask = mask;
    // A gateway missing from the body keeps the listed one; an empty one in the body replaces it
    // and so drops the argument.
    if (reqPort.IPv4Gateway) cfg.ipv4Gateway = *reqPort.IPv4Gateway;
  } else if (origin == cim::NetworkAddressOriginStaticN) {
    const size_t slash = v6.find('/');
    if (slash == std::string::npos)
      return c.Refuse(400, fmt::Sprintf("Input IP did not contain CIDR, IP:%s", v6));
    cfg.ipv6AO = "static6";
    cfg.ipv6Address = v6.substr(0, slash);
    cfg.ipv6CIDR = BeforeChar(std::string_view(v6).substr(slash + 1), '/');
    if (reqPort.IPv6Gateway) cfg.ipv6Gateway = *reqPort.IPv6Gateway;
  } else if (origin == cim::NetworkAddressOriginDhcpN || origin == cim::NetworkAddressOriginDhcpv4N) {
    cfg.ipv4AO = "dhcp";
    cfg.ipv4Address.clear();
    cfg.ipv4Netmask.clear();
    cfg.ipv4Gateway.clear();
  } else if (origin == cim::NetworkAddressOriginDhcpv6N) {
    cfg.ipv6AO = "dhcp6";
    cfg.ipv6Address.clear();
    cfg.ipv6CIDR.clear();
    cfg.ipv6Gateway.clear();
  }
  // This also reaches the family the request left alone: a listed DHCP setup may carry a gateway,
  // which must not be passed as a setting. The search matches both "dhcp" and "dhcp6".
  if (cfg.ipv4AO.find("dhcp") != std::string::npos) cfg.ipv4Gateway.clear();
  if (cfg.ipv6AO.find("dhcp") != std::string::npos) cfg.ipv6Gateway.clear();
  // The merged configuration is checked, so a bad value from the listing refuses the request too,
  // before anything runs.
  if (std::string bad = Invalid(cfg); !bad.empty()) return c.Refuse(400, bad);

  std::vector<std::string> args = {"config_network"};
  // The values go unlabelled, so this order matters. Empty ones are dropped, not passed as blanks:
  // IPv4 on DHCP with a static IPv6 gives config_network dhcp static6, then address, prefix length
  // and gateway.
  for (const std::string* v : {&cfg.ipv4AO, &cfg.ipv4Address, &cfg.ipv4Netmask, &cfg.ipv4Gateway, &cfg.ipv6AO,
                               &cfg.ipv6Address, &cfg.ipv6CIDR, &cfg.ipv6Gateway})
    if (!v->empty()) args.push_back(*v);
  auto res = ExecSource().LoggedExec(args);
  if (res.Err.ReturnCode != 0)
    return c.Refuse(400, fmt::Sprintf("handlerPutNetworkTmq returned error:{Stderr:%s ReturnCode:%d}", res.Err.Stderr,
                                      res.Err.ReturnCode));
  httpx::Page200HandlerFuncWithBody(c.w, c.r, std::nullopt);
}

}  // namespace veltrane::network::port
