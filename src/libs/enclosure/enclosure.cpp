/*
 * Finds the enclosure management endpoints of the host and works out which drives sit in their
 * slots. New lists the NVMe and SCSI devices, splits each list into endpoints and drives, reads
 * the endpoints' SES pages in parallel and makes one record per endpoint. Attach then compares the
 * slot keys of page 0x0A with SAS addresses and NVMe serial IDs and sums the capacities. It must
 * run after the reads, since it uses only data already in the records.
 */
#include "libs/enclosure/enclosure.h"

#include <set>

#include "libs/abd/item.h"
#include "libs/goutil/goutil.h"
#include "libs/logx/log.h"
#include "libs/logx/parallel.h"
#include "libs/netx/httpx/uri.h"
#include "platform/http/http.h"

namespace veltrane::enclosure {

JSON_RECORD_DEFINE(SesEnclosure)

namespace {

// The pages New reads of every endpoint, whatever page 0x00 lists.
const std::vector<uint8_t> kPages = {0x00, 0x01, 0x02, 0x07, 0x0A};

void ReadPages(scsi::Device& dev, const logx::ExecSource& execSource) {
  dev.Pages = std::make_shared<scsi::ses::Pages>();
  dev.Pages->DeviceHandle = dev.DeviceHandle;
  dev.Pages->GetSesSupportedPages(&execSource, kPages);
}

std::string Join(const scsi::Devices& devs) {
  std::string s;
  for (const auto& d : devs) s += (s.empty() ? "" : " ") + d->DeviceHandle;
  return s;
}
std::string Join(const nvme::Devices& devs) {
  std::string s;
  for (const auto& d : devs.List) s += (s.empty() ? "" : " ") + d->DeviceHandle;
  return s;
}

// Exact bytes of a SCSI drive: (last block + 1) x block length.
json::BigInt ScsiBytes(const scsi::ReadCapacity& rc) {
  // Widened to 128 bits before the addition, so neither the + 1 nor the product can wrap at 64
  // bits. A last block of 1953525167 with 512-byte blocks gives 1953525168 x 512 = 1000204886016.
  return json::BigInt::FromU128((static_cast<unsigned __int128>(rc.ReturnedLogicalBlockAddress) + 1) *
                                rc.BlockLengthInBytes);
}

}  // namespace

std::vector<std::string> SlotKeys(const scsi::ses::Page0A& page) {
  std::vector<std::string> keys;
  keys.reserve(page.AdditionalArrayDeviceSlots.size());
  for (const auto& slot : page.AdditionalArrayDeviceSlots) {
    // A PCI Express slot is known by its serial number only.
    keys.push_back(slot.SerialNumber ? netx::httpx::MakeID(slot.SerialNumber->String())
                                     : slot.FirstSASAddressBytes());
  }
  return keys;
}

void Attach(SesEnclosure& enc, const nvme::Devices& nvmeDrives, const scsi::Devices& scsiDrives) {
  const scsi::Device* endpoint = enc.SCSIEnclosureDevice.get();
  if (!endpoint) return;
  const std::string& handle = endpoint->DeviceHandle;
  // Keys whose capacity is already in the total. A drive reached over two paths is two records
  // with one key: both are attached, its bytes are added once.
  std::set<std::string, std::less<>> counted;  // one set per enclosure, SCSI and NVMe keys alike

  // The SAS address of each SCSI drive's target port, read once.
  std::vector<std::string> sas;
  // Runs parallel to scsiDrives: sas[i] belongs to scsiDrives[i]. A drive without INQUIRY data
  // gets "", which no slot key matches because empty keys are passed over.
  sas.reserve(scsiDrives.size());
  for (const auto& d : scsiDrives) sas.push_back(d->StandardInquiry ? d->StandardInquiry->SASAddress().second : "");

  const auto* page = endpoint->Pages && endpoint->Pages->Page0A ? endpoint->Pages->Page0A.get() : nullptr;
  for (const std::string& key : page ? SlotKeys(*page) : std::vector<std::string>{}) {
    // A slot that names no drive matches none, not every drive without an
    // address.
    if (key.empty()) continue;
    for (std::size_t i = 0; i < scsiDrives.size(); ++i) {
      // SAS addresses match in any letter case; the NVMe IDs below must match exactly.
      if (!http::EqualFold(sas[i], key)) continue;
      const auto& d = scsiDrives[i];
      logx::Debug.Printf("SCSI device found in enclosure; device:%v, enclosure:%v, ", d->DeviceHandle, handle);
      enc.AttachedSCSIDevices.push_back(d);
      // The capacity is tested before the key is inserted. A path without one therefore does not
      // use up the key, and another path of the same drive can still add the bytes.
      if (d->ReadCapacity && counted.insert(sas[i]).second) enc.TotalBytes.Add(ScsiBytes(*d->ReadCapacity));
    }
    for (const auto& d : nvmeDrives.List) {
      if (!d->IdentifyController) {
        logx::Warning.Printf(
            "No IdentifyController data for NVMe device while determining devices attached to enclosure, device:%v",
            d->DeviceHandle);
        continue;
      }
      std::string id = netx::httpx::MakeID(d->SerialNumber());
      // SlotKeys passed the slot's serial number through MakeID too, so both sides have the same
      // form.
      if (id.empty() || id != key) continue;
      enc.AttachedNvmeDevices.List.push_back(d);
      if (counted.insert(id).second) enc.TotalBytes.Add(d->Capacity());
    }
  }
  logx::Info.Printf("Devices found attached to Enclosure/Controller:%v", handle);
  logx::Info.Printf("SCSI device handles attached to Enclosure/Controller %+v: %v", handle,
                    Join(enc.AttachedSCSIDevices));
  logx::Info.Printf("NVMe device handles attached to Enclosure/Controller: %v", Join(enc.AttachedNvmeDevices));
}

std::shared_ptr<SesEnclosures> New(const logx::ExecSource& execSource) {
  auto encs = std::make_shared<SesEnclosures>();

  // NVMe management endpoints, each seen as a SCSI device of its own path.
  auto nvmeDrives = nvme::New(execSource);
  nvmeDrives->AddIdentifyControllers(execSource);
  // DevicesOnly leaves the drives in nvmeDrives and returns the endpoints it took out; the SCSI
  // list is split the same way below.
  auto endpoints = nvmeDrives->DevicesOnly(execSource);
  // Sized up front so that each parallel job stores into its own element. The enclosures then come
  // out in listing order, whichever job ends first.
  std::vector<std::shared_ptr<scsi::Device>> nvmeEndpoints(endpoints->List.size());
  logx::ForEachBounded(endpoints->List.size(), execSource, [&](std::size_t i) {
    const nvme::Device& ep = *endpoints->List[i];
    auto dev = std::make_shared<scsi::Device>();
    dev->DeviceHandle = ep.DeviceHandle;
    dev->StandardInquiry = scsi::spc::NewStandardInquiry(execSource, dev->DeviceHandle);
    dev->StandardInquiry->GetVPDPages(execSource, dev->DeviceHandle, {0x80, 0x83});
    ReadPages(*dev, execSource);
    // The unit serial number is the controller's.
    auto vpd80 = std::make_unique<scsi::spc::StandardInquiryVPD80>();
    const std::string_view sn = ep.SerialNumber();
    abd::Item serial = abd::Item(0, static_cast<uint16_t>(sn.size())).NewBE();
    serial.LoadData(sn);
    vpd80->ProductSerialNumber = std::move(serial);
    // The container can still be null after GetVPDPages, and the serial number must be stored even
    // then.
    if (!dev->StandardInquiry->VPDPages) dev->StandardInquiry->VPDPages = std::make_unique<scsi::spc::VPDPages>();
    dev->StandardInquiry->VPDPages->StandardInquiryVPD80 = std::move(vpd80);
    nvmeEndpoints[i] = std::move(dev);
  });
  for (auto& dev : nvmeEndpoints) {
    auto enc = std::make_shared<SesEnclosure>();
    logx::Info.Printf("Enclosure New found NVMe Management Device:%v", dev->DeviceHandle);
    enc->SCSIEnclosureDevice = std::move(dev);
    encs->push_back(std::move(enc));
  }

  // SCSI drives and enclosure-services devices.
  scsi::Devices scsiDrives = scsi::New(execSource);
  scsi::Devices sesDevices = scsiDrives.DevicesOnly(execSource);
  // Attach needs the SAS address from the INQUIRY data and the bytes from the capacity, so both
  // are read for each drive before the matching at the end.
  logx::ForEachBounded(scsiDrives.size(), execSource, [&](std::size_t i) {
    scsi::Device& d = *scsiDrives[i];
    d.StandardInquiry = scsi::spc::NewStandardInquiry(execSource, d.DeviceHandle);
    d.StandardInquiry->GetVPDPages(execSource, d.DeviceHandle, {0x80, 0x83});
    d.GetReadCapacity(execSource, std::nullopt);
  });
  logx::ForEachBounded(sesDevices.size(), execSource, [&](std::size_t i) { ReadPages(*sesDevices[i], execSource); });
  for (const auto& dev : sesDevices) {
    auto enc = std::make_shared<SesEnclosure>();
    enc->SCSIEnclosureDevice = dev;
    logx::Info.Printf("Enclosure New found SCSI Management Device (enclosure/controller):%v", dev->DeviceHandle);
    encs->push_back(std::move(enc));
  }

  // All enclosures match against the same two lists, so one drive record may be shared by several
  // of them.
  for (auto& enc : *encs) Attach(*enc, *nvmeDrives, scsiDrives);
  return encs;
}

std::string SesEnclosure::ID() const {
  // A link of this chain is missing when its page was not read; the ID is then empty rather than
  // an error.
  if (!SCSIEnclosureDevice || !SCSIEnclosureDevice->Pages || !SCSIEnclosureDevice->Pages->Page01) return {};
  const auto& descs = SCSIEnclosureDevice->Pages->Page01->EnclosureDescriptors;
  if (descs.empty() || !descs.front().EnclosureLogicalIdentifier) return {};
  return descs.front().EnclosureLogicalIdentifier->Hex();
}

std::string SesEnclosure::String() const {
  return goutil::PrettyJSON(abd::ItemJSONFormat(json::MarshalIndent(*this)));
}

}  // namespace veltrane::enclosure
