// The analysis window of a read: RFC 3339 time stamps from the query, at
// most 30 days back from now, never in the future.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace veltrane::analytic {

using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

// How far back a window may reach, and how long it may be.
inline constexpr std::chrono::minutes kMaxWindow{43200};

// A date, "T", a time with an optional fraction of up to nine digits, and
// "Z" or a numeric offset ("+02:00"); none for anything else.
std::optional<TimePoint> ParseRFC3339(std::string_view s);

// The window of `start` and `end` (none when not given; a given text,
// even an empty one, must be a time stamp) at time `now`, written in UTC
// ("2024-07-01T08:00:00.5Z"); the error's text is the refusal.
struct Window {
  std::string start, end;
};
Error MakeWindow(std::optional<std::string_view> start, std::optional<std::string_view> end, TimePoint now,
                 Window& out);

}  // namespace veltrane::analytic
