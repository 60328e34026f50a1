/*
 * Makes and clears working directories under the scratch path, and writes new files that disappear
 * unless they are finished. A NewFile goes through Create, any number of Append calls, then Close;
 * only a successful Close marks the file as kept, and otherwise the destructor unlinks it.
 */
#include "global/scratch.h"
#include "global/context.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "global/paths.h"
#include "libs/logx/log.h"
#include "platform/fmt/fmt.h"

namespace veltrane::global {

// Always UTC, whatever the host's time zone: 0 gives "19700101_00_00_00_UTC".
std::string FileStamp(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::Sprintf("%04d%02d%02d_%02d_%02d_%02d_UTC", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                      tm.tm_min, tm.tm_sec);
}

std::string FileStamp() { return FileStamp(std::time(nullptr)); }

std::pair<std::string, Error> MakeScratchDir(const std::string& name) {
  // The name must be a single path component, so that the directory lands directly inside the
  // scratch directory.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    return {"", fmt::Errorf("invalid working directory name %q", name)};
  // mkdir itself tests whether a name is free, so two callers cannot get the same directory.
  // "bundle" is tried first, then "bundle_1" up to "bundle_99".
  for (int i = 0; i < 100; ++i) {
    std::string path = JoinPath(Ctx().paths.scratch, i == 0 ? name : fmt::Sprintf("%s_%d", name, i));
    if (::mkdir(path.c_str(), 0700) == 0) {
      // The mode must not depend on the umask.
      ::chmod(path.c_str(), 0700);
      return {path, {}};
    }
    if (errno != EEXIST) return {"", fmt::Errorf("mkdir %s: %s", path, std::strerror(errno))};
  }
  return {"", fmt::Errorf("mkdir %s: %s", JoinPath(Ctx().paths.scratch, name), std::strerror(EEXIST))};
}

void RemoveScratchEntries(std::string_view prefix) {
  // Every name starts with an empty prefix, so without this check the whole scratch directory
  // would be cleared.
  if (prefix.empty()) return;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(Ctx().paths.scratch, ec)) {
    if (!e.path().filename().string().starts_with(prefix)) continue;
    std::error_code rec;
    // remove_all does not follow links: a link goes, its target stays.
    std::filesystem::remove_all(e.path(), rec);
    if (rec) logx::Warning.Printf("Error removing %s: %s", e.path().string(), rec.message());
  }
}

NewFile::~NewFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!kept_ && !path_.empty()) ::unlink(path_.c_str());
}

Error NewFile::Create(std::string path, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fmt::Errorf("open %s: %s", path, std::strerror(errno));
  ::fchmod(fd, mode);
  fd_ = fd;
  // Set only after the exclusive open succeeds, so a Create refused because the file exists does
  // not make the destructor delete that file.
  path_ = std::move(path);
  return {};
}

Error NewFile::Append(std::string_view data) {
  if (fd_ < 0) return fmt::Errorf("write %s: file not open", path_);
  // write may take only part of the data, so the loop drops what was written and continues with
  // the rest.
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fmt::Errorf("write %s: %s", path_, std::strerror(errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Error NewFile::Close() {
  if (fd_ < 0) return fmt::Errorf("close %s: file not open", path_);
  int fd = fd_;
  // Cleared before the close, so the destructor cannot close the same number again after a
  // failure.
  fd_ = -1;
  if (::close(fd) != 0) return fmt::Errorf("close %s: %s", path_, std::strerror(errno));
  kept_ = true;
  return {};
}

}  // namespace veltrane::global
