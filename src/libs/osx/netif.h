// Facts of one network interface of the host, read afresh on every call:
// link speed, link state, carrier, default gateway and whether the
// interface takes its address by DHCP. The kernel's files answer the first
// four when the runner works on this machine (osx::ReadsKernel); otherwise,
// and for DHCP, the host tools through the runner.
//
//   int64_t bps = osx::NetworkSpeed(runner, "eth0", false);    // 10000000000
//   bool up = osx::NetworkLinkStatus(runner, "eth0");
//   std::string gw = osx::IPGateway(runner, "eth0", "inet", "");
//   auto [dhcp, err] = osx::IsDhcp(runner, "eth0", "inet", host);
//
// A name that is not a plain interface name runs nothing and gives the
// empty value (with a warning).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "libs/logx/exec.h"
#include "platform/error/error.h"

namespace veltrane::osx {

class HostFacts;

// Local configuration that IsDhcp reads (tests point them elsewhere).
extern std::string NetworkInterfacesFilePath;  // /etc/network/interfaces
extern std::string NetplanDirectory;           // /etc/netplan

// Link speed in bits per second; 0 when it cannot be read. With
// `switchPorts` (the network switch) a port without a speed file gets the
// speed of its port entry.
int64_t NetworkSpeed(const logx::ExecSource& execSource, const std::string& iface, bool switchPorts);
// True when the link is up.
bool NetworkLinkStatus(const logx::ExecSource& execSource, const std::string& iface);
// True when a carrier is detected.
bool NetworkCablePresent(const logx::ExecSource& execSource, const std::string& iface);
// The default gateway of the interface for "inet6" or (anything else) IPv4;
// empty when there is none. `addr` does not change the result.
std::string IPGateway(const logx::ExecSource& execSource, const std::string& ifaceName, const std::string& inet,
                      const std::string& addr);
// Whether the interface is configured for DHCP, from the first source that
// can tell: /etc/network/interfaces, netplan, NetworkManager, and on CentOS
// and RHEL the ifcfg file. An error (and false) when none can.
std::pair<bool, Error> IsDhcp(const logx::ExecSource& execSource, const std::string& iface, const std::string& inet,
                              const HostFacts& host);

}  // namespace veltrane::osx
