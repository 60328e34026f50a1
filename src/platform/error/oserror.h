// Errors of operating-system calls on a path, worded "op path: reason" with
// the reason in lower case ("open /x: no such file or directory").
#pragma once

#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace veltrane {

inline Error PathError(std::string_view op, std::string_view path, int errnum) {
  std::string msg;
  msg.reserve(op.size() + path.size() + 40);
  msg.append(op).append(" ").append(path).append(": ");
  size_t at = msg.size();
  msg += std::strerror(errnum);
  if (at < msg.size()) msg[at] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[at])));
  return Error(std::move(msg));
}

}  // namespace veltrane
