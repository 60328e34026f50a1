// The host's NVMe controllers as the NVMe tool lists them: one Device per
// controller character device, with its Identify Controller data and its
// namespaces. Nothing is cached: each caller lists the controllers afresh
// and owns the records it gets.
//
//   auto devs = nvme::New(runner);                 // /dev/nvme0, /dev/nvme1 ...
//   auto endpoints = devs->DevicesOnly(runner);    // devs keeps the drives
//   devs->ConsolidateDuplicates();                 // one record per drive
//   for (auto& d : devs->List) use(d->ID(), d->Capacity());
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "libs/logx/exec.h"
#include "libs/nvme/cli.h"
#include "libs/nvme/identify.h"
#include "libs/nvme/logpage/logpage.h"
#include "libs/nvme/namespace.h"
#include "libs/osx/blockdevices.h"
#include "platform/error/error.h"
#include "platform/json/record.h"

namespace veltrane::nvme {

struct Device {
  std::string DeviceHandle;  // /dev/nvmeN
  std::shared_ptr<nvme::IdentifyController> IdentifyController;
  // Vendor log page tables; read only on demand, so usually absent.
  std::shared_ptr<logpage::LogPages> LogPages;
  std::vector<std::shared_ptr<Namespace>> Namespaces;

  // The serial number text: the SN field with NUL, CR and LF cut at both
  // ends (the blanks that pad it stay); "" without readable data.
  std::string_view SerialNumber() const;
  // The drive's resource ID, made from the serial number text, or from its
  // bytes in hex when the text makes no ID.
  std::string ID() const;
  // Total NVM capacity in bytes, in decimal ("0" without data).
  std::string Capacity() const;

  static constexpr auto JSONFields() {
    using R = Device;
    return json::Describe(JSON_FIELD(R, DeviceHandle, json::Optional),
                          JSON_FIELD(R, IdentifyController, json::Optional),
                          JSON_FIELD(R, LogPages, json::Optional), JSON_FIELD(R, Namespaces, json::Optional));
  }
  JSON_RECORD(Device);
};

class Devices {
 public:
  // In the order of discovery.
  std::vector<std::shared_ptr<Device>> List;

  // Reads every device's Identify Controller data, replacing what it had.
  void AddIdentifyControllers(const logx::ExecSource& execSource);
  // Moves the enclosure management endpoints (OACS exactly 4) out of the
  // list and returns them in their order; the drives stay. Every device has
  // Identify Controller data afterwards.
  std::shared_ptr<Devices> DevicesOnly(const logx::ExecSource& execSource);
  // Merges the controllers of one drive (one serial number): the first
  // keeps its place and receives the namespaces of the others, which leave
  // the list. Controllers without a serial number are never merged.
  void ConsolidateDuplicates();
  // Replaces every device's namespaces with those the block-device list
  // presents (partitions attached to the namespace listed last before
  // them) and, unless hostPresentedOnly, the allocated ones it does not.
  void AddNamespacesAndPartitions(const logx::ExecSource& execSource, const std::vector<osx::BlockDevice>& bds,
                                  bool hostPresentedOnly);
  // Serial number text -> positions of the controllers that report it, in
  // list order. Controllers without a serial number are not counted.
  std::map<std::string, std::vector<int>> MapSnToIndicies() const;

  bool empty() const { return List.empty(); }
  // The list as JSON; null when empty.
  void AppendJSON(std::string& out, bool indent, int depth) const;
};

// Lists the host's NVMe controllers ("ls -1 /dev/nvme*"): never null, empty
// when none is found.
std::shared_ptr<Devices> New(const logx::ExecSource& execSource);

}  // namespace veltrane::nvme
