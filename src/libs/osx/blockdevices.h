// The host's block devices (disks, partitions, device-mapper and loop
// devices) with sizes, file systems and mount points, listed by lsblk on
// every call (the last listing's parse is kept: the same listing is not
// parsed again; one with errors is logged once for the kept output it came
// from, not on every answer built from it).
//
//   for (const osx::BlockDevice& d : osx::BlockDevices(runner)) ...
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libs/logx/exec.h"

namespace veltrane::osx {

struct BlockDevice {
  std::string Name{};  // device path, always containing "/dev/"
  // Usable bytes: the file-system size when known and smaller than the
  // device, else the device size.
  int64_t Capacity = 0;
  std::string FsType{};
  std::string MountPoint{};
  std::string UUID{};
  bool Rota = false;  // rotational
  // Capacity less the bytes the file system uses.
  int64_t RemainingCapacity = 0;
};

// The block devices in lsblk's order; empty (with a warning) when lsblk
// cannot be run. A line that lacks a name, file-system type, mount point or
// UUID column is logged and left out.
std::vector<BlockDevice> BlockDevices(const logx::ExecSource& execSource);

// The devices of lsblk -P output (key="value" pairs, one device a line).
std::vector<BlockDevice> ParseBlockDevices(std::string_view lsblkOutput);

}  // namespace veltrane::osx
