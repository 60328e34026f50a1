// Disk and network statistics samplers: every interval a task reads the
// kernel's disk statistics (compute node) or the switch's per-port counters
// file and appends one fixed-size sample per device or port to a ring file;
// the Performance resource reads the newest pass back in its JSON form.
//
//   auto stop = std::make_shared<logx::SamplerShutdown>();
//   uint64_t per = logx::DiskStatsEntriesPerCall();
//   auto ring = logx::NewDiskStatsCircularLog(false, 10, per * 5760, false, stop);
//   ...
//   auto [sample, err] = logx::ReadDiskStatsLog(ring, slot);
//   stop->Close();  // on the way out: ends the sampler and waits for it
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "libs/logx/circularlog.h"
#include "platform/error/error.h"
#include "platform/json/record.h"

namespace veltrane::logx {

// Where the samplers read and keep their statistics: the sources and the
// rings. Set before a sampler starts, not changed afterwards.
struct StatsPaths {
  std::string diskSource;  // /proc/diskstats
  std::string netSource;   // "proc/netstats" under the working directory
  std::string diskLog;     // data/diskstats.bin beside the executable
  std::string netLog;      // data/netstats.bin beside the executable
};
extern StatsPaths statsPaths;

inline constexpr size_t kDiskStatsSourceBytes = 15000;
inline constexpr size_t kNetStatsSourceBytes = 30000;

// The JSON form of a disk sample.
struct DiskStatsStringDev {
  int64_t UnixNano = 0;
  uint16_t BusMaj = 0;
  uint16_t BusMin = 0;
  std::string Self;
  std::string DeviceID;
  std::string DeviceHandle;
  uint64_t ReadsComplete = 0;
  uint64_t ReadsMerged = 0;
  uint64_t SectorsRead = 0;
  uint64_t MillisecondsSpentReading = 0;
  uint64_t WritesComplete = 0;
  uint64_t WritesMerged = 0;
  uint64_t SectorsWritten = 0;
  uint64_t MillisecondsSpentWriting = 0;
  uint64_t IOsInProgress = 0;
  uint64_t MillisecondsSpentDoingIO = 0;
  uint64_t WeightedNumberOfMillisecondsSpentDoingIO = 0;

  static constexpr auto JSONFields() {
    using R = DiskStatsStringDev;
    return json::Describe(JSON_FIELD(R, UnixNano), JSON_FIELD(R, BusMaj), JSON_FIELD(R, BusMin),
                          JSON_FIELD(R, Self, json::Optional), JSON_FIELD(R, DeviceID, json::Optional),
                          JSON_FIELD(R, DeviceHandle), JSON_FIELD(R, ReadsComplete), JSON_FIELD(R, ReadsMerged),
                          JSON_FIELD(R, SectorsRead), JSON_FIELD(R, MillisecondsSpentReading),
                          JSON_FIELD(R, WritesComplete), JSON_FIELD(R, WritesMerged), JSON_FIELD(R, SectorsWritten),
                          JSON_FIELD(R, MillisecondsSpentWriting), JSON_FIELD(R, IOsInProgress),
                          JSON_FIELD(R, MillisecondsSpentDoingIO),
                          JSON_FIELD(R, WeightedNumberOfMillisecondsSpentDoingIO));
  }
};

// The JSON form of a switch-port sample.
struct NetStatsStringDev {
  int64_t UnixNano = 0;
  uint16_t BusMaj = 0;
  uint16_t BusMin = 0;
  std::string Device;
  std::string DeviceID;
  std::string DeviceHandle;
  uint64_t ReceivePacketsTransferred = 0;
  uint64_t ReceiveBytesTransferred = 0;
  uint64_t ReceiveErrors = 0;
  uint64_t ReceiveDropped = 0;
  uint64_t ReceiveOverErrors = 0;
  uint64_t ReceiveMulticast = 0;
  uint64_t TransmitPacketsTransferred = 0;
  uint64_t TransmitBytesTransferred = 0;
  uint64_t TransmitErrors = 0;
  uint64_t TransmitDropped = 0;
  uint64_t TransmitCarrierErrors = 0;
  uint64_t TransmitCollisions = 0;

  static constexpr auto JSONFields() {
    using R = NetStatsStringDev;
    return json::Describe(
        JSON_FIELD(R, UnixNano), JSON_FIELD(R, BusMaj), JSON_FIELD(R, BusMin), JSON_FIELD(R, Device, json::Optional),
        JSON_FIELD(R, DeviceID, json::Optional), JSON_FIELD(R, DeviceHandle), JSON_FIELD(R, ReceivePacketsTransferred),
        JSON_FIELD(R, ReceiveBytesTransferred), JSON_FIELD(R, ReceiveErrors), JSON_FIELD(R, ReceiveDropped),
        JSON_FIELD(R, ReceiveOverErrors), JSON_FIELD(R, ReceiveMulticast), JSON_FIELD(R, TransmitPacketsTransferred),
        JSON_FIELD(R, TransmitBytesTransferred), JSON_FIELD(R, TransmitErrors), JSON_FIELD(R, TransmitDropped),
        JSON_FIELD(R, TransmitCarrierErrors), JSON_FIELD(R, TransmitCollisions));
  }
};

// One disk sample: 116 bytes little-endian in the ring.
struct DiskStats {
  static constexpr size_t kSize = 116;
  static constexpr size_t kCounters = 11;
  int64_t UnixNano = 0;
  uint16_t BusMaj = 0;
  uint16_t BusMin = 0;
  std::array<char, 16> DeviceHandleBytes{};
  // ReadsComplete ... WeightedNumberOfMillisecondsSpentDoingIO, in ring order.
  std::array<uint64_t, kCounters> Counters{};

  static DiskStats Decode(std::string_view record);  // zeros for missing bytes
  std::string Encode() const;
  DiskStatsStringDev NewDiskStatsStringDev() const;
};

// One switch-port sample: 124 bytes little-endian in the ring.
struct NetStats {
  static constexpr size_t kSize = 124;
  static constexpr size_t kCounters = 12;
  int64_t UnixNano = 0;
  uint16_t BusMaj = 0;
  uint16_t BusMin = 0;
  std::array<char, 16> DeviceHandleBytes{};
  // ReceivePacketsTransferred ... TransmitCollisions, in ring order.
  std::array<uint64_t, kCounters> Counters{};

  static NetStats Decode(std::string_view record);
  std::string Encode() const;
  NetStatsStringDev NewNetStatsStringDev() const;
};

// Ends samplers: Close wakes every sampler started with it and waits until
// each has ended. Closing twice is harmless.
class SamplerShutdown {
 public:
  void Close();
  bool Closed() const;
  // Sleeps up to `d`; true when closed meanwhile (or before).
  bool WaitFor(std::chrono::nanoseconds d);

  // Internal: a sampler task starts and ends.
  void TaskStarted();
  void TaskEnded();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  int running_ = 0;
};

bool SupportsDiskStats();
// Lines in the first bytes of a source (the samples one pass adds); 1 for an
// empty or unreadable source.
uint64_t DiskStatsEntriesPerCall();
uint64_t NetStatsEntriesPerCall();

// Opens the ring (deleting it first with removeExisting) and starts the
// sampler task, which runs until `shutdown` is closed.
CircularLog NewDiskStatsCircularLog(bool sync, int64_t intervalSeconds, uint64_t entries, bool removeExisting,
                                    std::shared_ptr<SamplerShutdown> shutdown);
CircularLog NewNetStatsCircularLog(bool sync, int64_t intervalSeconds, uint64_t entries, bool removeExisting,
                                   std::shared_ptr<SamplerShutdown> shutdown);

// The sample in one slot; a read error is returned beside the sample
// decoded from what was read (zeros for the rest).
std::pair<DiskStatsStringDev, veltrane::Error> ReadDiskStatsLog(const CircularLog& ring, uint64_t entry);
std::pair<NetStatsStringDev, veltrane::Error> ReadNetStatsLog(const CircularLog& ring, uint64_t entry);

// One sampling pass over `source` (exposed for tests and the samplers):
// the records of each usable line, stamped with `unixNano`, appended to
// `ring`.
void DiskStatsPass(const CircularLog& ring, const std::string& source, int64_t unixNano, bool sync);
void NetStatsPass(const CircularLog& ring, const std::string& source, int64_t unixNano, bool sync);

}  // namespace veltrane::logx
