#include "support/paths.h"

namespace veltrane::testpaths {
// They are set by the build for this file alone.
const char kSourceDir[] = VELTRANE_SOURCE_DIR_VALUE;
const char kBinary[] = VELTRANE_BINARY_VALUE;
const char kSeamsBinary[] = VELTRANE_SEAMS_BINARY_VALUE;
}  // namespace veltrane::testpaths
