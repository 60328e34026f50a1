#include "libs/osx/power.h"

#include <string>

namespace veltrane::osx {

namespace {

bool MentionsSchedule(std::string_view out) {
  std::string lower(out);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower.find("scheduled") != std::string::npos;
}

}  // namespace

Error Shutdown(const logx::ExecSource& execSource, bool reboot, uint64_t minuteDelay) {
  std::string line = reboot ? "sudo shutdown -r" : "sudo shutdown -P";
  if (minuteDelay > 0) line += " " + std::to_string(minuteDelay);
  // Depending on the init system the schedule is announced on standard
  // output or on standard error: both are read.
  line += " 2>&1";
  auto res = execSource.LoggedShell(line);
  if (res.Err.ReturnCode == 0 && MentionsSchedule(res.Output)) return {};
  std::string text = res.Err.ReturnCode != 0 ? res.Err.Stderr : "shutdown did not report a schedule";
  if (!res.Output.empty()) text += ": " + res.Output;
  return Error(std::move(text));
}

}  // namespace veltrane::osx
