// Where the test program finds the source tree (fixtures, stand-in tools)
// and the service's executable. The values are compiled into one file only
// (paths.cpp), so the other test files compile the same in every clone and
// build folder and are shared through the compiler cache.
//
//   std::string dir = std::string(VELTRANE_SOURCE_DIR) + "/tests/fixtures";
#pragma once

namespace veltrane::testpaths {
extern const char kSourceDir[];
extern const char kBinary[];
// The service built with the settings only tests use (support/seams.cpp).
extern const char kSeamsBinary[];
}  // namespace veltrane::testpaths

#define VELTRANE_SOURCE_DIR (::veltrane::testpaths::kSourceDir)
#define VELTRANE_BINARY (::veltrane::testpaths::kBinary)
#define VELTRANE_SEAMS_BINARY (::veltrane::testpaths::kSeamsBinary)
