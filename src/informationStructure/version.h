#pragma once

#include <string_view>

namespace veltrane::informationStructure {

// The API version string, a build setting.
inline constexpr const char* APIVersion = VELTRANE_API_VERSION;
// The API's name, as the information resource and its usage text give it.
inline constexpr std::string_view kAPIName = "Veltrane API";

}  // namespace veltrane::informationStructure
