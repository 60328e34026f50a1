// What this package takes from the service that runs it. Start-up sets both
// before the first document is built; nothing here reads the service's
// settings itself.
//
//   cim::SetTreeWord([](bool proxied) { return global::GetDeviceType(proxied); });
//   cim::SetLocationsFile([] { return global::Ctx().paths.locations; });
#pragma once

#include <functional>
#include <string>

namespace veltrane::cim {

// The tree word in the usage texts' example URLs ("Compute", "Storage",
// ...); `proxied` for a Redfish-proxied device. Unset: "Compute".
void SetTreeWord(std::function<std::string(bool proxied)> word);
std::string TreeWord(bool proxied);

// The path of the locations file, asked at each load and save (it moves
// when start-up moves the persisted files). Unset: "" (no file).
void SetLocationsFile(std::function<std::string()> path);
std::string LocationsFile();

}  // namespace veltrane::cim
