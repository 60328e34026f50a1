/*
 * Turns NVMe and SCSI drives into Module records and serves them as a collection. New gathers the
 * drives, converts each one with FromNvme or FromScsi and collects the drives' associations on the
 * way; NewStorage then makes the base records for the request. New joins the two halves through
 * SourceIndex, and Load adds the links that depend on the base's ID and parent URL. Handler passes
 * the finished collection to the shared element code.
 */
#include "memorymodule/module.h"

#include "component/base/element_impl.h"
#include "component/base/storage.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/uri.h"
#include "libs/osx/textutil.h"
#include "medium/media.h"

namespace veltrane::component::base {
// Matches the extern template declaration in the header: the collection's code for Module is
// generated here, where element_impl.h is included.
template struct ElementCollection<memorymodule::Module>;
}
JSON_FIELD_TYPE_DEFINE(std::shared_ptr<veltrane::memorymodule::Modules>)

namespace veltrane::memorymodule {

JSON_RECORD_DEFINE(Module)

namespace base = component::base;

namespace {

// The collection and each member's link keep a pointer to this object, so it needs static
// lifetime.
constexpr base::ElementKind kModules{.collection = "Modules", .instance = "Module"};

using AssociationMap = std::map<std::string, std::vector<std::string>>;

std::string Trim(std::string_view s) { return std::string(osx::TrimSpace(s)); }

// `bySerial` lists the positions at which each serial number occurs. A serial at {0, 3} was found
// twice and gives true; {0} or an unknown serial gives false. Callers pass the serial untrimmed,
// as the device reports it.
bool MultiplePaths(const std::map<std::string, std::vector<int>>& bySerial, const std::string& serial) {
  auto it = bySerial.find(serial);
  return it != bySerial.end() && it->second.size() > 1;
}

// Requires d.IdentifyController, which is dereferenced without a test; New leaves out devices that
// lack it. Namespaces become pools and their partitions volumes.
std::shared_ptr<Module> FromNvme(const nvme::Device& d, const std::map<std::string, std::vector<int>>& bySerial,
                                 std::map<std::string, AssociationMap>& associations) {
  auto m = std::make_shared<Module>();
  // The assignment empties any entry already filed under this ID, so a drive met twice does not
  // get its pools and volumes listed twice. The reference stays valid while the map grows.
  AssociationMap& a = associations[d.ID()] = {};
  for (const auto& ns : d.Namespaces) {
    m->poolIDs.push_back(ns->ID());
    a["Pools"].push_back(ns->ID());
    for (const auto& p : ns->Partitions) {
      m->volumeIDs.push_back(p->ID());
      a["Volumes"].push_back(p->ID());
    }
  }
  const nvme::IdentifyController& id = *d.IdentifyController;
  json::BigInt capacity;
  json::BigInt::Parse(d.Capacity(), capacity);
  m->Capacity = capacity;
  m->DeviceHandle = d.DeviceHandle;
  m->Manufacturer = std::string(id.VID.String());
  m->Model = Trim(id.MN.String());
  m->MultiplePathsDetected = MultiplePaths(bySerial, std::string(d.SerialNumber()));
  m->Protocol = cim::NewProtocol(cim::ProtocolNvmeN);
  m->Version = std::string(id.FR.String());
  m->SerialNumber = Trim(id.SN.String());
  m->DurableName = std::string(id.SUBNQN.String());
  return m;
}

std::shared_ptr<Module> FromScsi(const scsi::Device& d, const std::map<std::string, std::vector<int>>& bySerial,
                                 std::map<std::string, AssociationMap>& associations) {
  auto m = std::make_shared<Module>();
  // A drive without an ID still needs a key for its associations.
  const std::string key = d.ID().empty() ? std::string("Unknown") : d.ID();
  AssociationMap& a = associations[key] = {};
  for (const auto& p : d.Partitions) {
    m->volumeIDs.push_back(p.ID());
    a["Volumes"].push_back(p.ID());
  }
  // May be null. Model and DurableName then become empty strings, which differs from leaving them
  // unset.
  const scsi::spc::StandardInquiry* inq = d.StandardInquiry.get();
  json::BigInt capacity;
  json::BigInt::Parse(d.Capacity(), capacity);
  m->Capacity = capacity;
  m->DurableName = inq ? inq->SASAddress().first : std::string();
  m->MultiplePathsDetected = MultiplePaths(bySerial, d.SerialNumber());
  m->Manufacturer = Trim(d.Manufacturer());
  m->Model = inq && inq->ProductIdentification ? Trim(inq->ProductIdentification->String()) : std::string();
  m->Protocol = cim::NewProtocol(cim::ProtocolSASN);
  m->Version = Trim(d.FirmwareVersion());
  m->SerialNumber = Trim(d.SerialNumber());
  m->alternateHandle = d.AlternateHandle;
  m->DeviceHandle = d.DeviceHandle;
  return m;
}

}  // namespace

std::shared_ptr<Modules> New(http::Request& r, const enclosure::SesEnclosure* enc, das::Das* inventory) {
  das::Das empty;
  // Stands for the caller's inventory or the local empty one, so the code below has no null case
  // to handle.
  das::Das& inv = inventory ? *inventory : empty;
  if (enc) {
    for (const auto& d : enc->AttachedNvmeDevices.List) inv.AttachedNvmeDevices.List.push_back(d);
    for (const auto& d : enc->AttachedSCSIDevices) inv.AttachedSCSIDevices.push_back(d);
  }
  std::map<std::string, AssociationMap> associations;
  std::vector<std::shared_ptr<Module>> built;
  // Counted after the enclosure's drives were appended, so that a serial present in both sources
  // shows as two paths. The SCSI map below follows the same rule.
  const auto nvmeBySerial = inv.AttachedNvmeDevices.MapSnToIndicies();
  for (const auto& d : inv.AttachedNvmeDevices.List)
    if (d->IdentifyController) built.push_back(FromNvme(*d, nvmeBySerial, associations));
  const auto scsiBySerial = inv.AttachedSCSIDevices.MapSnToIndicies();
  for (const auto& d : inv.AttachedSCSIDevices) built.push_back(FromScsi(*d, scsiBySerial, associations));

  auto c = std::make_shared<Modules>();
  c->kind = &kModules;
  c->enclosure = enc;
  // `associations` has to be complete by now, which is why both conversion loops come first.
  c->Bases = base::NewStorage(r, "Modules", enc, &inv, associations, {}, false);
  c->Bases->HTTPInformationSchema = base::ElementMethodSchema(base::ElementMethods::ReadOnly);
  const auto stored = base::ElementMethodSchema(base::ElementMethods::ReadOnly);
  for (const auto& b : c->Bases->Selected) {
    // SourceIndex is a position in `built`, where NVMe records come before SCSI ones: after two
    // NVMe records, index 2 is the first SCSI record.
    const auto& m = built[static_cast<std::size_t>(b->SourceIndex)];
    b->HTTPInformationSchema = stored;
    // Load dereferences Base, so it is attached before the member joins the list.
    m->Base = b;
    m->link = {&kModules};
    c->Members.push_back(m);
  }
  Load(*c, r);
  return c;
}

// Expects Bases and every member's Base to be set. `parent` is a reference into Bases, which must
// not be replaced during the loop.
void Load(Modules& c, http::Request& r) {
  (void)r;
  const std::string& parent = c.Bases->ParentURL;
  for (const auto& m : c.Members) {
    const std::string id = m->Base->ID.value_or("");
    // The IDs decide only whether there is a link; the link itself is built from the module's own
    // ID. Without pools the field stays unset, and the same goes for volumes.
    if (!m->poolIDs.empty())
      m->Pools = netx::httpx::CreateQueryStringLink(id, "Modules", "Pools", parent, "Modules");
    if (!m->volumeIDs.empty())
      m->Volumes = netx::httpx::CreateQueryStringLink(id, "Modules", "Volumes", parent, "Modules");
    if (c.enclosure) {
      // An empty slot ID means that the enclosure does not place this drive. That is logged and
      // the link stays unset; the other links are kept.
      if (std::string slot = medium::SlotID(c.enclosure, id); !slot.empty()) {
        m->Slots = medium::SlotLink(parent, "Modules", slot);
      } else {
        logx::Warning.Printf("No slot found for device ID:%v", id);
      }
    }
    // Applies to every member, with or without an enclosure.
    m->Base->IndicatorLED.reset();
  }
}

// kModules is passed separately because a null collection cannot supply its kind.
void Handler(const std::shared_ptr<Modules>& modules, base::Call& c) { base::ServeElements(modules, kModules, c); }

}  // namespace veltrane::memorymodule
