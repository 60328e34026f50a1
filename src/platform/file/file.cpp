/*
 * Replaces and reads whole files, turning failed system calls into Error values that name only the
 * last component of the path. On the writing side, WriteBounded checks the size and hands over to
 * WriteAtomic; its refusal is worded by TooLarge and recognised again by OverBound from the text
 * alone. On the reading side, ReadBounded does the work and reports an outcome code, which the two
 * ReadRegular overloads turn into messages. The functions share no state, and each closes the
 * descriptor it opened before it returns.
 */
#include "platform/file/file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace veltrane::file {

namespace {

// Says what failed (the operation and the file's name), not where: the
// message may reach a client, the server's directories must not.
Error OsError(std::string_view op, const std::string& path, int err) {
  // For "/data/a.json" and ENOENT the result is "open a.json: No such file or directory"; unlike
  // PathError, the reason keeps its capital letter.
  std::string msg;
  const auto slash = path.rfind('/');
  msg.append(op).append(" ").append(slash == std::string::npos ? path : path.substr(slash + 1)).append(": ");
  msg.append(strerror(err));
  return Error(std::move(msg));
}

}  // namespace

Error WriteAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // rename replaces a file in one step only within one file system, so the temporary file goes
  // beside the target. Without a slash in the path, dir is empty and that is the working
  // directory.
  std::string tmp = dir + "." + name + ".tmp-XXXXXX";
  const int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return OsError("open", path, errno);

  // Holds the first failure. Once it is set the remaining steps are skipped, except the close,
  // which must run in either case, and the unlink that removes the temporary file.
  int err = 0;
  // mkostemp creates the file for its owner only, and fchmod ignores the umask; the mode is in
  // place before the first byte is written.
  if (fchmod(fd, mode) != 0) err = errno;
  // write may take fewer bytes than offered: if 6 of 10 are taken, the next round offers the last
  // 4.
  for (size_t off = 0; err == 0 && off < data.size();) {
    const ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
    } else {
      off += static_cast<size_t>(n);
    }
  }
  // Synced before the rename, so that the path is not switched to contents that have yet to reach
  // the disk.
  if (err == 0 && fsync(fd) != 0) err = errno;
  if (close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    unlink(tmp.c_str());
    return OsError("write", path, err);
  }
  return {};
}

namespace {
// OverBound matches this text from the semicolon on, so the two must change together.
constexpr std::string_view kOverBound = " bytes; nothing was changed";
}  // namespace

Error TooLarge(std::string_view path, size_t limit) {
  const auto slash = path.rfind('/');
  std::string msg(slash == std::string_view::npos ? path : path.substr(slash + 1));
  msg.append(" would be larger than ").append(std::to_string(limit)).append(kOverBound);
  return Error(std::move(msg));
}

Error WriteBounded(const std::string& path, std::string_view data, mode_t mode, size_t limit) {
  if (data.size() > limit) return TooLarge(path, limit);
  return WriteAtomic(path, data, mode);
}

bool OverBound(const Error& err) {
  const std::string& m = err.Message();
  return m.find(" would ") != std::string::npos && m.ends_with("; nothing was changed");
}

// Has no size limit and follows symbolic links, unlike ReadBounded. After a read error, out still
// holds the bytes read so far.
Error Read(const std::string& path, std::string& out) {
  out.clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return OsError("open", path, errno);
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int err = errno;
      close(fd);
      return OsError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return {};
}

Bounded ReadBounded(const std::string& path, size_t limit, std::string& out) {
  out.clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return {Bounded::Missing};
    return errno == ELOOP ? Bounded{Bounded::Link} : Bounded{Bounded::System, "open", errno};
  }
  Bounded got{Bounded::Read};
  struct stat st {};
  // The open descriptor is examined, not the path, so the checks apply to the very file that is
  // read even if the path is replaced meanwhile.
  if (fstat(fd, &st) != 0) got = {Bounded::System, "stat", errno};
  else if (!S_ISREG(st.st_mode)) got = {Bounded::NotRegular};
  else if (static_cast<unsigned long long>(st.st_size) > limit) got = {Bounded::TooLarge};
  if (got.outcome == Bounded::Read) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (got.outcome == Bounded::Read) {
    // Never more than one byte past the limit is asked for: a file that
    // grows while it is read is refused, not taken in.
    const size_t want = std::min(sizeof buf, limit + 1 - out.size());
    // With a limit of 10 and 10 bytes held, want is 1: end of file here accepts the file, one more
    // byte refuses it.
    const ssize_t n = read(fd, buf, want);
    if (n == 0) break;
    if (n < 0) {
      if (errno != EINTR) got = {Bounded::System, "read", errno};
    } else if (out.size() + static_cast<size_t>(n) > limit) {
      got = {Bounded::TooLarge};
    } else {
      out.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  // Swapping with an empty string also gives back the storage, which clear() may keep.
  if (got.outcome != Bounded::Read) std::string().swap(out);
  return got;
}

Found ReadRegular(const std::string& path, size_t limit, std::string& out, Error& why) {
  why = {};
  const Bounded got = ReadBounded(path, limit, out);
  const auto slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  switch (got.outcome) {
    case Bounded::Read: return Found::Read;
    case Bounded::Missing: return Found::Missing;
    case Bounded::Link: why = Error(name + " is a symbolic link"); break;
    case Bounded::NotRegular: why = Error(name + " is not a regular file"); break;
    case Bounded::TooLarge: why = Error(name + " is larger than " + std::to_string(limit) + " bytes"); break;
    case Bounded::System: why = OsError(got.op, path, got.err); break;
  }
  return Found::Refused;
}

Error ReadRegular(const std::string& path, size_t limit, std::string& out) {
  Error why;
  // Missing leaves why empty, which this caller would take for success, so an error is made from
  // ENOENT.
  if (ReadRegular(path, limit, out, why) == Found::Missing) return OsError("open", path, ENOENT);
  return why;
}

// stat follows symbolic links, so a link whose target is gone gives false, as does a path that may
// not be searched.
bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

}  // namespace veltrane::file
