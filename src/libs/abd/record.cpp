#include "libs/abd/record.h"

namespace veltrane::abd {

std::string RecordText(std::string_view indentedJSON) {
  std::string s = ItemJSONFormat(indentedJSON);
  // Tidy for reading: escaped line feeds become line breaks and no line ends
  // in white space. (Page records hold Items, not integer lists, so lists
  // are left as written.)
  std::string out;
  out.reserve(s.size());
  auto trimLine = [&] {
    while (!out.empty() && (out.back() == ' ' || out.back() == '\t' || out.back() == '\r')) out.pop_back();
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
      trimLine();
      out.push_back('\n');
      ++i;
    } else if (s[i] == '\n') {
      trimLine();
      out.push_back('\n');
    } else {
      out.push_back(s[i]);
    }
  }
  trimLine();
  return out;
}

}  // namespace veltrane::abd
