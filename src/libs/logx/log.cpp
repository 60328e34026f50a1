#include "libs/logx/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

namespace veltrane::logx {

Logger Debug("DEBUG: ");
Logger Info("INFO: ");
Logger Warning("WARNING: ");
Logger Error("ERROR: ");

namespace {

// The one writer of the process. Everything in it is guarded by mu: lines
// are written under its shared hold (one write() each, so that requests
// logging at once do not queue behind each other), changes of the output
// under its exclusive hold.
struct RotatingWriter {
  std::shared_mutex mu;
  std::string path;      // "" = standard output
  std::string level = "info";
  int64_t maximumLogFileSize = 0;
  int fd = STDOUT_FILENO;  // current output
};

RotatingWriter& Writer() {
  static RotatingWriter w;
  return w;
}

void PrintStdout(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

void DisableAll() {
  Debug.SetEnabled(false);
  Info.SetEnabled(false);
  Warning.SetEnabled(false);
  Error.SetEnabled(false);
}

// Applies the level text; w.mu is held.
veltrane::Error ApplyLevelLocked(const std::string& level) {
  DisableAll();
  if (level == "debug") {
    Debug.SetEnabled(true);
    Info.SetEnabled(true);
    Warning.SetEnabled(true);
    Error.SetEnabled(true);
  } else if (level == "info") {
    Info.SetEnabled(true);
    Warning.SetEnabled(true);
    Error.SetEnabled(true);
  } else if (level == "warning") {
    Warning.SetEnabled(true);
    Error.SetEnabled(true);
  } else if (level == "error") {
    Error.SetEnabled(true);
  } else {
    auto err = fmt::Errorf("Invalid log level entered; value:%v", level);
    PrintStdout(err.Message());
    return err;
  }
  return {};
}

void CloseOutputLocked(RotatingWriter& w) {
  if (w.fd != STDOUT_FILENO && w.fd >= 0) ::close(w.fd);
  w.fd = STDOUT_FILENO;
}

// Opens the log file and applies the level; w.mu is held.
void OpenLogWriterLocked(RotatingWriter& w) {
  int fd = ::open(w.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    PrintStdout(fmt::Sprintf("Error opening log file for output, error:%+v", std::strerror(errno)));
  } else {
    w.fd = fd;
  }
  ApplyLevelLocked(w.level);
}

// Configures the writer; w.mu is held.
void ConfigureLocked(RotatingWriter& w, const std::string& path, const std::string& level, int64_t limit) {
  CloseOutputLocked(w);
  w.path = path;
  w.level = level;
  w.maximumLogFileSize = limit;
  bool valid = false;
  for (auto l : LogLevels) valid = valid || l == level;
  if (!valid) {
    PrintStdout(fmt::Sprintf("Using default logging level, input %s not valid.", level));
    w.level = "info";
  }
  if (!w.path.empty()) {
    std::error_code ec;
    auto dir = std::filesystem::path(w.path).parent_path();
    if (!dir.empty()) {
      std::filesystem::create_directories(dir, ec);
      if (!ec) std::filesystem::permissions(dir, std::filesystem::perms(0755), ec);
      if (ec && !std::filesystem::is_directory(dir)) {
        PrintStdout(fmt::Sprintf("Error creating path for log file output, error:%+v", ec.message()));
        return;
      }
    }
    OpenLogWriterLocked(w);
    return;
  }
  ApplyLevelLocked(w.level);
}

// What the log file needs before the next line; w.mu is held either way.
enum class FileTurn { Write, Recreate, Rotate };
FileTurn NextTurn(const RotatingWriter& w) {
  if (w.path.empty() || w.fd == STDOUT_FILENO) return FileTurn::Write;
  struct stat st {};
  if (::stat(w.path.c_str(), &st) != 0) return errno == ENOENT ? FileTurn::Recreate : FileTurn::Write;
  return st.st_size > w.maximumLogFileSize ? FileTurn::Rotate : FileTurn::Write;
}

void WriteAll(int fd, std::string_view line) {
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Lines up to this size go out in one write() that no other line splits.
constexpr std::size_t kAtomicLine = 4096;

void WriteLine(std::string_view line) {
  auto& w = Writer();
  if (line.size() <= kAtomicLine) {
    std::shared_lock shared(w.mu);
    if (NextTurn(w) == FileTurn::Write) {
      WriteAll(w.fd, line);
      return;
    }
  }
  std::lock_guard lock(w.mu);
  switch (NextTurn(w)) {
    case FileTurn::Recreate:
      ConfigureLocked(w, std::string(w.path), std::string(w.level), w.maximumLogFileSize);
      break;
    case FileTurn::Rotate: {
      CloseOutputLocked(w);
      std::string old = w.path + ".old";
      ::unlink(old.c_str());
      ::rename(w.path.c_str(), old.c_str());
      OpenLogWriterLocked(w);
      break;
    }
    case FileTurn::Write:
      break;
  }
  // A disabled logger after a reconfiguration still gets its line out of the
  // way, exactly like a line written just before the change.
  WriteAll(w.fd, line);
}

}  // namespace

bool QueryIsSecret(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  path = path.substr(0, path.find('/'));
  constexpr std::string_view kSignin = "signin";
  if (path.size() != kSignin.size()) return false;
  for (size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
    if (c != kSignin[i]) return false;
  }
  return true;
}

std::string LoggableURI(std::string_view requestURI, std::string_view path) {
  if (!QueryIsSecret(path)) return std::string(requestURI);
  return std::string(requestURI.substr(0, requestURI.find('?')));
}

namespace {

// "YYYY/MM/DD HH:MM:SS." of the second last formatted on this thread: lines
// come many to a second, and only their microseconds differ.
struct SecondStamp {
  time_t second = -1;
  char text[24];
  int size = 0;
};

void AppendDigits(std::string& out, unsigned long v, int width) {
  char buf[20];
  for (int i = width - 1; i >= 0; --i, v /= 10) buf[i] = char('0' + v % 10);
  out.append(buf, size_t(width));
}

}  // namespace

void FormatLine(std::string& out, std::string_view prefix, const std::source_location& where,
                std::string_view msg) {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  thread_local SecondStamp stamp;
  if (stamp.second != ts.tv_sec) {
    struct tm tm {};
    ::gmtime_r(&ts.tv_sec, &tm);
    stamp.size = std::snprintf(stamp.text, sizeof stamp.text, "%04d/%02d/%02d %02d:%02d:%02d.", tm.tm_year + 1900,
                               tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (stamp.size < 0 || stamp.size >= int(sizeof stamp.text)) stamp.size = 0;
    stamp.second = ts.tv_sec;
  }
  std::string_view file = where.file_name();
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  out.reserve(out.size() + prefix.size() + stamp.size + 7 + file.size() + msg.size() + 12);
  out += prefix;
  out.append(stamp.text, size_t(stamp.size));
  AppendDigits(out, static_cast<unsigned long>(ts.tv_nsec / 1000), 6);
  out.push_back(' ');
  out += file;
  out.push_back(':');
  char line[12];
  auto [end, ec] = std::to_chars(line, line + sizeof line, where.line());
  out.append(line, ec == std::errc() ? size_t(end - line) : 0);
  out += ": ";
  out += msg;
  if (msg.empty() || msg.back() != '\n') out.push_back('\n');
}

void Logger::Emit(const std::source_location& where, std::string_view msg) const {
  std::string line;
  FormatLine(line, prefix_, where, msg);
  WriteLine(line);
}

void SetLogging(const std::string& logFile, const std::string& logLevel, int64_t maximumLogFileSize) {
  auto& w = Writer();
  std::lock_guard lock(w.mu);
  ConfigureLocked(w, logFile, logLevel, maximumLogFileSize);
}

veltrane::Error SetLogLevel(const std::string& logLevel) {
  auto& w = Writer();
  std::lock_guard lock(w.mu);
  w.level = logLevel;
  return ApplyLevelLocked(logLevel);
}

std::string GetLogLevel() {
  auto& w = Writer();
  std::shared_lock lock(w.mu);
  return w.level;
}

std::string GetLogFilePath() {
  auto& w = Writer();
  std::shared_lock lock(w.mu);
  return w.path;
}

}  // namespace veltrane::logx
