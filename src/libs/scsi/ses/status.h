// Element status codes in the CIM vocabulary of the element collections.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

namespace veltrane::scsi::ses {

// The CIM system state and health of an element status code written as two
// lower-case hex digits ("00" to "0f"): unsupported and not available
// (1, 65537), OK (16, 5), critical (16, 25), noncritical (16, 10),
// unrecoverable (16, 30), not installed (65543, 65536), no access allowed
// (1, 65538); unknown and every other text (0, 0).
std::pair<int64_t, int64_t> ConvertSesStatusToCimHealth(std::string_view code);

}  // namespace veltrane::scsi::ses
