// The service as a test steers it: the shipped executable's own code, built
// as veltrane_seams with two settings that the shipped executable never
// reads, taken from the environment before the service starts.
//
//   VELTRANE_READ_CLOCK_FILE=/path/clock    the time, in milliseconds, that
//       the reuse of host-fact reads goes by, written whole (write and
//       rename) by the test; a read that finds no regular file or no number
//       keeps the time last read (0 before any).
//   VELTRANE_JOIN_COUNT_FILE=/path/joins    one byte appended for each caller
//       that joins a shared read under way: the test holds a read open until
//       the callers it sent are in.
//
//   testing::ServiceInstall install;
//   install.RunWithTestSeams();
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/sync/sharedread.h"

namespace {

std::string clockFile, joinFile;
std::atomic<int64_t> lastClockMs{0};

// Opened without blocking and read only as a regular file: a test that
// names a pipe or a device by mistake gets the time last read, not a stall.
std::chrono::steady_clock::time_point ReadClock() {
  const int fd = ::open(clockFile.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st {};
    char buf[32];
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      int64_t ms = 0;
      if (n > 0 && std::from_chars(buf, buf + n, ms).ec == std::errc()) lastClockMs.store(ms);
    }
    ::close(fd);
  }
  return std::chrono::steady_clock::time_point(std::chrono::milliseconds(lastClockMs.load()));
}

void CountJoin() {
  const int fd = ::open(joinFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, "j", 1);
  ::close(fd);
}

// Set before main runs, so before any read of the service.
[[maybe_unused]] const bool seamsSet = [] {
  if (const char* f = std::getenv("VELTRANE_READ_CLOCK_FILE"); f != nullptr && *f != '\0') {
    clockFile = f;
    veltrane::sync::SetReuseClock(ReadClock);
  }
  if (const char* f = std::getenv("VELTRANE_JOIN_COUNT_FILE"); f != nullptr && *f != '\0') {
    joinFile = f;
    veltrane::sync::SetJoinHook(CountJoin);
  }
  return true;
}();

}  // namespace
