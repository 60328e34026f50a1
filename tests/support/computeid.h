// Test helper: the device ID the compute tree of a service run on this host
// gets (the machine ID, else the host name, in the resource-ID form), and
// the path of that device's accounts.
#pragma once

#include <unistd.h>

#include <fstream>
#include <string>

#include "libs/netx/httpx/uri.h"

namespace veltrane::testing {

inline std::string ComputeDeviceID() {
  std::ifstream f("/etc/machine-id");
  std::string id;
  std::getline(f, id);
  while (!id.empty() && (id.back() == ' ' || id.back() == '\r' || id.back() == '\t')) id.pop_back();
  if (id.empty()) {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    id = host;
  }
  return netx::httpx::MakeID(id);
}

inline std::string DeviceAccountsPath() { return "/Compute/Devices/" + ComputeDeviceID() + "/Accounts/"; }

}  // namespace veltrane::testing
