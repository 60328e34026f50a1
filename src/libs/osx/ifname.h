// The check every interface or port name passes before it reaches a shell
// line or a path: a Linux interface name of letters, digits, "_", ".", "@"
// and "-", not starting with a punctuation character, 1 to 15 characters.
#pragma once

#include <string_view>

namespace veltrane::osx {

constexpr bool ValidInterfaceName(std::string_view name) {
  if (name.empty() || name.size() > 15) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum) continue;
    if (i == 0 || (c != '_' && c != '.' && c != '@' && c != '-')) return false;
  }
  return true;
}

}  // namespace veltrane::osx
