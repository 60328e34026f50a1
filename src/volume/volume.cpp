/*
 * Turns the partitions of a host's NVMe and SCSI drives into a Volumes collection and answers HTTP
 * requests for it. Inventory data is first copied into plain drive records; New flattens those
 * into one volume per partition, lets the base layer select the ones the request wants, and
 * finishes with Load, which adds links and names. Handler then serves the result, passing
 * storage-stack collections to a separate handler. Volumes and the base layer's entries are
 * matched by position, so the list of built volumes and the list of IDs must stay in step. The
 * method tables and usage texts describe the same resource to clients.
 */
#include "volume/volume.h"

#include <charconv>

#include "component/base/resource.h"
#include "global/devicetype.h"
#include "global/uri.h"
#include "libs/cim/records.h"
#include "libs/das/das.h"
#include "libs/goutil/goutil.h"
#include "libs/logx/log.h"
#include "component/base/call.h"
#include "libs/netx/httpx/uri.h"
#include "libs/netx/httpx/writer.h"
#include "libs/schema/usage.h"
#include "platform/fmt/fmt.h"

namespace veltrane::volume {

namespace httpx = netx::httpx;
namespace base = component::base;

// Serves both as the route segment Handler parses and as the path part of the links Load builds,
// so changing it moves both together.
constexpr std::string_view kRelativeURI = "Volumes";

JSON_RECORD_DEFINE(Volume)
JSON_RECORD_DEFINE(Volumes)

Drives FromInventory(const das::Das& inv) {
  // Copies values out of the inventory level by level, drive, namespace, partition, so the result
  // holds no pointers into it. A namespace without partitions is still recorded here, though New
  // makes no volume from it.
  Drives drives;
  for (const auto& d : inv.AttachedNvmeDevices.List) {
    NVMeDrive drive{d->ID(), {}};
    for (const auto& ns : d->Namespaces) {
      NamespaceSource source{ns->ID(), ns->BlockSize(), {}};
      for (const auto& p : ns->Partitions)
        source.Partitions.push_back({p->Capacity, p->RemainingCapacity, p->DeviceHandle, p->FsType, p->MountPoint,
                                     p->UUID});
      drive.Namespaces.push_back(std::move(source));
    }
    drives.NVMe.push_back(std::move(drive));
  }
  drives.SCSI = FromSCSI(inv.AttachedSCSIDevices);
  return drives;
}

std::vector<SCSIDrive> FromSCSI(const scsi::Devices& devs) {
  std::vector<SCSIDrive> out;
  out.reserve(devs.size());
  for (const auto& d : devs) {
    SCSIDrive drive;
    drive.ID = d->ID();
    // ReadCapacity may be null; the block size then stays 0, which stands for unknown.
    if (d->ReadCapacity) drive.BlockSize = static_cast<int64_t>(d->ReadCapacity->BlockLengthInBytes);
    for (const scsi::Partition& p : d->Partitions)
      drive.Partitions.push_back({p.Capacity, p.RemainingCapacity, p.DeviceHandle, p.FsType, p.MountPoint, p.UUID});
    out.push_back(std::move(drive));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Method documentation

std::shared_ptr<schema::HTTPInformationSchema> collectionHTTPInformationSchema() {
  // Built once, on the first call, and handed out as the same shared object from then on. A caller
  // that altered it would alter it for later requests too.
  static const auto m = schema::NewHTTPInformationSchema(
      {403, 405, 429}, {}, {200, 304, 401, 403, 404, 429}, {}, {200, 401, 403, 404, 429}, {}, {200, 403, 404, 429}, {},
      {403, 405, 429}, {}, {403, 405, 429}, {});
  return m;
}

// Members allow exactly what the collection allows, so both share one table object.
std::shared_ptr<schema::HTTPInformationSchema> instanceHTTPInformationSchema() { return collectionHTTPInformationSchema(); }

std::shared_ptr<schema::HTTPInformationSchema> collectionDocumentation() {
  static const auto compute = collectionHTTPInformationSchema();
  static const auto other = schema::NewHTTPInformationSchema(
      {403, 405, 429}, {}, {200, 304, 401, 403, 404, 429}, {}, {200, 401, 403, 404, 429}, {}, {200, 403, 404, 429}, {},
      {201, 400, 401, 403, 404, 409, 429}, {}, {403, 405, 429}, {});
  // Both tables exist after the first call, but the device type is read on each call, so the
  // choice follows its current value.
  return global::DeviceType == global::DeviceComputeN ? compute : other;
}

std::shared_ptr<schema::HTTPInformationSchema> instanceDocumentation() {
  static const auto compute = schema::NewHTTPInformationSchema(
      {204, 405, 429}, {}, {200, 304, 401, 403, 404, 429}, {}, {200, 401, 403, 404, 429}, {}, {200, 403, 404, 429}, {},
      {403, 405, 429}, {}, {200, 405, 429}, {});
  // Unlike the compute table, the first and last entries here list 412 and 428, the statuses for a
  // failed and a missing precondition. They go with the If-Match header shown in the PUT and
  // DELETE examples of Volume::Usage.
  static const auto other = schema::NewHTTPInformationSchema(
      {204, 400, 401, 403, 404, 409, 412, 428, 429}, {}, {200, 304, 401, 403, 404, 429}, {},
      {200, 401, 403, 404, 429}, {}, {200, 403, 404, 429}, {}, {403, 405, 429}, {},
      {200, 400, 401, 403, 404, 409, 412, 428, 429}, {});
  return global::DeviceType == global::DeviceComputeN ? compute : other;
}

// ---------------------------------------------------------------------------
// Records

std::string Volume::ID() const { return httpx::MakeID(UUID.value_or("")); }
std::string Volume::String() const { return goutil::PrettyJSON(json::MarshalIndent(*this)); }
std::string Volumes::String() const { return goutil::PrettyJSON(json::MarshalIndent(*this)); }

void Volume::Initialize() {
  // A volume has no Base until New attaches one, hence the check.
  if (Base) Base->Initialize();
}

// Compares the raw UUID, not the ID that MakeID derives from it. A member without a UUID counts as
// having an empty one, and null means no match.
std::shared_ptr<Volume> Volumes::getVolume(const std::string& uuid) const {
  for (const auto& m : Members)
    if (m->UUID.value_or("") == uuid) return m;
  return nullptr;
}

// Needs Bases, Members and each member's Base in place, since the links are built from the parent
// URL and the member's ID. It does not touch the network or the drives.
void Volumes::Load(const http::Request& r) {
  (void)r;
  // The parent URL and "Volumes" are joined with nothing between them, so any separating slash has
  // to come from ParentURL.
  const std::string parent = Bases ? Bases->ParentURL : std::string();
  for (auto& m : Members) {
    const std::string id = m->Base && m->Base->ID ? *m->Base->ID : std::string();
    auto link = [&](std::string_view collection) {
      return httpx::CreateQueryStringLink(id, kRelativeURI, collection, parent + std::string(kRelativeURI),
                                          kRelativeURI);
    };
    // Only whether a list is empty matters here, not its contents. Volumes made by New have no
    // host or path IDs and so get no Hosts or Paths link, while their medium list always has one
    // entry and yields a Media link.
    if (!m->hostIDs.empty()) m->Hosts = link("Hosts");
    if (!m->mediumIDs.empty()) m->Media = link("Media");
    if (!m->pathIDs.empty()) m->Paths = link("Paths");
    // SCSI volumes carry no pool IDs, so they get no Pools link on any device type; compute
    // devices leave it out for NVMe volumes as well.
    if (!m->poolIDs.empty() && global::DeviceType != global::DeviceComputeN) m->Pools = link("Pools");
    // Replaces any name set earlier: a partition volume is named after its device handle.
    m->Name = m->DeviceHandle;
  }
}

// The copies are unconditional, so a field absent from the request also replaces what NewVolume
// put there. The second half of the pair is empty on success and holds the error text otherwise;
// check it before using the volume.
std::pair<fabric::spdk::Volume, std::optional<std::string>> VolumeRequest::toSPDKVolume() const {
  fabric::spdk::Volume v = fabric::spdk::NewVolume();
  v.AllowAnyHost = AllowAnyHost;
  v.Capacity = Capacity;
  v.CreateDate = CreateDate;
  v.Description = Description;
  v.Extendable = Extendable;
  v.LastModified = LastModified;
  v.Name = Name;
  v.NQN = NQN;
  v.SerialNumber = SerialNumber;
  v.UUID = UUID;
  // Without a PoolID, SetID keeps the value NewVolume gave it.
  if (!PoolID) return {std::move(v), std::nullopt};
  uint64_t set = 0;
  const std::string& text = *PoolID;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), set);
  // The whole text must be consumed as an unsigned decimal. "1" gives 1; "12a" stops at the "a"
  // and is invalid syntax, as are "-1", "+1" and " 1"; 18446744073709551616, one above the 64-bit
  // maximum, is out of range.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    const std::string why = ec == std::errc::result_out_of_range
                                ? fmt::Sprintf("parsing %q: value out of range", text)
                                : fmt::Sprintf("parsing %q: invalid syntax", text);
    return {std::move(v), why};
  }
  v.SetID = set;
  return {std::move(v), std::nullopt};
}

// ---------------------------------------------------------------------------
// Building

namespace {

// Keeps the ID next to its volume so New can compare it with the one the base layer reports.
struct Made {
  std::shared_ptr<Volume> vol;
  std::string id;
};

// Every field copied is set, so a partition that is not mounted shows an empty MountPoint rather
// than none. Pool and medium IDs are left to the caller.
std::shared_ptr<Volume> FromPartition(const PartitionSource& p, int64_t blockSize) {
  auto v = std::make_shared<Volume>();
  v->BlockSize = blockSize;
  v->Capacity = p.Capacity;
  v->RemainingCapacity = p.RemainingCapacity;
  v->DeviceHandle = p.DeviceHandle;
  v->FsType = p.FsType;
  v->MountPoint = p.MountPoint;
  v->UUID = p.UUID;
  return v;
}

}  // namespace

// Either argument may be null, and with both null the collection is simply empty. The drive
// pointers gathered here are borrowed and used only during the call.
std::shared_ptr<Volumes> New(http::Request& r, const Drives* enclosure, const Drives* directAttached) {
  std::vector<const NVMeDrive*> nvme;
  std::vector<const SCSIDrive*> scsi;
  // Direct-attached drives come before the enclosure's, and below all NVMe volumes come before all
  // SCSI ones; this fixes the order handed to the base layer.
  for (const Drives* d : {directAttached, enclosure}) {
    if (!d) continue;
    for (const auto& n : d->NVMe) nvme.push_back(&n);
    for (const auto& s : d->SCSI) scsi.push_back(&s);
  }

  std::vector<Made> made;
  std::vector<std::string> ids;
  base::Associations associations;
  // Appends to ids and made together, so index i means the same volume in both. Associations are
  // keyed by ID: if two partitions share a UUID, both stay in the lists but the later one's
  // associations replace the earlier one's.
  auto add = [&](std::shared_ptr<Volume> v, const std::string& driveID) {
    std::string id = httpx::MakeID(v->UUID.value_or(""));
    associations[id] = {{"Volumes", {id}}, {"Media", {driveID.empty() ? std::string("Unknown") : driveID}}};
    // Keeps the drive ID as it is, even when empty; the "Unknown" substitute appears only in the
    // associations.
    v->mediumIDs = {driveID};
    ids.push_back(id);
    made.push_back({std::move(v), std::move(id)});
  };
  for (const NVMeDrive* d : nvme) {
    for (const NamespaceSource& ns : d->Namespaces) {
      for (const PartitionSource& p : ns.Partitions) {
        auto v = FromPartition(p, ns.BlockSize);
        // The namespace plays the part of the pool. This has to happen before add, which takes the
        // volume over.
        v->poolIDs = {ns.ID};
        add(std::move(v), d->ID);
      }
    }
  }
  for (const SCSIDrive* d : scsi)
    for (const PartitionSource& p : d->Partitions) add(FromPartition(p, d->BlockSize), d->ID);

  auto vols = std::make_shared<Volumes>();
  vols->Bases = base::New(r, kRelativeURI, ids, associations, {}, false);
  vols->Bases->HTTPInformationSchema = collectionDocumentation();
  for (const auto& b : vols->Bases->Selected) {
    // SourceIndex is a position in ids, and therefore in made. Filtering or reordering either list
    // after add would attach a Base to the wrong volume.
    Made& m = made[b->SourceIndex];
    auto v = m.vol;
    v->Base = b;
    v->Base->HTTPInformationSchema = instanceDocumentation();
    if (b->ID && *b->ID == m.id) {
      if (auto it = associations.find(m.id); it != associations.end()) v->Associations = it->second;
    }
    if (b->Status) b->Status->State = cim::NewSystemState(cim::SystemStateInServiceN);
    vols->Members.push_back(std::move(v));
  }
  vols->volumeType = VolumeTypeNormal;
  // Comes last because it reads the Bases, Members and Base entries set above.
  vols->Load(r);
  return vols;
}

// ---------------------------------------------------------------------------
// Usage texts

namespace {

constexpr std::string_view kExamples =
    "Examples:    These examples use the cURL command line commands to give samples of how to use the API as a web "
    "client communicating with the Device.\n";

}  // namespace

// The sample capacity 1073741824 is 1024^3 bytes, the 1 GiB named in the text; keep the two in
// agreement when editing.
std::string Volumes::Usage(const std::string& tree) {
  const std::string url = schema::UsageURL(tree, "Volumes/");
  std::string out = schema::RenderUsage({.resource = "Volumes Collection",
                                         .uri = "/Volumes/",
                                         .purpose = schema::UsageCollectionPurpose("Volumes", "Volume", true)});
  out += kExamples;
  out += "             GET Request (Retrieve):\n"
         "               curl -i -u admin " + url + "\n"
         "               Response: 200 OK with ETag and JSON output\n"
         "             POST Request (Create a 1 GiB Volume from Pool 1):\n"
         "               curl -i -u admin -X POST " + url +
         " -d '{\"Name\":\"Volume1\",\"Capacity\":1073741824,\"PoolID\":\"1\"}'\n"
         "               Response: 201 Created with Location URI of new Volume\n";
  return out;
}

std::string Volume::Usage(const std::string& tree) {
  // The ID in this URL and the If-Match values below are samples, not taken from a real volume.
  const std::string url = schema::UsageURL(tree, "Volumes/0123456789abcdef/");
  std::string out = schema::RenderUsage(
      {.resource = "Volume Instance",
       .uri = "/Volumes/{ID}/ (ID = unique identifier for the Volume)",
       .purpose =
           "A Volume provides block storage to host initiators. It is carved out of a Pool; its Name must be unique "
           "within the Device\n"
           "and its Capacity a whole number of GiB (1024^3 bytes), at least 1 GiB.\n"
           "A Volume with AllowAnyHost false is made reachable by one host by creating a Host and a Path between the "
           "Host "
           "and the Volume.\n"
           "The host then connects with the NVMe command-line tool's connect command, giving the Device's fabric "
           "address, "
           "the Volume's NQN and the Host's NQN."});
  out += kExamples;
  out += "             GET Request (Retrieve):\n"
         "               curl -i -u admin " + url + "\n"
         "               Response: 200 OK with ETag and JSON output\n"
         "             PUT Request (Modify the name):\n"
         "               curl -i -u admin -X PUT -H \"If-Match: 0123456789abcdef0123456789abcdef\" " + url +
         " -d '{\"Name\":\"Volume2\"}'\n"
         "               Response: 200 OK and JSON output\n"
         "             DELETE Request (Delete):\n"
         "               curl -i -u admin -X DELETE -H \"If-Match: 0123456789abcdef0123456789abcdef\" " + url + "\n"
         "               Response: 204 No Content\n"
         "             NOTE: A Volume that is a member of a Path cannot be deleted until the Path is deleted.\n";
  return out;
}

// ---------------------------------------------------------------------------
// Handlers

void handlerSPDK(const std::shared_ptr<Volumes>& vols, base::Call& c, const std::string& compID);

namespace {

// The answer document: one member when the request names one that is left,
// else the collection (cut to its first member for the documentation).
schema::Document toJSON(const std::shared_ptr<Volumes>& vols, const http::Request& r, const std::string& compID) {
  // The ID is not looked up here. A single remaining member is taken to be the one asked for,
  // which relies on the collection having been built for this same request.
  if (!compID.empty() && vols->Members.size() == 1) return vols->Members.front();
  if (r.method == "OPTIONS" && vols->Members.size() > 1) {
    // Copies the collection before cutting it, so the caller's member list keeps its length. The
    // copy is shallow: the remaining member and the Bases are shared with the original.
    auto cut = std::make_shared<Volumes>(*vols);
    cut->Members.resize(1);
    return cut;
  }
  return vols;
}

}  // namespace

// The checks run in a fixed order: null collection, missing slash, storage-stack variant, unknown
// member, and only then the common serving path. Each early return has already written its answer.
void Handler(const std::shared_ptr<Volumes>& vols, base::Call& c) {
  if (!vols) {
    logx::Error.Print("Volumes was nil in handler.");
    return httpx::Page500HandlerFuncWithMessage(c.w, c.r, "Volumes was nil in handler.");
  }
  base::Route parts = base::RouteOf(c.r, kRelativeURI);
  if (parts.needsRedirect) return httpx::Page301AddSlash(c.w, c.r);
  logx::Debug.Printf("CompID in URL:%+v", parts.reqID);
  // Precedes the empty check, so a storage-stack collection without members still reaches its own
  // handler instead of getting the 404 below.
  if (vols->volumeType == VolumeTypeSPDK) return handlerSPDK(vols, c, parts.reqID);
  // Applies only when an ID was given; an empty collection requested as a whole is served
  // normally.
  if (!parts.reqID.empty() && vols->Members.empty()) {
    const std::string msg = fmt::Sprintf("%s is nil or %s has no instances.", kRelativeURI, kRelativeURI);
    logx::Error.Print(msg);
    return httpx::Page404HandlerFuncWithMessage(c.w, c.r, msg);
  }
  const std::string compID = parts.reqID;
  // The callbacks capture compID and vols by reference, so this resource must not be used after
  // Handler returns.
  base::Resource res{
      .name = "Volumes",
      .target =
          [&](http::Request&) {
            const bool one = !compID.empty();
            // What is allowed and what is documented differ on purpose: on devices other than
            // compute ones, the documentation includes changes that the allowed methods for
            // partition volumes do not.
            return base::Target{.methods = one ? instanceHTTPInformationSchema() : collectionHTTPInformationSchema(),
                                .documented = one ? instanceDocumentation() : collectionDocumentation(),
                                .collection = "Volumes",
                                .instance = "Volume",
                                .kind = one ? "instance" : "collection",
                                .id = compID,
                                // A refused change names what the collection documents.
                                .refused = collectionDocumentation()->AllowedMethods()};
          },
      .document = [&](base::Call& c) { return toJSON(vols, c.r, compID); },
      .methods = {}};
  // Only logs; a request with another method still goes on to Serve.
  if (c.r.method != "GET" && c.r.method != "HEAD" && c.r.method != "OPTIONS" && c.r.method != "PUT" &&
      c.r.method != "POST" && c.r.method != "DELETE")
    logx::Debug.Print("Volume default route.");
  base::Serve(res, c);
}

}  // namespace veltrane::volume

// Stands outside the namespace, with the type fully qualified, to match its JSON_FIELD_TYPE
// counterpart in the header.
JSON_FIELD_TYPE_DEFINE(std::shared_ptr<veltrane::volume::Volumes>)
