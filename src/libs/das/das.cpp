/*
 * Reads the host's NVMe and SCSI drives into one inventory and keeps the slow part of it between
 * requests. New does a full read; Drives adds the SCSI capacities and, for the local kernel, keeps
 * the result while /dev and the identity renewal number stay the same. HostInventory copies that
 * result, adds the namespaces and partitions the block devices show, and shares one such read
 * among callers. Each layer copies before it changes or hands out records, because the kept ones
 * are shared.
 */
#include "libs/das/das.h"

#include <sys/stat.h>

#include <mutex>

#include "libs/abd/item.h"
#include "libs/goutil/goutil.h"
#include "libs/logx/log.h"
#include "libs/logx/parallel.h"
#include "libs/osx/blockdevices.h"
#include "libs/osx/kernelfiles.h"
#include "platform/sync/sharedread.h"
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
  // Each parallel job touches only the record at its own index, so the records need no lock and
  // the listing order stays as it was.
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

namespace {

// The drives and what cannot change while their device nodes stay (the
// identity pages, the SCSI capacities): on this machine kept until a node
// in /dev comes or goes or the identity reads are renewed
// (logx::DeviceIdentityRenewal: a minute at most, and after every firmware
// job), read one caller at a time.
std::shared_ptr<const Das> Drives(const logx::ExecSource& execSource) {
  auto read = [&] {
    std::shared_ptr<Das> drives = New(execSource);
    drives->AttachedSCSIDevices.GetReadCapacities(execSource);
    return std::shared_ptr<const Das>(std::move(drives));
  };
  // For any other runner the state of /dev says nothing about the devices it reads, so nothing is
  // kept.
  if (!osx::ReadsKernel(execSource)) return read();
  struct Kept {
    std::mutex mu;
    struct timespec mtime {}, ctime{};
    uint64_t renewal = 0;
    std::shared_ptr<const Das> drives;
  };
  // Allocated once and not freed, so threads still running at process exit find the mutex and the
  // drives intact.
  static Kept* kept = new Kept();
  // Held across the read as well: callers that arrive during it wait, then find the fresh result
  // instead of reading the same devices again.
  std::lock_guard lock(kept->mu);
  struct stat st {};
  // The stamp and the renewal number are taken before the read. If a node appears while the
  // devices are being read, the older values are stored, and the next call sees the difference and
  // reads again.
  const bool stamped = ::stat("/dev", &st) == 0;
  const uint64_t renewal = logx::DeviceIdentityRenewal();
  auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
  if (kept->drives && stamped && renewal == kept->renewal && same(st.st_mtim, kept->mtime) &&
      same(st.st_ctim, kept->ctime))
    return kept->drives;
  // A read answered from the facts kept for the doorbell may be older than
  // this renewal: it is not kept.
  if (logx::KeptFactsOnly()) return read();
  kept->drives = read();
  kept->renewal = renewal;
  kept->mtime = stamped ? st.st_mtim : timespec{};
  kept->ctime = stamped ? st.st_ctim : timespec{};
  // Without a stamp there is nothing to compare next time, so the result goes to this caller
  // alone.
  if (!stamped) {
    auto drives = kept->drives;
    kept->drives.reset();
    return drives;
  }
  return kept->drives;
}

// The drives with the namespaces and partitions the block devices show now.
std::shared_ptr<Das> ReadHostInventory(const logx::ExecSource& execSource) {
  // The kept drives are shared, so namespaces and partitions are added to this call's own records.
  std::shared_ptr<Das> inventory = Copy(*Drives(execSource));
  const std::vector<osx::BlockDevice> blocks = osx::BlockDevices(execSource);
  inventory->AttachedNvmeDevices.AddNamespacesAndPartitions(execSource, blocks, true);
  inventory->AttachedSCSIDevices.GetPartitions(execSource, blocks, std::nullopt);
  return inventory;
}

}  // namespace

std::shared_ptr<Das> Copy(const Das& inventory) {
  auto out = std::make_shared<Das>();
  out->AttachedNvmeDevices = inventory.AttachedNvmeDevices;
  // The assignment above copied only pointers; each is replaced here by a new record. Null entries
  // stay null.
  for (auto& d : out->AttachedNvmeDevices.List)
    if (d) d = std::make_shared<nvme::Device>(*d);
  std::vector<std::shared_ptr<scsi::Device>> scsiList;
  scsiList.reserve(inventory.AttachedSCSIDevices.size());
  for (const auto& d : inventory.AttachedSCSIDevices) scsiList.push_back(d ? std::make_shared<scsi::Device>(*d) : d);
  out->AttachedSCSIDevices = scsi::Devices(std::move(scsiList));
  return out;
}

void ReadDrivesAhead(const logx::ExecSource& execSource) {
  // The result is dropped; what counts is that Drives keeps it for the first HostInventory call.
  if (execSource.ExecLogFile.empty()) Drives(execSource);
}

std::shared_ptr<Das> HostInventory(const logx::ExecSource& execSource) {
  if (!execSource.ExecLogFile.empty()) return ReadHostInventory(execSource);
  static auto* reads = new sync::SharedRead<std::shared_ptr<const Das>>();
  const auto kept = reads->Get("", [&] { return std::shared_ptr<const Das>(ReadHostInventory(execSource)); });
  return Copy(**kept);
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
  // The closing brace gets its own line only after at least one key, so an inventory without
  // drives is written as {}.
  if (!first && indent) json::AppendIndent(out, depth);
  out.push_back('}');
}

std::string Das::String() const {
  std::string out;
  AppendJSON(out, true, 0);
  return goutil::PrettyJSON(abd::ItemJSONFormat(out));
}

}  // namespace veltrane::das
