/*
 * Lists the host's network interfaces by joining two system sources: if_nameindex decides which
 * interfaces appear and in what order, and getifaddrs supplies hardware and IP addresses, grouped
 * by name. An optional regular expression drops names before their record is built. The texts are
 * copied out of the system's lists, which are freed here. When getifaddrs fails, the interfaces
 * are still listed, with their names but no addresses.
 */
#include "libs/netx/interfaces.h"

#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <string.h>

#include <bit>
#include <map>

#include <re2/re2.h>

#include "libs/logx/log.h"
#include "libs/netx/httpx/address.h"

namespace veltrane::netx {

namespace {

int PrefixLength(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const uint8_t* b = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int ones = 0;
  for (size_t i = 0; i < n; ++i) ones += std::popcount(static_cast<unsigned>(b[i]));
  return ones;
}

std::string AddressText(const sockaddr* addr, const sockaddr* mask) {
  httpx::IP ip;
  if (addr->sa_family == AF_INET) {
    memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, 4);
    ip.len = 4;
  } else {
    memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, 16);
    ip.len = 16;
  }
  return ip.String() + "/" + std::to_string(PrefixLength(mask));
}

std::string MacText(const sockaddr_ll* ll) {
  bool nonzero = false;
  for (int i = 0; i < ll->sll_halen; ++i) nonzero |= ll->sll_addr[i] != 0;
  // A hardware address of zeros, as the loopback interface has, counts as none.
  if (!nonzero) return "";
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < ll->sll_halen; ++i) {
    if (i > 0) s.push_back(':');
    s.push_back(hex[ll->sll_addr[i] >> 4]);
    s.push_back(hex[ll->sll_addr[i] & 0xF]);
  }
  return s;
}

struct Found {
  std::string mac;
  std::vector<std::string> addrs;
};

}  // namespace

Interfaces NewInterfaces(const std::string& ifaceFilter) {
  Interfaces out;
  struct if_nameindex* names = if_nameindex();
  if (names == nullptr) {
    logx::Error.Printf("NewInterfaces error getting interfaces:%+v", std::string(strerror(errno)));
    return out;
  }

  // One pass over the address list, grouped by interface name.
  std::map<std::string, Found, std::less<>> found;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      if (a->ifa_addr == nullptr || a->ifa_name == nullptr) continue;
      const int family = a->ifa_addr->sa_family;
      if (family == AF_PACKET) {
        found[a->ifa_name].mac = MacText(reinterpret_cast<const sockaddr_ll*>(a->ifa_addr));
      } else if (family == AF_INET || family == AF_INET6) {
        found[a->ifa_name].addrs.push_back(AddressText(a->ifa_addr, a->ifa_netmask));
      }
    }
    freeifaddrs(list);
  }

  std::unique_ptr<RE2> filter;
  if (!ifaceFilter.empty()) {
    filter = std::make_unique<RE2>(ifaceFilter, RE2::Quiet);
    if (!filter->ok())
      logx::Error.Printf("NewInterfaces filter %q does not compile: %s", ifaceFilter, filter->error());
  }

  // The array ends with an entry whose index is 0 and whose name is null.
  for (struct if_nameindex* n = names; n->if_index != 0 && n->if_name != nullptr; ++n) {
    const std::string name = n->if_name;
    if (filter) {
      // A filter that does not compile skips each interface, so the result is empty rather than
      // unfiltered. An empty match does not count either: "e*" finds one at the start of "lo",
      // which is then skipped.
      re2::StringPiece match;
      if (!filter->ok() ||
          !filter->Match(name, 0, name.size(), RE2::UNANCHORED, &match, 1) || match.empty()) {
        logx::Debug.Printf("NewInterfaces skipping Adapter with ID:%v, not matching filter:%s", name,
                           ifaceFilter);
        continue;
      }
    }
    logx::Debug.Printf("NewInterfaces adding Adapter with ID:%v", name);
    auto iface = std::make_shared<Interface>();
    if (auto it = found.find(name); it != found.end()) {
      iface->MacAddress = it->second.mac;
      for (auto& addr : it->second.addrs) {
        if (httpx::IsIPv4Address(addr))
          iface->IPv4Address = addr;
        else
          iface->IPv6Address = addr;
        // Moved last, because the assignments above still need the text.
        iface->IPAddresses.push_back(std::move(addr));
      }
    }
    iface->Name = name;
    out.push_back(std::move(iface));
  }
  if_freenameindex(names);
  return out;
}

}  // namespace veltrane::netx
