/*
 * Samples kernel-style text counters into ring logs as fixed-size binary records and turns stored
 * records back into named values. A detached thread per sampler runs a pass at each interval; the
 * pass reads the head of its source, splits it into lines and adds one record a line to the ring.
 * Reading goes the other way: an entry is fetched, decoded by fixed offsets and copied into a
 * struct with named counters. The builder, encoder and decoder share one little-endian layout, so
 * a change to one must be made in the others. Samplers are counted in a shutdown object, whose
 * Close blocks until the last one has ended.
 */
#include "libs/logx/stats.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <limits>
#include <thread>
#include <vector>

#include "libs/logx/log.h"
#include "platform/fmt/fmt.h"

namespace veltrane::logx {

namespace {

// Runs while the package is initialised, before the log is set up (its lines
// would be discarded then): a missing executable path leaves the relative path.
std::string BesideExecutable(const std::string& relative) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return relative;
  return (exe.parent_path() / relative).string();
}

// The counters follow the head at 8 bytes each, so the first starts at byte 28 and the second at
// 36.
constexpr size_t kHeadBytes = 8 + 2 + 2 + 16;  // stamp, major, minor, name

// Lowest byte first, higher bits dropped: 70000 written in 2 bytes is stored as 4464.
void PutLE(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
// Works from the highest byte down. Bytes past the end of the input count as zero, so a short or
// empty record decodes without reading out of bounds.
uint64_t GetLE(std::string_view in, size_t off, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) {
    size_t at = off + static_cast<size_t>(i);
    v = (v << 8) | (at < in.size() ? static_cast<unsigned char>(in[at]) : 0u);
  }
  return v;
}

// A decimal field: 0 when it is not a number, clamped to the signed 64-bit range.
int64_t ParseField(std::string_view f) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return !f.empty() && f[0] == '-' ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  // The number must fill the whole field, so "12a" gives 0. from_chars takes a minus but no plus,
  // hence the second try without it; a second sign after the plus is refused, so "+-5" gives 0.
  if (ec != std::errc() || end != f.data() + f.size()) {
    // "+5" is a number too
    if (f.size() > 1 && f[0] == '+' && f[1] != '-' && f[1] != '+') return ParseField(f.substr(1));
    return 0;
  }
  return v;
}

// Reads at most `limit` bytes from the start of `path`; false when it cannot be opened or read.
bool ReadHead(const std::string& path, size_t limit, std::string& out) {
  out.assign(limit, '\0');
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.clear();
    return false;
  }
  size_t done = 0;
  // One read may return less than was asked for, so reading goes on until the limit or the end; an
  // interrupted call is repeated.
  while (done < limit) {
    ssize_t n = ::read(fd, out.data() + done, limit - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(done);
  return true;
}

// Splits the text into lines and each line into its blank-separated fields;
// empty lines are skipped.
template <typename Fn>
void ForEachLine(std::string_view text, Fn&& fn) {
  // The fields are views into `text` and the vector is reused for the next line, so `fn` must copy
  // whatever it wants to keep.
  std::vector<std::string_view> fields;
  size_t start = 0;
  // After a final line feed, start equals the size; that last empty line calls nothing and ends
  // the loop.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    fields.clear();
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      size_t b = i;
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      if (i > b) fields.push_back(line.substr(b, i - b));
    }
    if (!fields.empty()) fn(fields);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

// The record of one line: stamp, fields 1 and 2 (low 16 bits), field 3's
// bytes (zero-filled to 16), then `counters` fields from field 4 on. A
// short line or a long name gives a record of another size, which the ring
// refuses.
std::string BuildRecord(int64_t unixNano, const std::vector<std::string_view>& fields, size_t counters,
                        size_t recordSize) {
  std::string rec;
  rec.reserve(recordSize + 16);
  PutLE(rec, static_cast<uint64_t>(unixNano), 8);
  for (size_t f = 0; f < 2 && f < fields.size(); ++f) PutLE(rec, static_cast<uint64_t>(ParseField(fields[f])), 2);
  // "sda" is followed by 13 zero bytes, which puts the first counter at the offset the decoder
  // expects.
  if (fields.size() > 2) {
    rec.append(fields[2]);
    if (fields[2].size() < 16) rec.append(16 - fields[2].size(), '\0');
  }
  // Fields beyond the counters are ignored, so a source line may carry more columns than are
  // stored.
  for (size_t f = 3; f < 3 + counters && f < fields.size(); ++f)
    PutLE(rec, static_cast<uint64_t>(ParseField(fields[f])), 8);
  return rec;
}

// Zero bytes inside the name stay. The result points into `name`, which must outlive it.
std::string_view TrimZeros(const std::array<char, 16>& name) {
  std::string_view s(name.data(), name.size());
  while (!s.empty() && s.front() == '\0') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  return s;
}

// Reads by offset: stamp at 0, major at 8, minor at 10, name at 12, counters from 28. Missing
// bytes become zero; the size of the record is not checked here.
template <typename Sample>
Sample DecodeSample(std::string_view rec) {
  Sample s;
  s.UnixNano = static_cast<int64_t>(GetLE(rec, 0, 8));
  s.BusMaj = static_cast<uint16_t>(GetLE(rec, 8, 2));
  s.BusMin = static_cast<uint16_t>(GetLE(rec, 10, 2));
  for (size_t i = 0; i < 16; ++i) s.DeviceHandleBytes[i] = 12 + i < rec.size() ? rec[12 + i] : '\0';
  for (size_t c = 0; c < Sample::kCounters; ++c) s.Counters[c] = GetLE(rec, kHeadBytes + 8 * c, 8);
  return s;
}

// Must write the same layout as BuildRecord, since DecodeSample reads the output of both.
template <typename Sample>
std::string EncodeSample(const Sample& s) {
  std::string rec;
  rec.reserve(Sample::kSize);
  PutLE(rec, static_cast<uint64_t>(s.UnixNano), 8);
  PutLE(rec, s.BusMaj, 2);
  PutLE(rec, s.BusMin, 2);
  rec.append(s.DeviceHandleBytes.data(), s.DeviceHandleBytes.size());
  for (uint64_t c : s.Counters) PutLE(rec, c, 8);
  return rec;
}

// Counts the lines of the trimmed text, which is how many records one pass is expected to add:
// "a\nb\n" is trimmed to "a\nb" and gives 2. An unreadable or blank source gives 1, so the result
// is never zero.
uint64_t EntriesPerCall(const std::string& path, size_t limit) {
  std::string head;
  if (!ReadHead(path, limit, head)) return 1;
  std::string_view s(head);
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  if (s.empty()) return 1;
  uint64_t n = 1;
  for (char c : s) n += c == '\n';
  return n;
}

// Wall-clock time, because the stamp is stored; the sampler measures its interval with the steady
// clock instead, which clock changes do not disturb.
int64_t NowUnixNano() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

using PassFn = void (*)(const CircularLog&, const std::string&, int64_t, bool);

CircularLog StartSampler(const std::string& ringPath, size_t recordSize, const std::string& source, PassFn pass,
                         bool sync, int64_t intervalSeconds, uint64_t entries, bool removeExisting,
                         std::shared_ptr<SamplerShutdown> shutdown) {
  // An existing log is removed before the ring that the sampler will use is made.
  if (removeExisting) NewCircularLog(ringPath, recordSize, entries).Remove();
  CircularLog ring = NewCircularLog(ringPath, recordSize, entries);
  if (!shutdown) shutdown = std::make_shared<SamplerShutdown>();
  // Counted before the thread exists. If the thread counted itself, Close could find no running
  // task and return while a sampler was still about to start.
  shutdown->TaskStarted();
  // Samples for as long as the service runs; `shutdown` is what ends it and
  // waits for it (Close), not the caller that starts it.
  std::thread([=] {
    // The thread works on copies of all it captures, since it outlives this call; its shared_ptr
    // keeps the shutdown object alive until the end.
    const auto interval = std::chrono::seconds(intervalSeconds);
    for (;;) {
      auto start = std::chrono::steady_clock::now();
      pass(ring, source, NowUnixNano(), sync);
      // Needed besides the wait below, which is skipped when a pass takes the whole interval or
      // longer.
      if (shutdown->Closed()) break;
      auto took = std::chrono::steady_clock::now() - start;
      // The time of the pass is taken off the wait: with an interval of 10 s and a pass of 3 s it
      // waits 7 s, and after a pass of 12 s the next one starts at once.
      if (took < interval && shutdown->WaitFor(interval - took)) break;
    }
    shutdown->TaskEnded();
  }).detach();
  return ring;
}

}  // namespace

// Looked up at each call, so a changed path affects later calls, while a running sampler keeps the
// source it was started with.
StatsPaths statsPaths{.diskSource = "/proc/diskstats",
                      .netSource = "proc/netstats",
                      .diskLog = BesideExecutable("data/diskstats.bin"),
                      .netLog = BesideExecutable("data/netstats.bin")};

DiskStats DiskStats::Decode(std::string_view record) { return DecodeSample<DiskStats>(record); }
std::string DiskStats::Encode() const { return EncodeSample(*this); }
NetStats NetStats::Decode(std::string_view record) { return DecodeSample<NetStats>(record); }
std::string NetStats::Encode() const { return EncodeSample(*this); }

DiskStatsStringDev DiskStats::NewDiskStatsStringDev() const {
  DiskStatsStringDev d;
  d.UnixNano = UnixNano;
  d.BusMaj = BusMaj;
  d.BusMin = BusMin;
  std::string_view name = TrimZeros(DeviceHandleBytes);
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A name that contains "/dev/" in any case is kept as it is; others are lowercased and given the
  // prefix, so "SDA" becomes "/dev/sda".
  d.DeviceHandle = lower.find("/dev/") != std::string::npos ? std::string(name) : "/dev/" + lower;
  // The order is that of the counters in the record. Moving an entry would put values under the
  // wrong names, and the array needs an entry for each of the kCounters.
  uint64_t* out[] = {&d.ReadsComplete,  &d.ReadsMerged,    &d.SectorsRead,
                     &d.MillisecondsSpentReading, &d.WritesComplete, &d.WritesMerged,
                     &d.SectorsWritten, &d.MillisecondsSpentWriting, &d.IOsInProgress,
                     &d.MillisecondsSpentDoingIO, &d.WeightedNumberOfMillisecondsSpentDoingIO};
  for (size_t i = 0; i < kCounters; ++i) *out[i] = Counters[i];
  return d;
}

NetStatsStringDev NetStats::NewNetStatsStringDev() const {
  NetStatsStringDev n;
  n.UnixNano = UnixNano;
  n.BusMaj = BusMaj;
  n.BusMin = BusMin;
  n.DeviceHandle = std::string(TrimZeros(DeviceHandleBytes));
  // As for disks, the position in this array ties a counter to its name and must follow the column
  // order of the source.
  uint64_t* out[] = {&n.ReceivePacketsTransferred,  &n.ReceiveBytesTransferred,  &n.ReceiveErrors,
                     &n.ReceiveDropped,             &n.ReceiveOverErrors,        &n.ReceiveMulticast,
                     &n.TransmitPacketsTransferred, &n.TransmitBytesTransferred, &n.TransmitErrors,
                     &n.TransmitDropped,            &n.TransmitCarrierErrors,    &n.TransmitCollisions};
  for (size_t i = 0; i < kCounters; ++i) *out[i] = Counters[i];
  return n;
}

// The wait releases the mutex, which lets the samplers see closed_ and count themselves out.
// Called from a sampler's own thread it would never return, as that task is still counted.
void SamplerShutdown::Close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  cv_.notify_all();
  cv_.wait(lock, [this] { return running_ == 0; });
}
bool SamplerShutdown::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}
// True when closed, false when the time ran out. closed_ is tested before sleeping, so a Close
// that came earlier is not missed.
bool SamplerShutdown::WaitFor(std::chrono::nanoseconds d) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [this] { return closed_; });
}
void SamplerShutdown::TaskStarted() {
  std::lock_guard lock(mu_);
  ++running_;
}
// Wakes Close, which checks the count again; samplers woken by it find closed_ unchanged and sleep
// on.
void SamplerShutdown::TaskEnded() {
  std::lock_guard lock(mu_);
  --running_;
  cv_.notify_all();
}

bool SupportsDiskStats() {
  struct stat st {};
  // Only a path that does not exist counts as unsupported; a failure such as denied access still
  // gives true.
  return ::stat(statsPaths.diskSource.c_str(), &st) == 0 || errno != ENOENT;
}
uint64_t DiskStatsEntriesPerCall() { return EntriesPerCall(statsPaths.diskSource, kDiskStatsSourceBytes); }
uint64_t NetStatsEntriesPerCall() { return EntriesPerCall(statsPaths.netSource, kNetStatsSourceBytes); }

// All lines of a pass carry the same stamp. A source that cannot be opened adds nothing, and the
// sampler tries again at the next interval.
void DiskStatsPass(const CircularLog& ring, const std::string& source, int64_t unixNano, bool sync) {
  std::string text;
  if (!ReadHead(source, kDiskStatsSourceBytes, text)) return;
  ForEachLine(text, [&](const std::vector<std::string_view>& fields) {
    ring.Add(BuildRecord(unixNano, fields, DiskStats::kCounters, DiskStats::kSize), sync);
  });
}

void NetStatsPass(const CircularLog& ring, const std::string& source, int64_t unixNano, bool sync) {
  std::string text;
  if (!ReadHead(source, kNetStatsSourceBytes, text)) return;
  // Tested here so that the byte dump is built only when it will be logged. The vector has the
  // full read limit, with zeros after the text.
  if (Debug.Enabled()) {
    std::vector<unsigned> bytes(kNetStatsSourceBytes, 0);
    for (size_t i = 0; i < text.size(); ++i) bytes[i] = static_cast<unsigned char>(text[i]);
    Debug.Printf("n:%+v, out:%+v", text.size(), bytes);
  }
  ForEachLine(text, [&](const std::vector<std::string_view>& fields) {
    // Unlike the disk pass, this one wants the exact number of fields: a line with too many is
    // logged and skipped as well, and the other lines are still added.
    if (fields.size() != 3 + NetStats::kCounters) {
      Error.Printf("NetStats line did not have correct number of fields:%v", fields);
      return;
    }
    ring.Add(BuildRecord(unixNano, fields, NetStats::kCounters, NetStats::kSize), sync);
  });
}

CircularLog NewDiskStatsCircularLog(bool sync, int64_t intervalSeconds, uint64_t entries, bool removeExisting,
                                    std::shared_ptr<SamplerShutdown> shutdown) {
  return StartSampler(statsPaths.diskLog, DiskStats::kSize, statsPaths.diskSource, &DiskStatsPass, sync,
                      intervalSeconds, entries, removeExisting, std::move(shutdown));
}

CircularLog NewNetStatsCircularLog(bool sync, int64_t intervalSeconds, uint64_t entries, bool removeExisting,
                                   std::shared_ptr<SamplerShutdown> shutdown) {
  return StartSampler(statsPaths.netLog, NetStats::kSize, statsPaths.netSource, &NetStatsPass, sync, intervalSeconds,
                      entries, removeExisting, std::move(shutdown));
}

std::pair<DiskStatsStringDev, veltrane::Error> ReadDiskStatsLog(const CircularLog& ring, uint64_t entry) {
  auto [rec, err] = ring.ReadEntry(entry);
  if (err) Debug.Printf("%v", err);
  // The record is decoded even after an error, so the caller must check the error before using the
  // values; an empty record would give zero counters and the handle "/dev/".
  return {DiskStats::Decode(rec).NewDiskStatsStringDev(), err};
}

std::pair<NetStatsStringDev, veltrane::Error> ReadNetStatsLog(const CircularLog& ring, uint64_t entry) {
  auto [rec, err] = ring.ReadEntry(entry);
  if (err) Debug.Printf("%v", err);
  // The error travels with the sample here too; an empty record would give zeros and an empty
  // handle.
  return {NetStats::Decode(rec).NewNetStatsStringDev(), err};
}

}  // namespace veltrane::logx
