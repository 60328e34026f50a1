/*
 * Keeps a ring of records in one file, with the file itself as the only state: a ring value holds
 * just its path, sizes and a shared lock. NewCircularLog picks the lock and creates the file when
 * it is missing; the other operations open it afresh, so ring values on one path see each other's
 * writes. Add reads the write offset from the header, writes the record there and then moves the
 * header on. LastEntry works back from that same offset, while the read methods fill a zeroed
 * buffer from the slots and never consult the header.
 */
#include "libs/logx/circularlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>

#include "libs/logx/log.h"
#include "platform/error/oserror.h"

namespace veltrane::logx {

namespace {

constexpr uint64_t kHeaderSize = 8;

// The locks of the rings: one per file (every ring on a path shares it,
// under registryMu) and one for every ring that names no file.
struct RingLocks {
  std::mutex registryMu;
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> locks;
  std::mutex unnamed;
};
// Allocated once and never freed, so a ring used during process exit still finds its mutexes.
RingLocks& Locks() {
  static auto* l = new RingLocks();
  return *l;
}

// The key is the path text as given, so rings share a lock only when they spell the path the same
// way. Entries stay in the map, which keeps one mutex per path even after the last ring value is
// gone.
std::shared_ptr<std::mutex> PathLock(const std::string& path) {
  RingLocks& l = Locks();
  std::lock_guard lock(l.registryMu);
  auto& m = l.locks[path];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

// Lowest byte first whatever the host's byte order: 308 (0x134) is stored as 34 01 and six zero
// bytes.
void PutU64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint64_t GetU64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Reads up to n bytes at off; returns the count read (short at end of file)
// or -1 with errno set.
ssize_t ReadFull(int fd, char* buf, size_t n, off_t off) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, buf + done, n - done, off + static_cast<off_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(done);
}

bool WriteFull(int fd, const char* buf, size_t n, off_t off) {
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::pwrite(fd, buf + done, n - done, off + static_cast<off_t>(done));
    if (w < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure too; retrying it could loop forever.
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

// Reads the next-write offset; false when the header is not all there.
bool ReadHeader(int fd, uint64_t& offset) {
  unsigned char h[kHeaderSize];
  if (ReadFull(fd, reinterpret_cast<char*>(h), kHeaderSize, 0) != static_cast<ssize_t>(kHeaderSize)) return false;
  offset = GetU64(h);
  return true;
}

bool WriteHeader(int fd, uint64_t offset) {
  unsigned char h[kHeaderSize];
  PutU64(h, offset);
  return WriteFull(fd, reinterpret_cast<const char*>(h), kHeaderSize, 0);
}

class File {
 public:
  // Close-on-exec keeps the descriptor out of the commands this process starts. A failed open
  // leaves errno for the caller to report, so read it before any other call.
  File(const std::string& path, int flags, mode_t mode = 0) : fd_(::open(path.c_str(), flags | O_CLOEXEC, mode)) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

}  // namespace

// Returns a usable ring value even when the file could not be created: failures to make the
// directory or file are only logged, and a later Add reports the failed open.
CircularLog NewCircularLog(const std::string& logFilePath, uint64_t entrySize, uint64_t entries, mode_t mode) {
  CircularLog c;
  c.entries_ = entries;
  c.entrySize_ = entrySize;
  c.filePath_ = logFilePath;
  c.mu_ = PathLock(logFilePath);

  std::lock_guard lock(*c.mu_);
  struct stat st {};
  if (::stat(logFilePath.c_str(), &st) == 0 || errno != ENOENT) return c;

  std::string dir = std::filesystem::path(logFilePath).parent_path().string();
  if (!dir.empty() && ::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    // Copies each read bit to the execute bit of the same class, so whoever may read can enter the
    // directory: 0644 gives 0755, 0600 gives 0700.
    mode_t dirMode = mode | ((mode & 0444) >> 2);
    if (::mkdir(dir.c_str(), dirMode) != 0)
      Error.Printf("Error creating directory for circular log:%v", PathError("mkdir", dir, errno));
  }
  // Another process may create the file after the stat above. O_EXCL then fails with EEXIST, and
  // that file is taken over silently without its header being reset.
  File f(logFilePath, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (!f.ok()) {
    if (errno != EEXIST) Error.Printf("Error opening file for circular log:%v", PathError("open", logFilePath, errno));
    return c;
  }
  // Only the header is written, so a new file is 8 bytes long and grows as slots are filled.
  WriteHeader(f.fd(), kHeaderSize);
  return c;
}

std::mutex& CircularLog::Mu() const {
  return mu_ ? *mu_ : Locks().unnamed;  // a default-constructed ring names no file
}

veltrane::Error CircularLog::Add(std::string_view writeBytes, bool sync) const {
  if (writeBytes.size() != entrySize_) {
    auto err = fmt::Errorf("CircularLog.Add failed, new entry incorrect size. CircularLog.entrySize:%v, new entry size:%v",
                           entrySize_, writeBytes.size());
    Error.Print(err.Message());
    return err;
  }
  std::lock_guard lock(Mu());
  File f(filePath_, O_RDWR);
  if (!f.ok()) {
    auto err = fmt::Errorf("Error in CircularLog.Add:%v", PathError("open", filePath_, errno));
    Error.Print(err.Message());
    return err;
  }
  uint64_t offset = 0;
  if (!ReadHeader(f.fd(), offset) || offset < kHeaderSize) {
    // A cut or foreign header: never write a record into it; the ring
    // starts again at its first slot.
    Error.Printf("CircularLog.Add: no valid next-write offset in %s, starting again at the first slot", filePath_);
    offset = kHeaderSize;
  }
  // The record goes in before the header moves. If this write fails or the process dies in
  // between, the header still names this slot and the next Add overwrites it.
  if (!WriteFull(f.fd(), writeBytes.data(), writeBytes.size(), static_cast<off_t>(offset))) {
    auto err = fmt::Errorf("Error in CircularLog.Add:%v", PathError("write", filePath_, errno));
    Error.Print(err.Message());
    return err;
  }
  uint64_t next = offset + entrySize_;
  // With 10,000 slots of 300 bytes the slots end at 3,000,008. A record written at 2,999,708 fills
  // the last slot, so the next offset wraps to 8.
  if (next >= kHeaderSize + entries_ * entrySize_) next = kHeaderSize;
  WriteHeader(f.fd(), next);
  if (sync) ::fdatasync(f.fd());
  return {};
}

std::pair<uint64_t, veltrane::Error> CircularLog::LastEntry() const {
  std::lock_guard lock(Mu());
  File f(filePath_, O_RDONLY);
  if (!f.ok()) {
    auto err = fmt::Errorf("Error in CircularLog.LastEntry:%v", PathError("open", filePath_, errno));
    Error.Print(err.Message());
    return {0, err};
  }
  uint64_t h = kHeaderSize;
  if (!ReadHeader(f.fd(), h) || h < kHeaderSize) h = kHeaderSize;
  uint64_t k = entrySize_ ? (h - kHeaderSize) / entrySize_ : 0;
  // Offset 308 with 300-byte records gives k = 1, so slot 0 was written last. Offset 8 gives k = 0
  // and the last slot, for a ring just wrapped and a new one alike; on a new one ReadEntry of that
  // slot reports end of file.
  return {k > 0 ? k - 1 : entries_ - 1, {}};
}

// Slots come in file order, not by age: after a wrap the newest records stand before the oldest.
// On an error the buffer still has its full size, all zeros.
std::pair<std::string, veltrane::Error> CircularLog::Read() const {
  std::string buf(entries_ * entrySize_, '\0');
  std::lock_guard lock(Mu());
  struct stat st {};
  if (::stat(filePath_.c_str(), &st) != 0) return {std::move(buf), PathError("stat", filePath_, errno)};
  File f(filePath_, O_RDONLY);
  if (!f.ok()) {
    auto err = fmt::Errorf("Error in CircularLog.Read:%v", PathError("open", filePath_, errno));
    Error.Print(err.Message());
    return {std::move(buf), err};
  }
  ReadFull(f.fd(), buf.data(), buf.size(), static_cast<off_t>(kHeaderSize));
  return {std::move(buf), {}};
}

std::string CircularLog::ReadNonZero() const {
  auto [buf, err] = Read();
  auto zero = buf.find('\0');
  if (zero != std::string::npos) buf.resize(zero);
  // The explicit move is needed because a structured binding is not moved implicitly on return;
  // without it the whole buffer would be copied.
  return std::move(buf);
}

std::pair<std::string, veltrane::Error> CircularLog::ReadEntry(uint64_t entry) const {
  std::string buf(entrySize_, '\0');
  std::lock_guard lock(Mu());
  struct stat st {};
  if (::stat(filePath_.c_str(), &st) != 0) return {std::move(buf), PathError("stat", filePath_, errno)};
  File f(filePath_, O_RDONLY);
  if (!f.ok()) {
    auto err = fmt::Errorf("Error in CircularLog.ReadEntry:%v", PathError("open", filePath_, errno));
    Error.Print(err.Message());
    return {std::move(buf), err};
  }
  constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
  // Keeps the end of the slot within off_t. If the limit were 1000, 300-byte records would give
  // 992 / 300 - 1 = 2: slot 2 ends at 908, slot 3 would end at 1208. The slot number is not
  // compared with entries_.
  if (entrySize_ != 0 && entry > (kMaxOffset - kHeaderSize) / entrySize_ - 1)
    return {std::move(buf), veltrane::Error("EOF")};
  ssize_t n = ReadFull(f.fd(), buf.data(), buf.size(), static_cast<off_t>(kHeaderSize + entry * entrySize_));
  if (n < 0) return {std::move(buf), PathError("read", filePath_, errno)};
  // A slot cut off by the end of the file keeps the bytes that were read, with zeros after them.
  if (static_cast<size_t>(n) < buf.size()) return {std::move(buf), veltrane::Error("EOF")};
  return {std::move(buf), {}};
}

// Add opens without O_CREAT, so after this it fails until NewCircularLog makes the file again.
veltrane::Error CircularLog::Remove() const {
  std::lock_guard lock(Mu());
  struct stat st {};
  if (::stat(filePath_.c_str(), &st) != 0) return PathError("stat", filePath_, errno);
  if (::unlink(filePath_.c_str()) != 0) return PathError("remove", filePath_, errno);
  return {};
}

}  // namespace veltrane::logx
