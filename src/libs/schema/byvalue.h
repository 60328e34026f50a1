// A field flag of the schema passes (passes.h), given in a record's field
// list beside the flags of platform/json: the records the field holds by
// value (alone, in a list or in an optional) are documented in the schema
// forms like records held by reference. Without it a record held by value
// is a plain value there.
//
//   JSON_FIELD(R, Rules, json::Optional | schema::DocumentedByValue)
#pragma once

#include <cstdint>

namespace veltrane::schema {

inline constexpr uint32_t DocumentedByValue = 1u << 16;

}  // namespace veltrane::schema
