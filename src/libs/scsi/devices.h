// The SCSI generic devices of the host (or of the exec host): listed with
// sg_map and the /dev/sg* nodes, then filled per device with the standard
// INQUIRY data, READ CAPACITY (16) and the partitions of the device's block
// device. Every command goes through the shared runner; no device node is
// opened here.
//
//   scsi::Devices devs = scsi::New(runner);
//   scsi::Devices encl = devs.DevicesOnly(runner);   // enclosure services
//   devs.GetReadCapacities(runner);
//   devs.GetPartitions(runner, osx::BlockDevices(runner), std::nullopt);
//   devs.ConsolidateDuplicates();                     // one drive, many paths
//
// A Devices list and its records belong to the task that made it (no lock).
// The per-device reads of one operation run on a few worker tasks at once,
// each command with its own standard input; the runner's record and
// playback modes read one device after the other so that the exec log
// keeps its order.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/logx/exec.h"
#include "libs/osx/blockdevices.h"
#include "libs/scsi/ses/pages.h"
#include "libs/scsi/spc/inquiry.h"
#include "platform/json/record.h"

namespace veltrane::scsi {

// The READ CAPACITY (16) answer.
struct ReadCapacity {
  uint64_t ReturnedLogicalBlockAddress = 0;  // address of the last block
  uint64_t BlockLengthInBytes = 0;

  // (last address + 1) x block length, in unsigned 64-bit arithmetic.
  uint64_t TotalBytes() const { return (ReturnedLogicalBlockAddress + 1) * BlockLengthInBytes; }

  static constexpr auto JSONFields() {
    return json::Describe(JSON_FIELD(ReadCapacity, ReturnedLogicalBlockAddress),
                          JSON_FIELD(ReadCapacity, BlockLengthInBytes));
  }
};

// A partition of a device's block device.
struct Partition {
  int64_t Capacity = 0;
  std::string DeviceHandle{};  // e.g. /dev/sdb1
  std::string FsType{};
  std::string MountPoint{};
  std::string UUID{};
  int64_t RemainingCapacity = 0;

  // The resource ID made from the UUID.
  std::string ID() const;

  static constexpr auto JSONFields() {
    return json::Describe(
        JSON_FIELD(Partition, Capacity, json::Optional), JSON_FIELD(Partition, DeviceHandle, json::Optional),
        JSON_FIELD(Partition, FsType, json::Optional), JSON_FIELD(Partition, MountPoint, json::Optional),
        JSON_FIELD(Partition, UUID, json::Optional), JSON_FIELD(Partition, RemainingCapacity, json::Optional));
  }
};

// Which peripheral device types an operation accepts: absent means direct
// access, simplified direct access and host-managed zoned (0, 14, 20); an
// empty list accepts none.
using DeviceTypes = std::optional<std::vector<uint64_t>>;

// One SCSI generic device.
struct Device {
  std::string AlternateHandle{};  // block device sg_map pairs it with, e.g. /dev/sdb
  std::string DeviceHandle{};     // generic device, e.g. /dev/sg3
  std::shared_ptr<spc::StandardInquiry> StandardInquiry;  // read on first need
  std::optional<scsi::ReadCapacity> ReadCapacity;
  std::vector<Partition> Partitions;
  // The enclosure pages of an enclosure-services device, when read.
  std::shared_ptr<ses::Pages> Pages;

  // Reads READ CAPACITY (16) when the device type is allowed; a failed read
  // leaves ReadCapacity as it was.
  void GetReadCapacity(const logx::ExecSource& execSource, const DeviceTypes& allowed);
  // Sends a command through sg_raw and returns the `requestLength` bytes it
  // read back (every byte kept). `cdb` is blank-separated "0x" hex bytes.
  logx::CmdResult sgRaw(std::string_view cdb, int requestLength, const logx::ExecSource& execSource) const;

  // SAS address, else the serial number as an ID; "" without INQUIRY data.
  std::string ID() const;
  // The unit serial number (VPD page 0x80) as text; "" when not read.
  std::string SerialNumber() const;
  std::string Manufacturer() const;
  std::string ModelNumber() const;
  std::string FirmwareVersion() const;
  // Bytes, in decimal: the first partition's size when there are
  // partitions, else the READ CAPACITY total, else 0.
  std::string Capacity() const;
  // Indented JSON, Items on one line.
  std::string String() const;
  void AppendJSON(std::string& out, bool indent, int depth) const;

  // The INQUIRY data, read when it was not yet.
  spc::StandardInquiry& Inquiry(const logx::ExecSource& execSource);
};

// The devices in the order the generic devices were listed.
class Devices {
 public:
  Devices() = default;
  explicit Devices(std::vector<std::shared_ptr<Device>> list) : list_(std::move(list)) {}

  // Moves the enclosure-services devices into a new list (both keep their
  // order).
  Devices DevicesOnly(const logx::ExecSource& execSource);
  // Gives each device of an allowed type the partitions of its block device
  // found in `blockDevices` (appended to those it has).
  void GetPartitions(const logx::ExecSource& execSource, const std::vector<osx::BlockDevice>& blockDevices,
                     const DeviceTypes& allowed);
  // GetReadCapacity with the default types for each device.
  void GetReadCapacities(const logx::ExecSource& execSource);
  // Merges the devices that report one serial number into the first of
  // them (partitions appended). Devices without a serial number are never
  // merged.
  void ConsolidateDuplicates();
  std::map<std::string, std::vector<int>> MapSnToIndicies() const;
  std::map<std::string, std::vector<std::string>> MapSnToHandles() const;

  // The list as JSON; null when empty.
  void AppendJSON(std::string& out, bool indent, int depth) const;

  std::size_t size() const { return list_.size(); }
  bool empty() const { return list_.empty(); }
  const std::shared_ptr<Device>& operator[](std::size_t i) const { return list_[i]; }
  auto begin() const { return list_.begin(); }
  auto end() const { return list_.end(); }
  void push_back(std::shared_ptr<Device> d) { list_.push_back(std::move(d)); }

 private:
  std::vector<std::shared_ptr<Device>> list_;
};

// Lists the generic devices with the block devices sg_map pairs them with.
Devices New(const logx::ExecSource& execSource);

// How many devices an operation reads at once (1: one after the other);
// the setting of logx::ForEachBounded, which every device scan shares.
void SetScanParallelism(int n);
int ScanParallelism();

}  // namespace veltrane::scsi
