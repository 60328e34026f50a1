// The host's network interfaces with their addresses.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/json/record.h"

namespace veltrane::netx {

// One host network interface. Addresses are in address/prefix form.
struct Interface {
  std::string MacAddress;  // lower-case "aa:bb:..."; empty when the interface has none (never serialised)
  std::string Name;
  std::string IPv4Address;               // the last address that passes IsIPv4Address
  std::string IPv6Address;               // the last address that does not
  std::vector<std::string> IPAddresses;  // every address, in the order the system lists them

  static constexpr auto JSONFields() {
    return json::Describe(json::Field("MacAddress", &Interface::MacAddress, json::Internal),
                          JSON_FIELD(Interface, Name, json::Optional), JSON_FIELD(Interface, IPv4Address),
                          JSON_FIELD(Interface, IPv6Address), JSON_FIELD(Interface, IPAddresses));
  }
};

using Interfaces = std::vector<std::shared_ptr<Interface>>;

// Lists the host's interfaces in the system's order. A non-empty
// `ifaceFilter` is a regular expression that must match a non-empty part of
// an interface's name for the interface to be listed. Never fails: a listing
// error is logged and gives an empty list.
Interfaces NewInterfaces(const std::string& ifaceFilter);

}  // namespace veltrane::netx
