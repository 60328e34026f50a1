#include "libs/das/das.h"

#include "libs/abd/item.h"
#include "libs/goutil/goutil.h"
#include "libs/logx/log.h"
#include "libs/logx/parallel.h"
#include "platform/json/write.h"

namespace veltrane::das {

std::shared_ptr<Das> New(const logx::ExecSource& execSource) {
  auto d = std::make_shared<Das>();

  auto nvmeDevs = nvme::New(execSource);
  nvmeDevs->AddIdentifyControllers(execSource);
  nvmeDevs->DevicesOnly(execSource);  // the management endpoints are not kept
  d->AttachedNvmeDevices = std::move(*nvmeDevs);
  for (const auto& dev : d->AttachedNvmeDevices.List) logx::Info.Printf("Das found NVMe device %v", dev->DeviceHandle);

  scsi::Devices scsiDevs = scsi::New(execSource);
  logx::ForEachBounded(scsiDevs.size(), execSource, [&](std::size_t i) {
    scsi::Device& dev = *scsiDevs[i];
    dev.StandardInquiry = scsi::spc::NewStandardInquiry(execSource, dev.DeviceHandle);
    dev.StandardInquiry->GetVPDPages(execSource, dev.DeviceHandle, {0x80, 0x83});
  });
  scsiDevs.DevicesOnly(execSource);  // the enclosure-services devices are not kept
  d->AttachedSCSIDevices = std::move(scsiDevs);
  for (const auto& dev : d->AttachedSCSIDevices) logx::Debug.Printf("Das found SCSI device %v", dev->DeviceHandle);
  return d;
}

void Das::ConsolidateDuplicates() {
  AttachedNvmeDevices.ConsolidateDuplicates();
  AttachedSCSIDevices.ConsolidateDuplicates();
}

void Das::AppendJSON(std::string& out, bool indent, int depth) const {
  out.push_back('{');
  bool first = true;
  auto key = [&](std::string_view k) {
    if (!first) out.push_back(',');
    first = false;
    if (indent) json::AppendIndent(out, depth + 1);
    json::AppendQuoted(out, k);
    out += indent ? ": " : ":";
  };
  if (!AttachedNvmeDevices.empty()) {
    key("AttachedNvmeDevices");
    AttachedNvmeDevices.AppendJSON(out, indent, depth + 1);
  }
  if (!AttachedSCSIDevices.empty()) {
    key("AttachedSCSIDevices");
    AttachedSCSIDevices.AppendJSON(out, indent, depth + 1);
  }
  if (!first && indent) json::AppendIndent(out, depth);
  out.push_back('}');
}

std::string Das::String() const {
  std::string out;
  AppendJSON(out, true, 0);
  return goutil::PrettyJSON(abd::ItemJSONFormat(out));
}

}  // namespace veltrane::das
