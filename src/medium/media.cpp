/*
 * Builds the list of drives behind a device from its NVMe and SCSI inventories. New turns the
 * devices into Built entries while filing their associations, lets NewStorage select among them,
 * joins each selected Base to its entry through SourceIndex, and ends with Load, which adds links,
 * SMART data and telemetry bundles. The commands run through one shared runner, which
 * SetExecSource replaces.
 */
#include "medium/media.h"

#include <algorithm>

#include "component/base/storage.h"
#include "global/devicetype.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/uri.h"
#include "medium/smartlog/smartlog.h"

namespace veltrane::medium {

JSON_RECORD_DEFINE(Medium)
JSON_RECORD_DEFINE(Media)

namespace {

// One object for the whole process. PackageRunner returns a reference to it, so SetExecSource also
// changes what holders of an earlier reference run.
logx::ExecSource& Runner() {
  static logx::ExecSource runner;
  return runner;
}

using AssociationMap = std::map<std::string, std::vector<std::string>>;

std::string Trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The text before the first `part`, letter case ignored; all of it without.
std::string CutBefore(std::string_view text, std::string_view part) {
  // Adding part.size() to i, rather than subtracting it from the text's size, avoids an unsigned
  // underflow when `part` is the longer one. "/x/7/media/" cut at "Media" gives "/x/7/".
  for (std::size_t i = 0; i + part.size() <= text.size(); ++i)
    if (http::EqualFold(text.substr(i, part.size()), part)) return std::string(text.substr(0, i));
  return std::string(text);
}

// A drive between inventory and selection: its Base, associations and links are still unset, and
// New and Load fill them once the drive is selected.
struct Built {
  std::shared_ptr<Medium> medium;
  std::string key;             // where its associations are filed
  bool needsDiskType = false;  // a SCSI disk: sg_logs decides, once it is selected
};

Built FromNvme(const nvme::Device& d, const std::map<std::string, std::vector<int>>& bySerial,
               std::map<std::string, AssociationMap>& associations) {
  Built b{std::make_shared<Medium>(), d.ID()};
  Medium& m = *b.medium;
  // Starts from an empty map, so a later device with the same ID replaces the associations of an
  // earlier one. The reference stays valid while others are added, because std::map does not move
  // its elements.
  AssociationMap& a = associations[b.key] = {};
  const nvme::IdentifyController& id = *d.IdentifyController;
  int64_t diskType = cim::DiskTypeSolidStateDriveN;
  for (const auto& ns : d.Namespaces) {
    if (ns->IdentifyNamespace && ns->IdentifyNamespace->NSFEAT.StringBytes() == "01")
      diskType = cim::DiskTypeHardDiskDriveN;
    for (const auto& p : ns->Partitions) {
      m.volumeIDs.push_back(p->ID());
      a["Volumes"].push_back(p->ID());
    }
  }
  a["Media"].push_back(b.key);
  json::BigInt capacity;
  json::BigInt::Parse(d.Capacity(), capacity);
  m.Capacity = capacity;
  m.DeviceHandle = d.DeviceHandle;
  m.Manufacturer = std::string(id.VID.String());
  m.Model = Trim(id.MN.String());
  // The map holds the list positions of each serial number; a serial found at positions 0 and 2
  // counts as one drive seen over two paths.
  auto it = bySerial.find(std::string(d.SerialNumber()));
  m.MultiplePathsDetected = it != bySerial.end() && it->second.size() > 1;
  m.Protocol = cim::NewProtocol(cim::ProtocolNvmeN);
  m.DiskType = cim::NewDiskType(diskType);
  m.Version = std::string(id.FR.String());
  m.SerialNumber = Trim(id.SN.String());
  m.DurableName = std::string(id.SUBNQN.String());
  return b;
}

Built FromScsi(const scsi::Device& d, const enclosure::SesEnclosure* enc,
               const std::map<std::string, std::vector<int>>& bySerial,
               std::map<std::string, AssociationMap>& associations) {
  Built b{std::make_shared<Medium>(), d.ID()};
  Medium& m = *b.medium;
  int64_t protocol = cim::ProtocolSASN;
  const scsi::spc::StandardInquiry* inq = d.StandardInquiry.get();
  // A device without an inquiry, or without a device type in it, is handled as a disk.
  if (inq && inq->PeripheralDeviceType && inq->PeripheralDeviceType->StringBytes() == "05") {
    m.DiskType = cim::NewDiskType(cim::DiskTypeCDDVDN);
    if (!b.key.empty()) {
      b.key = "Unknown";
    } else {
      b.key = "CD-DVD";
      protocol = cim::ProtocolSerialAtaN;
    }
  } else {
    b.needsDiskType = true;
  }
  AssociationMap& a = associations[b.key] = {};
  for (const auto& p : d.Partitions) {
    m.volumeIDs.push_back(p.ID());
    a["Volumes"].push_back(p.ID());
  }
  if (std::string slot = SlotID(enc, b.key); !slot.empty()) a["Slots"].push_back(std::move(slot));

  json::BigInt capacity;
  json::BigInt::Parse(d.Capacity(), capacity);
  m.Capacity = capacity;
  std::string sas = inq ? inq->SASAddress().first : std::string();
  std::transform(sas.begin(), sas.end(), sas.begin(), [](unsigned char c) { return std::tolower(c); });
  m.DurableName = sas;
  auto it = bySerial.find(d.SerialNumber());
  m.MultiplePathsDetected = it != bySerial.end() && it->second.size() > 1;

  m.Manufacturer = Trim(d.Manufacturer());
  m.Model = "";
  if (inq && inq->ProductIdentification) {
    const std::string vendor = *m.Manufacturer;
    std::string model = Trim(inq->ProductIdentification->String());
    // ATA is tested first and so wins over NVMe and USB, which are also searched for in the model;
    // with no match the protocol set above stays. For ATA a model of several words is cut to its
    // second: "ABC X200" becomes "X200", while "X200" alone is kept.
    if (Contains(vendor, "ATA")) {
      const auto words = Words(model);
      if (words.size() >= 2) model = words[1];
      protocol = cim::ProtocolSerialAtaN;
    } else if (Contains(vendor, "NVMe") || Contains(model, "NVMe")) {
      protocol = cim::ProtocolNvmeN;
    } else if (Contains(vendor, "USB") || Contains(model, "USB")) {
      protocol = cim::ProtocolUniversalSerialBusN;
    }
    m.Model = std::move(model);
  }
  m.Protocol = cim::NewProtocol(protocol);
  m.Version = Trim(d.FirmwareVersion());
  a["Media"].push_back(b.key);
  m.SerialNumber = Trim(d.SerialNumber());
  m.alternateHandle = d.AlternateHandle;
  m.AlternateDeviceHandle = d.AlternateHandle;
  m.DeviceHandle = d.DeviceHandle;
  return b;
}

}  // namespace

// Looks `key` up in page 0A to get a slot index, then takes that slot's description from page 02
// and makes an ID of it. A missing enclosure, page or match gives an empty string, which the
// callers treat as no slot.
std::string SlotID(const enclosure::SesEnclosure* enc, const std::string& key) {
  if (!enc || !enc->SCSIEnclosureDevice || !enc->SCSIEnclosureDevice->Pages) return {};
  const auto& pages = *enc->SCSIEnclosureDevice->Pages;
  if (!pages.Page02 || !pages.Page0A) return {};
  const auto* e = component::base::SlotElement(*pages.Page02, pages.Page0A->ArrayDeviceSlotIndexForSnOrSASAddress(key, true));
  return e ? netx::httpx::MakeID(e->Description) : std::string();
}

std::string SlotLink(std::string_view parent, std::string_view collection, const std::string& slot) {
  // Leads from a collection to its sibling: of the parent "/x/7/Media/" the part "/x/7/" remains,
  // and "Slots" and the slot ID are joined to it.
  return netx::httpx::JoinURLAndURI(CutBefore(parent, collection), {"Slots", slot});
}

void SetExecSource(const logx::ExecSource& execSource) { Runner() = execSource; }
const logx::ExecSource& PackageRunner() { return Runner(); }

// Only the return code counts, and the output is not read: 0 means solid state, and any other code
// means hard disk, even if the command failed for an unrelated reason.
std::shared_ptr<cim::DiskType> getScsiDiskType(const std::string& handle, const logx::ExecSource& execSource) {
  auto res = execSource.LoggedExec({"sudo", "sg_logs", handle, "-p", "0x11"});
  return cim::NewDiskType(res.Err.ReturnCode == 0 ? cim::DiskTypeSolidStateDriveN : cim::DiskTypeHardDiskDriveN);
}

// Joins the slot IDs, strips square brackets and keeps the first two parts between underscores:
// "[Slot_5_A]" gives "Slot 5". Without an underscore the result is empty, and New falls back to
// the device handle.
std::string getMediumName(const std::vector<std::string>& slotIDs) {
  std::string text;
  for (const auto& s : slotIDs) text += (text.empty() ? "" : " ") + s;
  std::erase_if(text, [](char c) { return c == '[' || c == ']'; });
  const auto first = text.find('_');
  if (first == std::string::npos) return {};
  const auto second = text.find('_', first + 1);
  return text.substr(0, first) + " " + text.substr(first + 1, second == std::string::npos ? std::string::npos
                                                                                         : second - first - 1);
}

void Media::SortMembers() {
  // IDs compare as text, so "10" sorts before "9", and a missing ID counts as empty and comes
  // first. Each member must have its Base by now.
  std::sort(Members.begin(), Members.end(), [](const auto& a, const auto& b) {
    return a->Base->ID.value_or("") < b->Base->ID.value_or("");
  });
}

// `enc` is kept as a bare pointer in the result, so it must outlive any use of it through the
// Media. The enclosure's devices are appended to the caller's own inventory, and a second call
// with the same inventory would add them again. A null inventory is replaced by an empty local
// one.
std::shared_ptr<Media> New(http::Request& r, const enclosure::SesEnclosure* enc, das::Das* inventory) {
  das::Das empty;
  das::Das& inv = inventory ? *inventory : empty;
  if (enc) {
    for (const auto& d : enc->AttachedNvmeDevices.List) inv.AttachedNvmeDevices.List.push_back(d);
    for (const auto& d : enc->AttachedSCSIDevices) inv.AttachedSCSIDevices.push_back(d);
  }
  // Must come before the serial maps and `built`, which both rely on positions in these lists.
  if (global::DeviceType == global::DeviceComputeN && Contains(r.requestURI, "/Compute/Devices/"))
    inv.ConsolidateDuplicates();

  std::map<std::string, AssociationMap> associations;
  std::vector<Built> built;
  const auto nvmeBySerial = inv.AttachedNvmeDevices.MapSnToIndicies();
  // NVMe devices without identify data get no entry, as FromNvme dereferences it. The order of
  // `built`, NVMe before SCSI, matters because SourceIndex is used below as a position in it.
  for (const auto& d : inv.AttachedNvmeDevices.List)
    if (d->IdentifyController) built.push_back(FromNvme(*d, nvmeBySerial, associations));
  const auto scsiBySerial = inv.AttachedSCSIDevices.MapSnToIndicies();
  for (const auto& d : inv.AttachedSCSIDevices) built.push_back(FromScsi(*d, enc, scsiBySerial, associations));

  auto media = std::make_shared<Media>();
  media->enc = enc;
  media->Bases = component::base::NewStorage(r, "Media", enc, &inv, associations, {}, false);
  for (const auto& b : media->Bases->Selected) {
    Built& src = built[static_cast<std::size_t>(b->SourceIndex)];
    Medium& m = *src.medium;
    m.Base = b;
    // The disk type of a SCSI disk costs a command: only selected members.
    if (src.needsDiskType) m.DiskType = getScsiDiskType(*m.DeviceHandle, Runner());
    const std::string& id = b->ID.value_or("");
    std::string name;
    // Finds under the Base's ID what FromNvme and FromScsi filed under their key. Where the two
    // differ, Associations stays unset and the name becomes the device handle.
    if (auto it = associations.find(id); it != associations.end()) {
      m.Associations = it->second;
      if (auto slots = it->second.find("Slots"); slots != it->second.end()) name = getMediumName(slots->second);
    }
    b->Name = name.empty() ? m.DeviceHandle.value_or("") : name;
    media->Members.push_back(src.medium);
  }
  Load(*media, r);
  return media;
}

void Load(Media& media, http::Request& r) {
  const std::string& parent = media.Bases->ParentURL;
  // Matches this exact text, letter case included; Get handles the "smartlog" query in any case.
  const bool smart = Contains(r.requestURI, "Full/?SmartLog=true");
  for (const auto& m : media.Members) {
    const std::string id = m->Base->ID.value_or("");
    if (!m->poolIDs.empty()) m->Pools = netx::httpx::CreateQueryStringLink(id, "Media", "Pools", parent, "Media");
    if (!m->volumeIDs.empty())
      m->Volumes = netx::httpx::CreateQueryStringLink(id, "Media", "Volumes", parent, "Media");
    if (media.enc) {
      if (std::string slot = SlotID(media.enc, id); !slot.empty()) {
        m->Slots = SlotLink(parent, "Media", slot);
      } else {
        // Only logged: a drive without a slot stays in the list, just without the link.
        logx::Warning.Printf("No slot found for device ID:%v", id);
      }
    }
    if (smart && m->DeviceHandle) {
      auto res = smartlog::SmartLog(*m->DeviceHandle, Runner());
      if (res.Err.ReturnCode == 0 && res.Document) m->SmartLog = json::RawJSON{*res.Document};
    }
    m->Base->IndicatorLED.reset();
  }
  // The null writer and empty ID make this a collection run that answers nothing. Its result is
  // ignored, so a failure does not stop the Media from being built. e6LogCheck takes the device's
  // lock, so the caller must not hold it here.
  if (Contains(r.requestURI, "telemetry=true")) e6LogCheck(nullptr, r, media, "");
}

}  // namespace veltrane::medium

JSON_FIELD_TYPE_DEFINE(std::shared_ptr<veltrane::medium::Media>)
