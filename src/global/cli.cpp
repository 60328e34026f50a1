/*
 * Builds the usage text of the `auth` flag from three fixed type names.
 */
#include "global/cli.h"

#include "platform/fmt/fmt.h"

namespace veltrane::global {

std::string CLIAuthenticationDescription() {
  return fmt::Sprintf("%s user authentication types; '%s', '%s', '%s'", "Veltrane API", "basic", "digest", "jwt");
}

}  // namespace veltrane::global
