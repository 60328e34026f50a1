// The switch's state database as redis-dump prints it: one JSON object whose
// keys are "<TABLE>|<name>[|...]" and whose values hold the entry's fields
// under "value".
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace veltrane::osx {

// Calls `entry` with the name (the key's part after the first "|", up to
// the next one) and the fields of every entry, in the order of the text.
// Keys without "|" and entries of any other shape are passed over; text
// that is no JSON object gives no call.
void ForEachStateEntry(std::string_view text,
                       const std::function<void(std::string name, const nlohmann::json& fields)>& entry);

}  // namespace veltrane::osx
