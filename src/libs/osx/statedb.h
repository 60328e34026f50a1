// The switch's state database as redis-dump prints it: one JSON object whose
// keys are "<TABLE><sep><name>[<sep>...]" and whose values hold the entry's
// fields under "value".
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace veltrane::osx {

// Calls `entry` with the key split at `sep` (every part, the table's name
// first) and the fields of every entry whose key has at least `minParts`
// parts, in the order of the text. Entries of any other shape (too few key
// parts, no "value" object) are passed over with a debug line; text that is
// no JSON object gives no call.
void ForEachStateEntry(std::string_view text, char sep, std::size_t minParts,
                       const std::function<void(const std::vector<std::string_view>& parts,
                                                const nlohmann::json& fields)>& entry);

// The same for "|" keys, with the name (the key's part after the first
// "|", up to the next one).
void ForEachStateEntry(std::string_view text,
                       const std::function<void(std::string name, const nlohmann::json& fields)>& entry);

// The text of field `name` of an entry's fields: a string as it is, another
// value as JSON, a missing field as empty text.
std::string StateField(const nlohmann::json& fields, std::string_view name);

}  // namespace veltrane::osx
