// The text form of page records (their String()): indented JSON from the
// record's field description, every Item on one line.
//
//   std::string Page02::String() const { return abd::RecordText(json::MarshalIndent(*this)); }
#pragma once

#include <string>
#include <string_view>

namespace veltrane::abd {

// Indented JSON with every Item rewritten onto one line, tidied by
// goutil::PrettyJSON.
std::string RecordText(std::string_view indentedJSON);

}  // namespace veltrane::abd
