#pragma once

namespace veltrane::informationStructure {

// The API version string, a build setting.
inline constexpr const char* APIVersion = VELTRANE_API_VERSION;

}  // namespace veltrane::informationStructure
