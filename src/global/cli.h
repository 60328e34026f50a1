// Command-line help texts shared between packages.
#pragma once

#include <string>

namespace veltrane::global {

// Usage text of the `auth` flag.
std::string CLIAuthenticationDescription();

}  // namespace veltrane::global
