/*
 * Builds the namespace and partition lists of NVMe controllers from the host's block devices and
 * from commands run through an ExecSource. AddNamespacesAndPartitions rebuilds each controller's
 * list: it sorts block-device names into namespaces and partitions, then, unless told to stay with
 * what the host presents, asks the controller for its allocated IDs and adds those not yet listed.
 * Each namespace gets a record from newIdentifyNamespace, which runs the command and hands the
 * bytes to DecodeIdentifyNamespace. NamespaceList tries the admin pass-through first and falls
 * back to list-ns, with a separate parser for each output. Failed commands are logged and do not
 * stop the scan.
 */
#include "libs/nvme/namespace.h"

#include <re2/re2.h>

#include <charconv>
#include <cstdio>

#include "libs/logx/log.h"
#include "libs/netx/httpx/uri.h"
#include "libs/nvme/cli.h"
#include "libs/nvme/devices.h"
#include "libs/nvme/layout.h"
#include "libs/osx/textutil.h"

namespace veltrane::nvme {

JSON_RECORD_DEFINE(LbaFormat)
JSON_RECORD_DEFINE(IdentifyNamespace)
JSON_RECORD_DEFINE(Partition)
JSON_RECORD_DEFINE(Namespace)

namespace {

// Used just for a log check: longer data is reported, yet still kept whole and decoded.
constexpr std::size_t kNamespaceSize = 4096;
constexpr uint16_t kLbaFormatBase = 128;
constexpr uint16_t kLbaFormatSize = 4;
// An allocated-namespace list holds at most this many entries.
constexpr std::size_t kMaxAllocated = 1024;

// Each row gives a member, its byte offset and its length. The rows follow on without gaps (NVMCAP
// at 48 takes 16 bytes, so the next starts at 64) and end at 128, where the LBA formats begin; a
// changed length must keep that chain intact.
constexpr layout::Field<IdentifyNamespace> kNamespaceFields[] = {
    {&IdentifyNamespace::NSZE, 0, 8},
    {&IdentifyNamespace::NCAP, 8, 8},
    {&IdentifyNamespace::NUSE, 16, 8},
    {&IdentifyNamespace::NSFEAT, 24, 1},
    {&IdentifyNamespace::NLBAF, 25, 1},
    {&IdentifyNamespace::FLBAS, 26, 1},
    {&IdentifyNamespace::MC, 27, 1},
    {&IdentifyNamespace::DPC, 28, 1},
    {&IdentifyNamespace::DPS, 29, 1},
    {&IdentifyNamespace::NMIC, 30, 1},
    {&IdentifyNamespace::RESCAP, 31, 1},
    {&IdentifyNamespace::FPI, 32, 1},
    {&IdentifyNamespace::DLFEAT, 33, 1},
    {&IdentifyNamespace::NAWUN, 34, 2},
    {&IdentifyNamespace::NAWUPF, 36, 2},
    {&IdentifyNamespace::NACWU, 38, 2},
    {&IdentifyNamespace::NABSN, 40, 2},
    {&IdentifyNamespace::NABO, 42, 2},
    {&IdentifyNamespace::NABSPF, 44, 2},
    {&IdentifyNamespace::NOIOB, 46, 2},
    {&IdentifyNamespace::NVMCAP, 48, 16},
    {&IdentifyNamespace::Reserved01030064, 64, 40},
    {&IdentifyNamespace::NGUID, 104, 16},
    {&IdentifyNamespace::EUI64, 120, 8},
};

// Offsets here count from the start of one 4-byte format, not of the whole data. The fields are
// split into two tables so that the size can be decoded and tested before the flags are.
constexpr layout::Field<LbaFormat> kSizeFields[] = {
    {&LbaFormat::MS, 0, 2},
    {&LbaFormat::LBADS, 2, 1},
};
// Both fields share byte 3: mask 0x03 takes its low two bits and 0xFC the other six, so the masks
// must not overlap.
constexpr layout::Field<LbaFormat> kFlagFields[] = {
    {&LbaFormat::RP, 3, 1, {0x03}},
    {&LbaFormat::Reserved3126, 3, 1, {0xFC}},
};

bool AllDigits(std::string_view s) {
  // Without this test an empty text would pass the loop, and Classify would take "/dev/nvme0n" for
  // a namespace and "/dev/nvme0n1p" for a partition.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// What a block-device name is to controller `controller` (/dev/nvme0): its
// namespace "/dev/nvme0n<digits>", a partition of one
// "/dev/nvme0n<digits>p<digits>", or neither (/dev/nvme10n1 is not nvme0's).
enum class Kind { None, Namespace, Partition };
// Strips the controller path, then the 'n', and judges the rest. With controller "/dev/nvme0",
// "/dev/nvme0n1p2" leaves "1p2", digits on both sides of the 'p', so it is a partition;
// "/dev/nvme0n1" leaves "1", a namespace. With controller "/dev/nvme1", "/dev/nvme10n1" leaves
// "0n1", which fails the 'n' test.
Kind Classify(std::string_view name, std::string_view controller) {
  name = osx::TrimSpace(name);
  // The empty check matters because every name starts with an empty prefix.
  if (controller.empty() || !name.starts_with(controller)) return Kind::None;
  name.remove_prefix(controller.size());
  if (!name.starts_with('n')) return Kind::None;
  name.remove_prefix(1);
  const auto p = name.find('p');
  if (p == std::string_view::npos) return AllDigits(name) ? Kind::Namespace : Kind::None;
  return AllDigits(name.substr(0, p)) && AllDigits(name.substr(p + 1)) ? Kind::Partition : Kind::None;
}

// A controller path that holds a PCI address (domain:bus:device.function)
// names the namespaces behind it itself.
bool HoldsPciAddress(const std::string& path) {
  // Matches anywhere in the path, for example on "0000:01:00.0". Being static, the expression is
  // compiled once, on the first call.
  static const RE2 re(R"([0-9a-fA-F]{4}:[0-9a-fA-F]{2}:[0-9a-fA-F]{2}\.[0-9a-fA-F]+)");
  return RE2::PartialMatch(path, re);
}

}  // namespace

// ---------------------------------------------------------------------------
// Identify Namespace

std::shared_ptr<IdentifyNamespace> DecodeIdentifyNamespace(std::string deviceHandle, std::string data) {
  auto r = std::make_shared<IdentifyNamespace>();
  r->DeviceHandle = std::move(deviceHandle);
  r->Data = std::move(data);
  if (r->Data.size() > kNamespaceSize)
    logx::Error.Printf("newIdentifyNamespace data was too long, length:%+v", r->Data.size());
  // The view must be taken after the move above and points into the record's own Data, so Data
  // must stay unchanged while the fields are being loaded.
  const std::string_view d = r->Data;
  layout::Load(*r, kNamespaceFields, 0, d);
  // Format i starts at 128 + 4 * i: format 2 at byte 136, with its LBADS at 138. The last one, 15,
  // covers bytes 188 to 191, just before the reserved area at 192.
  for (int i = 0; i < LbaFormatDescriptorCount; ++i) {
    auto f = std::make_shared<LbaFormat>();
    const std::size_t base = kLbaFormatBase + kLbaFormatSize * i;
    layout::Load(*f, kSizeFields, base, d);
    if (f->LBADS.Uint64() == 0) continue;
    layout::Load(*f, kFlagFields, base, d);
    r->LbaFormats.push_back(std::move(f));
  }
  r->Reserved03830192 = layout::LE(192, 192);
  r->Reserved03830192.LoadData(d);
  r->DebugPrint();
  return r;
}

std::shared_ptr<IdentifyNamespace> newIdentifyNamespace(const logx::ExecSource& execSource,
                                                        const std::string& deviceHandle) {
  // A rejected path never reaches the command line; the caller still gets a record, built from
  // empty data, so it need not test for null.
  if (!ValidHandle(deviceHandle)) {
    logx::Warning.Printf("newIdentifyNamespace returned an error; deviceHandle:%v, error:%s", deviceHandle,
                         "not an NVMe device path");
    return DecodeIdentifyNamespace(deviceHandle, {});
  }
  auto res = execSource.LoggedExec(Command({"id-ns", deviceHandle, "-b"}), {.raw = true});
  // A failing command is logged but not fatal: whatever output came with it is decoded below. The
  // output is moved out there, so res.Output must not be used afterwards.
  if (res.Err.ReturnCode != 0)
    logx::Warning.Printf("newIdentifyNamespace returned an error; deviceHandle:%v, error:%s", deviceHandle,
                         res.Err.Stderr);
  return DecodeIdentifyNamespace(deviceHandle, std::move(res.Output));
}

int64_t IdentifyNamespace::BlockSize() const {
  const uint64_t index = FLBAS.Uint64() & 0x0F;
  if (index >= LbaFormats.size() || !LbaFormats[index]) return 0;
  const uint64_t shift = LbaFormats[index]->LBADS.Uint64();
  // A data size beyond 2^62 bytes per block is no block size.
  if (shift > 62) return 0;
  // An LBADS of 9 gives 512 bytes and 12 gives 4096. The limit of 62 above keeps the result a
  // positive int64_t, since bit 63 is the sign.
  return int64_t{1} << shift;
}

std::string IdentifyNamespace::String() const { return layout::Text(*this); }

void IdentifyNamespace::DebugPrint() const {
  // Tested first because String() would otherwise build the full text for each decoded record even
  // with debug logging off.
  if (!logx::Debug.Enabled()) return;
  logx::Debug.Printf("IdentifyNamespace for :%v, data:\n%v", DeviceHandle, String());
}

// ---------------------------------------------------------------------------
// Namespaces and partitions

std::string Partition::ID() const { return netx::httpx::MakeID(UUID); }

std::string Namespace::ID() const {
  // Tests the member pointer, not the type of the same name. newIdentifyNamespace never returns
  // null, so namespaces built by AddNamespacesAndPartitions get the NGUID form; the decimal form
  // is for a Namespace whose record was not set.
  if (!IdentifyNamespace) return std::to_string(NamespaceID);
  return netx::httpx::MakeID(IdentifyNamespace->NGUID.Hex());
}

// "/dev/nvme0n12" gives 12. A path without the pattern, or with a number too large for int64_t,
// gives nullopt, which AddNamespacesAndPartitions turns into ID 0.
std::optional<int64_t> Namespace::NamespaceIDFromHandle() const {
  static const RE2 re(R"(nvme[0-9]+n([0-9]+))");
  std::string digits;
  if (!RE2::PartialMatch(DeviceHandle, re, &digits)) return std::nullopt;
  int64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

void Devices::AddNamespacesAndPartitions(const logx::ExecSource& execSource,
                                         const std::vector<osx::BlockDevice>& bds, bool hostPresentedOnly) {
  for (auto& dev : List) {
    // Starting from an empty list makes a repeated call replace the earlier result instead of
    // adding to it.
    dev->Namespaces.clear();
    for (const auto& bd : bds) {
      switch (Classify(bd.Name, dev->DeviceHandle)) {
        case Kind::Namespace: {
          logx::Info.Printf("Found namespace: %v, associated with device:%v", bd.Name, dev->DeviceHandle);
          auto ns = std::make_shared<Namespace>();
          ns->Capacity = bd.Capacity;
          ns->DeviceHandle = bd.Name;
          ns->FsType = bd.FsType;
          ns->MountPoint = bd.MountPoint;
          ns->UUID = bd.UUID;
          ns->RemainingCapacity = bd.RemainingCapacity;
          ns->NamespaceID = ns->NamespaceIDFromHandle().value_or(0);
          ns->IdentifyNamespace = newIdentifyNamespace(execSource, bd.Name);
          dev->Namespaces.push_back(std::move(ns));
          break;
        }
        case Kind::Partition: {
          // A partition belongs to the namespace listed last before it; one
          // listed before any namespace of its controller has none to go to.
          if (dev->Namespaces.empty()) {
            logx::Debug.Printf("Partition %v comes before any namespace of device:%v; passed over", bd.Name,
                               dev->DeviceHandle);
            break;
          }
          auto& ns = dev->Namespaces.back();
          logx::Info.Printf("Found partition: %v, associated with namespace:%v", bd.Name, ns->DeviceHandle);
          ns->Partitions.push_back(std::make_shared<Partition>(
              Partition{bd.Capacity, bd.Name, bd.FsType, bd.MountPoint, bd.UUID, bd.RemainingCapacity}));
          break;
        }
        case Kind::None: break;
      }
    }
    if (hostPresentedOnly) continue;

    logx::Info.Print("Checking for namespaces that are not presented to the host.");
    // The query starts with an empty list and its result is not checked: NamespaceList leaves the
    // list alone on failure and logs the error, so the loop below then adds nothing.
    namespaceListData nld{dev->DeviceHandle, {}};
    NamespaceList(execSource, nld);
    for (int64_t id : nld.Namespaces) {
      bool known = false;
      // Compares against the growing list, so an ID that the controller reports twice is also
      // added once.
      for (const auto& ns : dev->Namespaces) known = known || ns->NamespaceID == id;
      if (known) continue;
      // Capacity, file system, mount point and UUID keep their defaults, as there is no block
      // device to take them from.
      auto ns = std::make_shared<Namespace>();
      ns->DeviceHandle = HoldsPciAddress(dev->DeviceHandle) ? dev->DeviceHandle
                                                            : dev->DeviceHandle + "n" + std::to_string(id);
      ns->NamespaceID = id;
      ns->IdentifyNamespace = newIdentifyNamespace(execSource, ns->DeviceHandle);
      logx::Info.Printf("Found available but not presented namespace: %v, associated with device:%v", id,
                        dev->DeviceHandle);
      dev->Namespaces.push_back(std::move(ns));
    }
  }
}

// ---------------------------------------------------------------------------
// Allocated namespace list

logx::CmdResult getAdminPassthrough(const logx::ExecSource& execSource, const std::string& deviceHandle,
                                    unsigned opcode, int64_t namespaceID, int64_t dataLength, uint32_t cdw10) {
  // The -1 makes NamespaceList treat a rejected path like a failed command.
  if (!ValidHandle(deviceHandle)) return {{}, {"not an NVMe device path", -1}};
  // The buffers hold the longest possible values: "--namespace-id=" with a 20-character int64_t
  // and the terminator needs 36 of 48 bytes.
  char op[32], nsid[48], len[48], dw10[32];
  std::snprintf(op, sizeof op, "--opcode=0x%x", opcode);
  std::snprintf(nsid, sizeof nsid, "--namespace-id=%lld", static_cast<long long>(namespaceID));
  std::snprintf(len, sizeof len, "--data-len=%lld", static_cast<long long>(dataLength));
  std::snprintf(dw10, sizeof dw10, "--cdw10=0x%x", cdw10);
  return execSource.LoggedExec(Command({"admin-passthru", deviceHandle, op, nsid, len, dw10, "-r", "-b"}),
                               {.raw = true});
}

// The 4096 bytes requested are 1024 four-byte IDs, the same bound as kMaxAllocated; change the two
// together.
logx::CmdResult getNamespaceList(const logx::ExecSource& execSource, const std::string& deviceHandle) {
  // Identify, CNS 10h: the allocated namespace IDs above namespace ID 0.
  return getAdminPassthrough(execSource, deviceHandle, 0x06, 0, 4096, 0x10);
}

// Bytes 01 00 00 00 02 00 00 00 00 00 00 00 give {1, 2}. A leading zero entry gives an empty list,
// which differs from nullopt: the data was there and named no namespace.
std::optional<std::vector<int64_t>> ParseAllocatedNamespaces(std::string_view data) {
  if (data.size() < 4) return std::nullopt;
  std::vector<int64_t> ids;
  for (std::size_t at = 0; at + 4 <= data.size() && ids.size() < kMaxAllocated; at += 4) {
    // Goes through uint8_t because a plain char may be signed, and a byte such as 0x80 would then
    // spread its sign over the higher bits.
    const auto b = [&](std::size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(data[at + i])); };
    const uint32_t id = b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
    if (id == 0) break;
    ids.push_back(id);
  }
  return ids;
}

std::vector<int64_t> ParseListNs(std::string_view output) {
  static const RE2 entry(R"(\[[\d\s]+\]:0[xX]([0-9a-fA-F]+))");
  std::vector<int64_t> ids;
  re2::StringPiece rest(output.data(), output.size());
  std::string digits;
  // Each match moves rest past itself, so the loop walks the entries in order and ends when none
  // is left. "[   0]:0x1" yields "1", padded to "00000001" and read as 1.
  while (RE2::FindAndConsume(&rest, entry, &digits)) {
    // Eight digits at least, then read as bytes: an odd count does not
    // decode, and of more than eight the first four bytes count.
    if (digits.size() < 8) digits.insert(0, 8 - digits.size(), '0');
    if (digits.size() % 2 != 0) continue;
    uint32_t id = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      const char c = digits[i];
      // Setting bit 0x20 turns an upper-case letter into lower case, so 'A' and 'a' both give 10.
      // The expression admits hex digits alone, so no other character gets here.
      const uint32_t v = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
      id = id << 4 | v;
    }
    ids.push_back(id);
  }
  return ids;
}

logx::CmdError NamespaceList(const logx::ExecSource& execSource, namespaceListData& nld) {
  auto res = getNamespaceList(execSource, nld.DeviceHandle);
  if (res.Err.ReturnCode == 0) {
    // Output too short for one entry still counts as success: the list stays as it was and list-ns
    // is not tried.
    if (auto ids = ParseAllocatedNamespaces(res.Output)) nld.Namespaces = std::move(*ids);
    return {};
  }
  logx::Warning.Printf("NamespaceList returned an error; deviceHandle:%v, error:%s", nld.DeviceHandle,
                       res.Err.Stderr);
  // The same path would go to list-ns, so a rejected one ends here with the error from the first
  // attempt.
  if (!ValidHandle(nld.DeviceHandle)) return res.Err;
  auto listed = execSource.LoggedExec(Command({"list-ns", nld.DeviceHandle}));
  if (listed.Err.ReturnCode != 0) {
    logx::Warning.Printf("list-ns returned an error; deviceHandle:%v, error:%s", nld.DeviceHandle,
                         listed.Err.Stderr);
    return listed.Err;
  }
  nld.Namespaces = ParseListNs(listed.Output);
  return {};
}

}  // namespace veltrane::nvme
