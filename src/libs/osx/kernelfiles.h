// Facts the kernel offers as files (/proc, /sys), read by the service
// itself instead of through a host tool: only when the runner works on this
// machine and keeps no exec log (a remote runner reads another machine, an
// exec log must list the commands).
//
//   if (osx::ReadsKernel(runner)) { std::string s; if (osx::ReadKernelFile("/proc/uptime", s)) ... }
#pragma once

#include <string>
#include <string_view>

#include "libs/logx/exec.h"

namespace veltrane::osx {

inline bool ReadsKernel(const logx::ExecSource& execSource) {
  return !execSource.Remote() && execSource.ExecLogFile.empty();
}

// The whole file; false (and `out` empty) when it cannot be read.
bool ReadKernelFile(const std::string& path, std::string& out);

// The gateway of the first default route of `iface` in the kernel's routing
// table of IPv4 (/proc/net/route) or IPv6 (/proc/net/ipv6_route); empty
// when it has none or the route names no gateway.
std::string DefaultGateway(const std::string& iface, bool v6);
std::string DefaultGatewayFromTable(std::string_view table, const std::string& iface, bool v6);

}  // namespace veltrane::osx
