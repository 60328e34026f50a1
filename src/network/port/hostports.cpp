// The ports of the host's own interfaces.
#include <re2/re2.h>

#include <charconv>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "global/context.h"
#include "global/devicetype.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/address.h"
#include "libs/netx/httpx/uri.h"
#include "libs/netx/interfaces.h"
#include "libs/osx/ifname.h"
#include "libs/osx/netif.h"
#include "platform/json/parse.h"
#include "platform/sync/sharedread.h"
#include "libs/osx/textutil.h"
#include "network/port/internal.h"
#include "platform/file/file.h"

namespace veltrane::network::port {

namespace httpx = netx::httpx;

const std::string kIPv4AddressFilter =
    R"(\b((25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9])\.){3,3}(25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9])\b)";

// An IPv4 address, or an IPv6 address in any of its forms: eight full
// groups, every "::" compression, link-local with a zone, IPv4-mapped and
// IPv4-embedded.
const std::string kIPv4OrIPv6AddressFilter =
    "(" + kIPv4AddressFilter + ")|(" +
    R"(([0-9a-fA-F]{1,4}:){7,7}[0-9a-fA-F]{1,4}|)"
    R"(([0-9a-fA-F]{1,4}:){1,7}:|)"
    R"(([0-9a-fA-F]{1,4}:){1,6}:[0-9a-fA-F]{1,4}|)"
    R"(([0-9a-fA-F]{1,4}:){1,5}(:[0-9a-fA-F]{1,4}){1,2}|)"
    R"(([0-9a-fA-F]{1,4}:){1,4}(:[0-9a-fA-F]{1,4}){1,3}|)"
    R"(([0-9a-fA-F]{1,4}:){1,3}(:[0-9a-fA-F]{1,4}){1,4}|)"
    R"(([0-9a-fA-F]{1,4}:){1,2}(:[0-9a-fA-F]{1,4}){1,5}|)"
    R"([0-9a-fA-F]{1,4}:((:[0-9a-fA-F]{1,4}){1,6})|)"
    R"(:((:[0-9a-fA-F]{1,4}){1,7}|:)|)"
    R"([fF][eE]80:(:[0-9a-fA-F]{0,4}){0,4}%[0-9a-zA-Z]{1,}|)"
    R"(::([fF]{4}(:0{1,4}){0,1}:){0,1}((25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9])\.){3,3}(25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9])|)"
    R"(([0-9a-fA-F]{1,4}:){1,4}:((25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9])\.){3,3}(25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9]))"
    ")";

namespace {

// The filters come from the code (a handful of patterns), so each is
// compiled once and kept.
const RE2* Compiled(const std::string& pattern) {
  static std::mutex mu;
  // Entries are never erased and each RE2 sits behind its own unique_ptr, so a pointer handed out
  // stays valid after the lock is released and while later patterns are added. A pattern that
  // fails to compile is stored too: its error is logged once, and later calls get null without
  // another attempt.
  static std::map<std::string, std::unique_ptr<RE2>, std::less<>> cache;
  std::lock_guard lock(mu);
  auto it = cache.find(pattern);
  if (it == cache.end()) {
    auto re = std::make_unique<RE2>(pattern, RE2::Quiet);
    if (!re->ok()) logx::Error.Printf("Filter %q does not compile: %s", pattern, re->error());
    it = cache.emplace(pattern, std::move(re)).first;
  }
  return it->second->ok() ? it->second.get() : nullptr;
}

bool IsLinkLocal6(std::string_view a) { return a.starts_with("fe80:") || a.starts_with("FE80:"); }
// "169", any character, "254", any character.
bool IsLinkLocal4(std::string_view a) { return a.size() >= 8 && a.starts_with("169") && a.substr(4, 3) == "254"; }
bool IsLoopback(std::string_view a) {
  if (a.starts_with("::1")) return true;
  if (!a.starts_with("127.0.0.")) return false;
  a.remove_prefix(8);
  return !a.empty() && a.front() >= '0' && a.front() <= '9';
}

// Returns 0 for a name that is not valid, a file that cannot be read or text that does not start
// with a number. The name is checked first because it becomes part of the path.
uint64_t ReadMTU(const std::string& iface) {
  if (!osx::ValidInterfaceName(iface)) return 0;
  std::string text;
  if (file::Read("/sys/class/net/" + iface + "/mtu", text)) return 0;
  const std::string_view t = osx::TrimSpace(text);
  uint64_t mtu = 0;
  std::from_chars(t.data(), t.data() + t.size(), mtu);
  return mtu;
}

// What the kernel and the host tools tell of the interfaces, each fact of
// an interface read once for the requests of the same moment (one read in
// flight, reused for a second); a change of the ports' settings drops them.
struct FactReads {
  // Keyed by interface and address family, as eth0/4 and eth0/6; the other reads are keyed by the
  // interface name alone.
  sync::SharedRead<std::string> gateway;
  sync::SharedRead<int64_t> speed;
  sync::SharedRead<bool> link, cable;
  sync::SharedRead<std::pair<bool, Error>> dhcp;
};
FactReads& Reads() {
  // Allocated once and never freed, so a request still running while the process exits cannot find
  // it destroyed.
  static FactReads* r = new FactReads();
  return *r;
}

// The facts of one interface as one listing uses them: each asked at most
// once per listing.
class InterfaceFacts {
 public:
  // The runner is held by reference and must outlive this object; the name is moved in and owned.
  InterfaceFacts(const logx::ExecSource& exs, std::string name) : exs_(exs), name_(std::move(name)) {}
  // The shared pointer is kept in this object, so the returned reference stays valid as long as
  // the object does, even if DropInterfaceFacts clears the shared reads meanwhile.
  const std::string& Gateway(bool v6) {
    auto& g = v6 ? gw6_ : gw4_;
    if (!g) g = Reads().gateway.Get(Key(v6), [&] { return osx::IPGateway(exs_, name_, v6 ? "inet6" : "inet", ""); });
    return **g;
  }
  // The optional tells "not asked yet" from an answer of zero, so a speed of 0 is not asked for
  // again. Link and Cable treat false the same way.
  int64_t Speed() {
    if (!speed_)
      speed_ = *Reads().speed.Get(name_, [&] {
        return osx::NetworkSpeed(exs_, name_, global::DeviceType == global::DeviceNetworkN);
      });
    return *speed_;
  }
  bool Link() {
    if (!link_) link_ = *Reads().link.Get(name_, [&] { return osx::NetworkLinkStatus(exs_, name_); });
    return *link_;
  }
  bool Cable() {
    if (!cable_) cable_ = *Reads().cable.Get(name_, [&] { return osx::NetworkCablePresent(exs_, name_); });
    return *cable_;
  }
  // An error is kept like an answer: when the check fails, the interface's further addresses of
  // that family get the same error in this listing without a new call.
  std::pair<bool, Error> Dhcp(bool v6) {
    auto& d = v6 ? dhcp6_ : dhcp4_;
    // The answer does not depend on the address family: one read for both.
    if (!d) d = *Reads().dhcp.Get(name_, [&] { return osx::IsDhcp(exs_, name_, v6 ? "inet6" : "inet", global::Ctx().host); });
    return *d;
  }

 private:
  std::string Key(bool v6) const { return name_ + (v6 ? "/6" : "/4"); }
  const logx::ExecSource& exs_;
  std::string name_;
  std::optional<std::shared_ptr<const std::string>> gw4_, gw6_;
  std::optional<int64_t> speed_;
  std::optional<bool> link_, cable_;
  std::optional<std::pair<bool, Error>> dhcp4_, dhcp6_;
};

std::string Before(std::string_view s, char c) { return std::string(s.substr(0, std::min(s.find(c), s.size()))); }

}  // namespace

// Each member of FactReads has its line here; a fact added there needs one too, or listings after
// a settings change could still show its old value.
void DropInterfaceFacts() {
  FactReads& r = Reads();
  r.gateway.DropAll();
  r.speed.DropAll();
  r.link.DropAll();
  r.cable.DropAll();
  r.dhcp.DropAll();
}

// The match has to be non-empty, and RE2 takes the leftmost one: "0*" on "eth0" matches nothing at
// position 0, so the answer is false although a 0 follows later.
bool FilterMatches(const std::string& pattern, std::string_view text) {
  if (pattern.empty()) return true;
  const RE2* re = Compiled(pattern);
  if (!re) return false;
  re2::StringPiece match;
  return re->Match(text, 0, text.size(), RE2::UNANCHORED, &match, 1) && !match.empty();
}

// Called once per listed address on the same cfg, so a later address overwrites what an earlier
// one of its family set. DHCP origins record only the origin word and leave the address fields
// alone; an origin not named here, such as unknown, changes nothing.
void RecordAddress(ConfigNetworkInputs& cfg, int64_t origin, const std::string& address, bool v4) {
  if (origin == cim::NetworkAddressOriginStaticN && v4) {
    cfg.ipv4AO = "static";
    cfg.ipv4Address = Before(address, '/');
    std::string mask, hex;
    // The mask is taken only when the conversion succeeds; otherwise the earlier value stays.
    if (!httpx::NetmaskFromCidr(address, mask, hex)) cfg.ipv4Netmask = mask;
  } else if (origin == cim::NetworkAddressOriginStaticN) {
    cfg.ipv6AO = "static6";
    cfg.ipv6Address = Before(address, '/');
    // "2001:db8::5/64" gives the address 2001:db8::5 and the CIDR 64. Without a slash the CIDR
    // keeps its earlier value.
    if (const size_t slash = address.find('/'); slash != std::string::npos) {
      const std::string_view rest = std::string_view(address).substr(slash + 1);
      cfg.ipv6CIDR = Before(rest, '/');
    }
  } else if (origin == cim::NetworkAddressOriginDhcpN || origin == cim::NetworkAddressOriginDhcpv4N) {
    cfg.ipv4AO = "dhcp";
  } else if (origin == cim::NetworkAddressOriginDhcpv6N) {
    cfg.ipv6AO = "dhcp6";
  }
}

PortsPtr NewPorts(http::Request& r, const std::string& ifaceFilter, const std::string& addrFilter,
                  bool registerRoutes) {
  logx::Debug.Print("NewPorts using the host's interface list");
  return newPortsFromNet(r, ifaceFilter, addrFilter, registerRoutes, true);
}

// Builds one port per address, not per interface, and gathers the current network configuration
// along the way. The PUT code for networkd and the public listing share it; withAssociations is
// false when the caller builds its own links.
PortsPtr newPortsFromNet(http::Request& r, const std::string& ifaceFilter, const std::string& addrFilter,
                         bool registerRoutes, bool withAssociations) {
  const logx::ExecSource& exs = ExecSource();
  const netx::Interfaces ifaces = netx::NewInterfaces("");
  const bool onSwitch = global::DeviceType == global::DeviceNetworkN;

  std::vector<Listed> listed;
  std::set<std::string> seen;
  base::Associations associations;
  // Shared by all interfaces of the listing, so the last address to set a field decides it.
  ConfigNetworkInputs cfg;
  for (const auto& iface : ifaces) {
    if (!iface) continue;
    const std::string& name = iface->Name;
    if (!FilterMatches(ifaceFilter, name)) {
      logx::Info.Printf("newPortsFromNet skipping filtered interface:%+v", name);
      continue;
    }
    std::vector<std::string> addrs = iface->IPAddresses;
    const uint64_t mtu = ReadMTU(name);
    const std::string& mac = iface->MacAddress;
    bool hasIPv4 = false;
    for (const auto& a : addrs) hasIPv4 = hasIPv4 || FilterMatches(kIPv4AddressFilter, a);
    // The empty entry passes the address filter below and counts as not IPv4, so it still brings
    // in the interface's IPv6 gateway.
    if (!hasIPv4) addrs.emplace_back();  // the interface's want of an IPv4 address

    InterfaceFacts facts(exs, name);
    for (const std::string& addr : addrs) {
      if (!addr.empty() && !FilterMatches(addrFilter, addr)) {
        logx::Debug.Printf("newPortsFromNet skipped IP that did not meet filter; ip:%v", addr);
        continue;
      }
      if (IsLoopback(addr)) {
        logx::Debug.Printf("newPortsFromNet skipped IP that was filtered; ip:%v", addr);
        continue;
      }
      const bool ll6 = IsLinkLocal6(addr);
      const bool ll4 = IsLinkLocal4(addr);
      // A port without MAC or address gets no ID: only its gateway counts.
      const bool identifiable = !mac.empty() && !addr.empty();

      auto p = std::make_shared<Port>();
      p->adapterName = name;
      p->AddressOrigin = cim::NewAddressOrigin(cim::NetworkAddressOriginUnknownN, false);
      p->MACAddress = mac;
      p->MTUBytes = mtu;
      const bool v4 = httpx::IsIPv4Address(addr);
      if (v4) {
        p->IPv4Address = addr;
        // The gateways go into cfg before the ID is made, because an entry that is dropped for
        // want of an ID must still contribute its gateway.
        p->IPv4Gateway = facts.Gateway(false);
        cfg.ipv4Gateway = *p->IPv4Gateway;
      } else {
        p->IPv6Address = addr;
        p->IPv6Gateway = facts.Gateway(true);
        cfg.ipv6Gateway = *p->IPv6Gateway;
      }
      if (identifiable) {
        p->Speed = facts.Speed();
        if (onSwitch && name.find("Ethernet") != std::string::npos) {
          auto [rx, tx] = getPortLoadPercentage(name);
          p->ReceiveLoadPercentage = rx;
          p->TransmitLoadPercentage = tx;
        }
        p->LinkStatus = facts.Link();
        p->CablePresent = facts.Cable();
        int64_t origin = cim::NetworkAddressOriginUnknownN;
        // The link-local forms are settled from the text alone, which spares the DHCP query. The
        // names bound in the third condition stay in scope for the branches after it. If the query
        // fails, the origin stays unknown and the port is still listed.
        if (ll6) {
          origin = cim::NetworkAddressOriginLinkLocalN;
        } else if (ll4) {
          origin = cim::NetworkAddressOriginIPv4LinkLocalN;
        } else if (auto [dhcp, err] = facts.Dhcp(!v4); err) {
          logx::Error.Printf("newPortsFromNet error determining AddressOrigin, error:%+v", err.Message());
        } else if (dhcp) {
          origin = v4 ? cim::NetworkAddressOriginDhcpv4N : cim::NetworkAddressOriginDhcpv6N;
        } else {
          origin = cim::NetworkAddressOriginStaticN;
        }
        p->AddressOrigin = cim::NewAddressOrigin(origin, false);
      }
      if (!p->IPv4Address.value_or("").empty()) {
        p->NetworkType = cim::NewNetworkType(cim::NetworkTypeIPv4NetworkN);
      } else if (!p->IPv6Address.value_or("").empty()) {
        p->NetworkType = cim::NewNetworkType(cim::NetworkTypeIPv6NetworkN);
      } else {
        const std::string detail = "newPortsFromNet no IP address for interface:" + name;
        p->status = cim::NewStatus(cim::SystemStateNotAvailableN, cim::HealthOkN);
        p->status->Details = {detail};
        logx::Warning.Print(detail);
      }

      // The ID is made from MAC, interface name and address together, so two addresses on one
      // interface get separate ports.
      auto [id, err] = MakeID(mac + "_" + name, addr);
      if (err) {
        logx::Debug.Printf("newPortsFromNet port returned error from MakeID, skipping interface:%s", name);
        continue;
      }
      if (withAssociations) associations[id] = {{"Ports", {httpx::MakeID(id)}}, {"Adapters", {httpx::MakeID(name)}}};
      // A repeated ID keeps the first port; the later one is not listed, though its address is
      // still recorded below.
      if (seen.insert(id).second) {
        logx::Debug.Printf("newPortsFromNet adding Port, name:%s, ID:%s", name, id);
        listed.push_back({id, p});
      }
      // Link-local addresses are kept out of the configuration, so they cannot overwrite a static
      // or DHCP address found earlier.
      if (!ll6 && !ll4) RecordAddress(cfg, p->AddressOrigin->ID.value_or(0), addr, v4);
    }
  }

  PortsPtr ps = assemble(r, std::move(listed), std::move(associations), registerRoutes);
  ps->config = cfg;
  // The status is set on Base here because the Port objects are handed to assemble first; members
  // without a Base are passed over.
  for (const PortPtr& p : ps->Members) {
    if (p->Base) p->Base->Status = cim::NewStatus(cim::SystemStateInServiceN, cim::HealthOkN);
  }
  ps->Load(r);
  return ps;
}

// Returns receive load first, then transmit load. Any failure gives 0 for both, so a zero does not
// prove an idle port.
std::pair<double, double> getPortLoadPercentage(const std::string& iface) {
  if (!osx::ValidInterfaceName(iface)) return {0, 0};
  auto res = ExecSource().LoggedExec({"portstat", "-r", "-j", "-i", iface});
  if (res.Err.ReturnCode != 0) {
    logx::Error.Printf("Retrieve Port Load Percentage error: %+v", res.Err.String());
    return {0, 0};
  }
  const nlohmann::json doc = veltrane::json::ParseOrDiscarded(res.Output);
  if (!doc.is_object()) return {0, 0};
  auto it = doc.find(iface);
  if (it == doc.end() || !it->is_object()) return {0, 0};
  // Expects text such as "12.5%": the percent sign is dropped and 12.5 comes out. The number must
  // use up all the remaining text, so "12.5x" gives 0, as do an empty text, a missing key and a
  // value that is not a string.
  auto percent = [&](const char* key) -> double {
    auto v = it->find(key);
    if (v == it->end() || !v->is_string()) return 0;
    std::string text;
    for (char c : v->get<std::string>())
      if (c != '%') text += c;
    double out = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() ? out : 0;
  };
  return {percent("RX_UTIL"), percent("TX_UTIL")};
}

}  // namespace veltrane::network::port
