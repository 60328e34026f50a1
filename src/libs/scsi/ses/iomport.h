// The IPv4 settings of the I/O modules' management ports, kept by the
// enclosure in vendor mode page 0x23 subpage 0x01 and read and written with
// sg_wr_mode (argument lists; the lines of the tool's output are picked
// here).
//
//   auto origin = ses::GetAddressOrigin(0, &runner, "/dev/sg3");
//   ses::ConfigNetworkInputs in{.ipv4AO = "Static", .ipv4Address = "10.0.0.5",
//                               .ipv4Netmask = "255.255.255.0"};
//   if (Error err = ses::SetSESNetworkConfiguration("IOModuleA", &runner, "/dev/sg3", in)) ...
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "libs/cim/records.h"
#include "libs/logx/exec.h"
#include "platform/error/error.h"

namespace veltrane::scsi::ses {

struct ConfigNetworkInputs {
  std::string ipv4AO;  // "Static" or "DHCP"; anything else writes nothing
  std::string ipv4Address;
  std::string ipv4Netmask;
  std::string ipv4Gateway;  // may be empty
  // Carried along, never written to the page.
  std::string ipv6AO;
  std::string ipv6Address;
  std::string ipv6CIDR;
  std::string ipv6Gateway;
};

// The address origin of module `iomIndex` (0, 1 or 2): DHCPv4, static, or
// unknown when it cannot be read. Never null.
std::shared_ptr<cim::AddressOrigin> GetAddressOrigin(int iomIndex, const logx::ExecSource* execSource,
                                                     const std::string& deviceHandle);
// The subnet mask and gateway of module `iomIndex` in dotted decimal, or "".
std::string GetIPMask(int iomIndex, const logx::ExecSource* execSource, const std::string& deviceHandle);
std::string GetIPGateway(int iomIndex, const logx::ExecSource* execSource, const std::string& deviceHandle);
// Writes the settings of the module named by `iomID` ("...IOModuleA..." or
// "...IOModuleB...").
Error SetSESNetworkConfiguration(std::string_view iomID, const logx::ExecSource* execSource,
                                 const std::string& deviceHandle, const ConfigNetworkInputs& inputs);
// Address, mask and gateway as four comma-separated hex bytes each (a
// gateway that is not four parts: 00,00,00,00).
std::tuple<std::string, std::string, std::string> getIpInfo(const ConfigNetworkInputs& inputs);

}  // namespace veltrane::scsi::ses
