// The host's name and addresses: reading and changing the host name, the
// host's own IP addresses, and name <-> address lookups.
//
//   std::string name = osx::OSHostname(runner);
//   if (Error err = osx::SetOSHostname(runner, "db2")) ...;   // running name, /etc/hostname, /etc/hosts
//   auto [ips, err] = osx::FindIP("[a-fA-F0-9:\\.]*", ".*");  // {"127.0.0.1", "::1", ...}
//   std::string ip = osx::LookupIPAddressFromHostname(runner, "db2.example.com");
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "libs/logx/exec.h"
#include "platform/error/error.h"

namespace veltrane::osx {

// The files a host-name change rewrites.
inline constexpr const char* HostnameFilePath = "/etc/hostname";
inline constexpr const char* HostsFilePath = "/etc/hosts";

// The host name as the runner's host reports it (`hostname`); empty on
// failure. On this machine the answer is kept until the kernel's name
// changes (one read at a time).
std::string OSHostname(const logx::ExecSource& execSource);

// Changes the name of the host the service runs on: the running name, then
// /etc/hostname, then the name columns of /etc/hosts. Changes run one at a
// time. The running name is set back when /etc/hostname cannot be written.
Error SetOSHostname(const logx::ExecSource& execSource, const std::string& hostname);

// Letters, digits, "-" and "."; not starting with "-" or "."; labels of at
// most 63 characters.
Error ValidateHostname(const std::string& hostname);

// The host's own addresses, without prefix lengths and without repeats, of
// the interfaces whose name `filterIface` finds a non-empty match in, whose
// address/prefix text `filterIP` finds a non-empty match in (an empty
// expression takes all). An error when none is found or an expression does
// not compile.
std::pair<std::vector<std::string>, Error> FindIP(const std::string& filterIP, const std::string& filterIface);

// The first name the system resolver gives for the address; empty when it
// has none.
std::string LookupHostNameFromIPAddress(const std::string& ipAddress);

// The first address nslookup gives for the name, through the runner; empty
// on failure or for a text that is not a host name.
std::string LookupIPAddressFromHostname(const logx::ExecSource& execSource, const std::string& hostname);

}  // namespace veltrane::osx
