// The generic value's own text (nlohmann's dump()), compiled once here:
// every file that instantiated the value's writer paid seconds of compile
// time for it. This is not the service's writer (write.h): no HTML escapes,
// keys in the value's order, nlohmann's number forms.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace veltrane::json {

// v.dump(): compact, UTF-8 as is; throws nlohmann::json::type_error on
// invalid UTF-8 in a string.
std::string Dump(const nlohmann::json& v);
std::string Dump(const nlohmann::ordered_json& v);

// v.dump(-1, ' ', false, error_handler_t::replace): as Dump, with invalid
// UTF-8 written as U+FFFD instead of throwing.
std::string DumpReplacingInvalidUTF8(const nlohmann::json& v);

// A string's own text; any other value's Dump.
std::string Text(const nlohmann::json& v);

}  // namespace veltrane::json
