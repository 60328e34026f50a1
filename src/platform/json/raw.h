// A JSON document kept as its text and written verbatim (a drive's SMART
// data inserted into a medium's document).
#pragma once

#include <string>

namespace veltrane::json {

struct RawJSON {
  std::string text;  // a complete JSON value
  void AppendJSON(std::string& out, bool indent = false, int depth = 0) const { out += text; }
};

}  // namespace veltrane::json
