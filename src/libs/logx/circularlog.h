// A file of fixed-size records used as a ring: an 8-byte little-endian
// header holding the byte offset of the next write (8 in a new ring), then
// the slots. Each new record goes to the slot after the last one written;
// after the last slot writing starts again at the first. Every operation
// opens the file and closes it again; all operations on one path are
// serialised by one lock per path.
//
//   auto ring = logx::NewCircularLog("data/x.bin", 16, 100);
//   if (auto err = ring.Add(record, false)) ...
//   auto [slot, err] = ring.LastEntry();
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error/error.h"

namespace veltrane::logx {

class CircularLog {
 public:
  CircularLog() = default;

  uint64_t Entries() const { return entries_; }
  uint64_t EntrySize() const { return entrySize_; }
  const std::string& FilePath() const { return filePath_; }

  // Writes one record of exactly EntrySize() bytes; with sync the file's
  // data is forced to disk.
  veltrane::Error Add(std::string_view writeBytes, bool sync) const;
  // Slot of the most recently written record (Entries()-1 on a new ring).
  std::pair<uint64_t, veltrane::Error> LastEntry() const;
  // All slots, Entries() x EntrySize() bytes; unwritten slots are zeros.
  std::pair<std::string, veltrane::Error> Read() const;
  // Read() cut before its first zero byte; never an error.
  std::string ReadNonZero() const;
  // The record of one slot, zeros where the file holds none (then with the
  // end-of-file error).
  std::pair<std::string, veltrane::Error> ReadEntry(uint64_t entry) const;
  // Deletes the ring file.
  veltrane::Error Remove() const;

 private:
  std::mutex& Mu() const;
  friend CircularLog NewCircularLog(const std::string&, uint64_t, uint64_t, mode_t);
  uint64_t entries_ = 0;
  uint64_t entrySize_ = 0;
  std::string filePath_;
  std::shared_ptr<std::mutex> mu_;  // shared by every ring value of the path
};

// A ring of `entries` slots of `entrySize` bytes at `logFilePath`; a missing
// file is created with `mode` (its directory, one level, with the execute
// bits added where read is given). An existing file is taken over as it is.
CircularLog NewCircularLog(const std::string& logFilePath, uint64_t entrySize, uint64_t entries,
                           mode_t mode = 0644);

}  // namespace veltrane::logx
