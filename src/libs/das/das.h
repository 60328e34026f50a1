// The host's drive inventory: every NVMe controller that is not an
// enclosure management endpoint and every SCSI device that is not an
// enclosure-services device, with the identity data their resources need.
// Drives an enclosure's slots name stay in it. Nothing is cached: each call
// reads the devices afresh and the caller owns the result.
//
//   auto das = das::New(runner);
//   das->ConsolidateDuplicates();   // one entry per drive, paths merged
//   for (auto& d : das->AttachedNvmeDevices.List) use(d->ID());
#pragma once

#include <memory>
#include <string>

#include "libs/logx/exec.h"
#include "libs/nvme/devices.h"
#include "libs/scsi/devices.h"

namespace veltrane::das {

struct Das {
  // In the order of the NVMe listing, each with Identify Controller data.
  nvme::Devices AttachedNvmeDevices;
  // In the order of the SCSI listing, each with INQUIRY data and VPD pages
  // 0x00, 0x80 and 0x83.
  scsi::Devices AttachedSCSIDevices;

  // Merges the paths of one drive (one serial number) into the first of
  // them, in both lists. Drives without a serial number stay apart.
  void ConsolidateDuplicates();

  // {"AttachedNvmeDevices": [...], "AttachedSCSIDevices": [...]}, each key
  // left out when its list is empty.
  void AppendJSON(std::string& out, bool indent, int depth) const;
  std::string String() const;
};

// Takes the inventory; never null, never fails (what cannot be read is
// left empty and logged by the readers).
std::shared_ptr<Das> New(const logx::ExecSource& execSource);

// The host's inventory as the compute node's documents show it: New with
// the SCSI capacities, and the namespaces and partitions the block devices
// give. The requests of the same moment share one read (a second's reuse;
// every call reads when the runner keeps an exec log). On this machine the
// drives' identity is kept while no device node comes or goes in /dev; the
// block devices are listed for every read; the identity is renewed with the
// device identity reads (logx::DeviceIdentityRenewal). Each caller gets a
// copy of its own whose device records it may change.
std::shared_ptr<Das> HostInventory(const logx::ExecSource& execSource);
// Reads the drives' identity HostInventory keeps, ahead of the first
// request (start-up calls it off the serving path).
void ReadDrivesAhead(const logx::ExecSource& execSource);
// A copy whose device records (and their lists) are the copy's own.
std::shared_ptr<Das> Copy(const Das& inventory);

}  // namespace veltrane::das
