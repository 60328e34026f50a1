// The host's own addresses: which addresses the service reports as its own
// (HostIPs) and which internal ones it keeps apart (HostHiddenIPs), and the
// access URLs printed once per process.
//
//   system::DoInit(runner, ifaceIP, ifaceName, timeoutMultiplier);  // start-up, once
//   global::Ctx().settings.ipDiscovery = system::IPDiscovery;      // rerun after each server start
//   system::IPDiscovery();
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "libs/logx/exec.h"
#include "platform/error/error.h"

namespace veltrane::system {

// Keeps the command runner, the address and interface-name filters (RE2
// patterns, either may be empty) and the timeout multiplier.
void DoInit(const logx::ExecSource* execSource, const std::string& ifaceIP, const std::string& ifaceName,
            double timeoutMultiplier);

// Works HostIPs and HostHiddenIPs out again; the first run in the process
// also prints the access URLs to standard output. Runs are serialised. The
// interfaces are read again only when the kernel has told of an address or
// link change (or the filters, the device type or TIRN_DOCKER changed) since
// the last run; otherwise the lists stand as they are.
void IPDiscovery();

// The timeout multiplier start-up handed over (1 until then).
double TimeoutMultiplier();
// The command runner start-up handed over (null until then).
const logx::ExecSource* Runner();

// Removes the internal addresses (loopback, link-local, 169.254.0.x,
// unspecified) from `addresses` on the device types that hide them, and
// returns the removed ones.
std::vector<std::string> platformHostIPsFilter(std::vector<std::string>& addresses);

// The access-URL block for `addresses` and the ports in force.
std::string AccessURLs(const std::vector<std::string>& addresses, const std::optional<int>& httpPort,
                       const std::optional<int>& httpsPort);

// Forgets that the access URLs were printed and the last run; the next run
// watches the caller's network namespace (tests only).
void ResetForTest();

}  // namespace veltrane::system
