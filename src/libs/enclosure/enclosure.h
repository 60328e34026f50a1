// The enclosures the host reaches: each enclosure management endpoint (an
// NVMe management endpoint or a SCSI enclosure-services device) with its
// SES pages, and the drives its array device slots hold with their summed
// capacity. Nothing is cached: each call reads every device afresh and the
// caller owns the records (a drive record may stand in several enclosures).
//
//   auto encs = enclosure::New(runner);
//   for (auto& e : *encs) use(netx::httpx::MakeID(e->ID()), e->TotalBytes.String());
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "libs/logx/exec.h"
#include "libs/nvme/devices.h"
#include "libs/scsi/devices.h"
#include "platform/json/bigint.h"
#include "platform/json/record.h"

namespace veltrane::enclosure {

struct SesEnclosure {
  // The management endpoint with its INQUIRY data and SES pages (for an
  // NVMe endpoint a SCSI record made for it).
  std::shared_ptr<scsi::Device> SCSIEnclosureDevice;
  // The drives the slots name, in the order they were matched.
  nvme::Devices AttachedNvmeDevices;
  scsi::Devices AttachedSCSIDevices;
  // Bytes of the attached drives, each drive counted once.
  json::BigInt TotalBytes;

  // The logical identifier of the first enclosure descriptor of page 0x01 in
  // lower-case hex; "" without one.
  std::string ID() const;
  // Indented JSON with every byte field on one line (log lines).
  std::string String() const;

  static constexpr auto JSONFields() {
    using R = SesEnclosure;
    return json::Describe(JSON_FIELD(R, SCSIEnclosureDevice), JSON_FIELD(R, AttachedNvmeDevices),
                          JSON_FIELD(R, AttachedSCSIDevices), JSON_FIELD(R, TotalBytes));
  }
  JSON_RECORD(SesEnclosure);
};

// In discovery order: the NVMe management endpoints, then the SCSI
// enclosure-services devices.
using SesEnclosures = std::vector<std::shared_ptr<SesEnclosure>>;

// Takes the inventory; never null, never fails (a host without endpoints
// gives an empty list).
std::shared_ptr<SesEnclosures> New(const logx::ExecSource& execSource);

// The slot key of each array device slot of page 0x0A, in page order: the
// drive serial number as an ID (PCI Express slots), else the byte text of
// the first SAS address; "" for a slot that names no drive.
std::vector<std::string> SlotKeys(const scsi::ses::Page0A& page);

// Attaches the drives the endpoint's slots name (the matching step of New).
void Attach(SesEnclosure& enc, const nvme::Devices& nvmeDrives, const scsi::Devices& scsiDrives);

}  // namespace veltrane::enclosure
