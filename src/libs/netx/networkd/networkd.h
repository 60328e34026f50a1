// The systemd-networkd ".network" files of the storage blade: one file per
// interface, read into records, written back from a record, and the service
// restarted to apply them.
//
//   auto [list, err] = networkd::NewInterfaces();
//   std::string alias = networkd::AliasFromInterfaceName(list, "eth0");  // "eth0" from 10-eth0.network
//
//   networkd::Interface port{.Filename = "10-eth0.network", .Name = "eth0", .DHCP = networkd::DhcpIPv4};
//   if (Error err = port.CreateOrUpdate(runner)) ...;  // also removes other files naming eth0
//   if (Error err = port.ServiceRestart(runner)) ...;
//
// Only the keys of `Interface` are understood. Everything else in a file is
// ignored when reading and kept when the file is rewritten.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/logx/exec.h"
#include "platform/error/error.h"

namespace veltrane::netx::networkd {

inline constexpr std::string_view DhcpYes = "yes";
inline constexpr std::string_view DhcpNo = "no";
inline constexpr std::string_view DhcpIPv4 = "ipv4";
inline constexpr std::string_view DhcpIPv6 = "ipv6";

// The directory of the interface files (tests point it elsewhere).
extern std::string NetworkdFileDirectory;

// One interface file. A present value may be empty; the file text treats
// absent and empty differently (see String).
struct Interface {
  std::string Filename{};  // name inside NetworkdFileDirectory, e.g. "10-eth0.network"
  std::optional<std::string> UseDomains{};
  std::optional<std::string> Name{};  // the interface the file matches
  std::optional<std::string> DHCP{};
  std::optional<std::string> DNS{};
  std::optional<std::string> Domains{};
  std::optional<std::string> Address{};  // address/prefix
  std::optional<std::string> Gateway{};
  std::optional<std::string> MTUBytes{};  // decimal, held as text

  // The file text of the record alone: [Match], [DHCP] (UseDomains "true"
  // only), [Network], [Address], [Route], [Link], each line ending in "\n".
  std::string String() const;
  // The Address value, empty when absent.
  std::string ID() const;
  // Writes the file `Filename` (replacing it whole: temp file and rename),
  // keeping the lines of an existing file that the record does not model,
  // then removes other files that name the same interface. Values are
  // checked first; a value that could change the meaning of the file is
  // refused. `execSource` is not used.
  Error CreateOrUpdate(const logx::ExecSource& execSource) const;
  // Restarts systemd-networkd; the error text is the command's error text.
  Error ServiceRestart(const logx::ExecSource& execSource) const;
};

using Interfaces = std::vector<std::shared_ptr<Interface>>;

// Reads every ".network" file of NetworkdFileDirectory, in directory order.
// A file that cannot be read is skipped with a warning; a file that cannot
// be understood fails the whole listing.
std::pair<Interfaces, Error> NewInterfaces();

// The record of one file's bytes (Filename not set). Keys are matched to the
// fields without regard to letter case; the section a key stands in is not
// looked at; the last of repeated keys wins.
std::pair<std::shared_ptr<Interface>, Error> BytesToInterface(std::string_view b);

// Interface name -> file name; the last file naming an interface wins.
std::map<std::string, std::string> NameToFileMap(const Interfaces& list);

// The alias part of the file name of `ifaceName` ("eth0" for
// "10-eth0.network"); empty when the interface has no file or the name has
// no alias part.
std::string AliasFromInterfaceName(const Interfaces& list, const std::string& ifaceName);

// Checks the values of a record for writing: nothing that could end a line,
// start an escape or hide a second key, and addresses, prefixes and numbers
// that parse as such. Exposed for tests.
Error ValidateInterface(const Interface& iface);

}  // namespace veltrane::netx::networkd
