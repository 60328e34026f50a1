// The service's diagnostic log: four level loggers writing through one
// rotating writer to standard output or a log file.
//
//   logx::Info.Printf("listening on %d", port);
//   logx::Error.Print("cannot start");
//
// A call at a disabled level costs one atomic load: the arguments are not
// formatted.
#pragma once

#include <atomic>
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/fmt/fmt.h"

namespace veltrane::logx {

// A format text together with the place in the source that logs it.
struct Fmt {
  std::string_view text;
  std::source_location where;
  template <typename S>
    requires std::convertible_to<const S&, std::string_view>
  Fmt(const S& s, std::source_location w = std::source_location::current())  // NOLINT: implicit by design
      : text(s), where(w) {}
};

class Logger {
 public:
  explicit Logger(std::string_view prefix) : prefix_(prefix) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool Enabled() const { return enabled_.load(std::memory_order_relaxed); }

  template <typename... Args>
  void Printf(Fmt f, const Args&... args) const {
    if (!Enabled()) return;
    std::string msg;
    fmt::Appendf(msg, f.text, args...);
    Emit(f.where, msg);
  }
  // The plain form: the message as it is.
  void Print(Fmt f) const {
    if (!Enabled()) return;
    Emit(f.where, f.text);
  }

  // Internal: enable or disable (the level decides).
  void SetEnabled(bool on) { enabled_.store(on, std::memory_order_relaxed); }
  std::string_view Prefix() const { return prefix_; }

 private:
  void Emit(const std::source_location& where, std::string_view msg) const;

  std::string_view prefix_;
  std::atomic<bool> enabled_{false};
};

extern Logger Debug;
extern Logger Info;
extern Logger Warning;
extern Logger Error;

// The valid level texts, in order.
inline constexpr std::string_view LogLevels[] = {"debug", "info", "warning", "error"};

// Configures the writer: path ("" = standard output), level and size limit.
void SetLogging(const std::string& logFile, const std::string& logLevel, int64_t maximumLogFileSize);
// Applies a level; an unknown level disables every logger and is returned as an error.
veltrane::Error SetLogLevel(const std::string& logLevel);
std::string GetLogLevel();
std::string GetLogFilePath();

// The request target as a log line or an audit record may show it. The
// sign-in route carries credentials in its query, so for any path whose
// first element is "signin" in any case (`path` is the decoded request
// path) the query is left out; other targets are shown as they came.
std::string LoggableURI(std::string_view requestURI, std::string_view path);
// True when the query of a request for `path` must never be shown.
bool QueryIsSecret(std::string_view path);

// Formats one log line (prefix, UTC stamp, file:line, message, line feed) into `out`.
void FormatLine(std::string& out, std::string_view prefix, const std::source_location& where,
                std::string_view msg);

}  // namespace veltrane::logx
