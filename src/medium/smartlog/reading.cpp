/*
 * Checks device handles and builds the error, timestamp and power-on time values that the drive
 * readers put in their results. The functions keep no state. Both power-on forms go through
 * Broken, so their duration text and their number fields agree.
 */
#include "medium/smartlog/reading.h"

#include "platform/fmt/fmt.h"

namespace veltrane::medium::smartlog {

// "/dev/nvme0" passes, while "/dev/nvme0n1" does not, because of the "n" after the first digit. A
// bare prefix is refused too.
bool ValidHandle(std::string_view handle) {
  std::string_view rest;
  if (handle.starts_with("/dev/sg"))
    rest = handle.substr(7);
  else if (handle.starts_with("/dev/nvme"))
    rest = handle.substr(9);
  else
    return false;
  if (rest.empty()) return false;
  for (char c : rest)
    if (c < '0' || c > '9') return false;
  return true;
}

logx::CmdError InvalidHandle(std::string_view handle) {
  // The readers take any nonzero code as failure, so -1 stops them just as a failed command would.
  return {fmt::Sprintf("not a drive's device handle: %q", handle), -1};
}

std::string ErrorText(const logx::CmdError& err) {
  return fmt::Sprintf("{Stderr:%s ReturnCode:%d}", err.Stderr, err.ReturnCode);
}

Timestamp MakeTimestamp(std::time_t t) {
  // Own tables keep the names English whatever the locale; the order follows tm_wday (Sunday is 0)
  // and tm_mon (January is 0).
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&t, &tm);
  Timestamp ts;
  ts.DateTime = fmt::Sprintf("%s %s %d %02d:%02d:%02d %d UTC", kDays[tm.tm_wday % 7], kMonths[tm.tm_mon % 12],
                             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
  ts.EpochTime = static_cast<int64_t>(t);
  return ts;
}

Timestamp Now() { return MakeTimestamp(std::time(nullptr)); }

namespace {
PowerOnTime Broken(int64_t days, int64_t hours, int64_t minutes) {
  PowerOnTime p;
  p.Days = days;
  p.Hours = hours;
  p.Minutes = minutes;
  p.Duration = fmt::Sprintf("P%dDT%dH%dM%dS", p.Days, p.Hours, p.Minutes, p.Seconds);
  return p;
}
}  // namespace

PowerOnTime PowerOnHours(int64_t hours) { return Broken(hours / 24, hours % 24, 0); }

PowerOnTime PowerOnMinutes(int64_t minutes) {
  // 1501 minutes give 1 day, 1 hour and 1 minute: "P1DT1H1M0S". Seconds stay 0.
  return Broken(minutes / 1440, minutes % 1440 / 60, minutes % 60);
}

}  // namespace veltrane::medium::smartlog
