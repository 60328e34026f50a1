/*
 * Turns the optional start and end texts of a query into a checked window written in UTC.
 * ParseRFC3339 reads fixed character positions through Digits and returns a nanosecond time point;
 * MakeWindow compares those points with the caller's `now`, fills in a missing side and formats
 * both. `out` is written only after every check has passed, so a refusal leaves it untouched.
 */
#include "analytic/window.h"

#include "libs/es/es.h"
#include "libs/logx/log.h"

namespace veltrane::analytic {

namespace {

// Accepts exactly `n` decimal digits, so signs and blanks are refused.
bool Digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<TimePoint> ParseRFC3339(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h, mi, sec;
  // The length test comes before the direct indexing: 20 characters is the shortest valid form,
  // which also makes s[19] readable below.
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || s[10] != 'T' || !Digits(s, 11, 2, h) || s[13] != ':' || !Digits(s, 14, 2, mi) ||
      s[16] != ':' || !Digits(s, 17, 2, sec))
    return std::nullopt;
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!date.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  std::size_t at = 19;
  int64_t nanos = 0;
  if (s[at] == '.') {
    std::size_t digits = 0;
    ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      if (++digits > 9) return std::nullopt;
      nanos = nanos * 10 + (s[at] - '0');
      ++at;
    }
    if (digits == 0) return std::nullopt;
    // Scales the fraction to nanoseconds: ".5" gives 5, then eight multiplications by ten give
    // 500000000.
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  minutes offset{0};
  // When the text ends right after the fraction, `at` equals the size; both length tests then fail
  // before s[at] is read.
  if (at == s.size() - 1 && s[at] == 'Z') {
    // UTC
  } else if (at + 6 == s.size() && (s[at] == '+' || s[at] == '-') && s[at + 3] == ':') {
    int oh, om;
    if (!Digits(s, at + 1, 2, oh) || !Digits(s, at + 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
    offset = hours{oh} + minutes{om};
    if (s[at] == '-') offset = -offset;
  } else {
    return std::nullopt;
  }
  // The offset is subtracted to reach UTC: 10:00 at "+02:00" becomes 08:00.
  return TimePoint{sys_days{date}} + hours{h} + minutes{mi} + seconds{sec} + nanoseconds{nanos} - offset;
}

Error MakeWindow(std::optional<std::string_view> start, std::optional<std::string_view> end, TimePoint now,
                 Window& out) {
  using namespace std::chrono;
  std::optional<TimePoint> s, e;
  if (start) {
    s = ParseRFC3339(*start);
    if (!s) return Error("Invalid StartTimestamp");
    if (*s < now - kMaxWindow) return Error("Invalid StartTimestamp, it cannot be older than 30 days from current date");
  }
  if (end) {
    e = ParseRFC3339(*end);
    if (!e) return Error("Invalid EndTimestamp");
    if (*e > now) return Error("Invalid EndTimestamp, it cannot be in the future");
  }
  if (s && e) {
    if (*s > *e) return Error("StartTimestamp should be less than EndTimestamp");
    const double span = duration<double, std::ratio<60>>(*e - *s).count();
    logx::Debug.Printf("Time difference in minutes: %v", span);
    if (*e - *s > kMaxWindow) return Error("Maximum timespan between start and end time can be 30 days");
  }
  if (!s) s = now - kMaxWindow;
  if (!e) e = now;
  // The cast is needed where system_clock ticks more coarsely than nanoseconds; finer digits are
  // cut off there.
  out.start = es::TimestampRFC3339Nano(system_clock::time_point(duration_cast<system_clock::duration>(s->time_since_epoch())));
  out.end = es::TimestampRFC3339Nano(system_clock::time_point(duration_cast<system_clock::duration>(e->time_since_epoch())));
  return {};
}

}  // namespace veltrane::analytic
