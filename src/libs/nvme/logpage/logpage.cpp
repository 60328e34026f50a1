/*
 * Reads the four tables of log page 0x09 with the NVMe command-line tool and lays their bytes out
 * as records. Each table getter of LogPages takes the same path: ReadTable runs the command and
 * returns its raw output, LoadTable reads the header and walks the descriptors, and layout::Load
 * fills each one from a constexpr table of offsets. The result is then stored in Page09 and
 * printed to the debug log. Stores depend on attributes, whose descriptor count decides how many
 * values are read per store. Failures are logged, not returned to the caller.
 */
#include "libs/nvme/logpage/logpage.h"

#include <cstdio>

#include "libs/logx/log.h"
#include "libs/nvme/cli.h"
#include "libs/nvme/layout.h"

namespace veltrane::nvme::logpage {

// These are the five types that carry JSON_RECORD in the header. The descriptors and Page09 have
// only JSONFields, so they need no line here.
JSON_RECORD_DEFINE(ConfigGroupsTable)
JSON_RECORD_DEFINE(AttributeTable)
JSON_RECORD_DEFINE(StoreTable)
JSON_RECORD_DEFINE(PoolTable)
JSON_RECORD_DEFINE(LogPages)

namespace {

// Header: count (1 byte), descriptor size (2 bytes), reserved up to the first
// descriptor.
template <class T>
struct Header {
  abd::Item T::*count;
  abd::Item T::*size;
  abd::Item T::*reserved;
  // Byte offset of the first descriptor. It also fixes the length of the reserved field as first -
  // 3: a value of 40 leaves 37 bytes, 3 to 39.
  uint16_t first;
};

// Each row gives member, offset and length in bytes, with the offset counted from the start of the
// descriptor; Load adds that start as its base. The rows follow each other without a gap and cover
// 312 bytes. For a group starting at 352, MaxUserCapacity is read at 352 + 292 = 644.
constexpr layout::Field<ConfigGroupDescriptor> kConfigGroup[] = {
    {&ConfigGroupDescriptor::ConfigGroupNumber, 0, 1},
    {&ConfigGroupDescriptor::OptionalFeaturesSupport, 1, 3},
    {&ConfigGroupDescriptor::ConfigGroupName, 4, 32},
    {&ConfigGroupDescriptor::ConfigGroupDescription, 36, 256},
    {&ConfigGroupDescriptor::MaxUserCapacity, 292, 8},
    {&ConfigGroupDescriptor::MaxCacheCapacity, 300, 8},
    {&ConfigGroupDescriptor::MaxPools, 308, 2},
    {&ConfigGroupDescriptor::DynamicStores, 310, 1},
    {&ConfigGroupDescriptor::StaticStores, 311, 1},
};

constexpr layout::Field<AttributeDescriptor> kAttribute[] = {
    {&AttributeDescriptor::AttributeName, 0, 32},
    {&AttributeDescriptor::AttributeDescription, 32, 128},
    {&AttributeDescriptor::AttributeUnits, 160, 16},
    {&AttributeDescriptor::AttributeAbbreviation, 176, 8},
};

// Only the fixed part of a store descriptor. The attribute values behind it vary in number, so
// GetStoreTable reads them in a loop of its own.
constexpr layout::Field<StoreDescriptor> kStore[] = {
    {&StoreDescriptor::StoreLabel, 0, 32},
    {&StoreDescriptor::Capacity, 32, 8},
    {&StoreDescriptor::AttributeFeatures, 40, 2},
    {&StoreDescriptor::Partition, 42, 1},
    {&StoreDescriptor::ConsumptionFactorN, 43, 2},
    {&StoreDescriptor::Reserved00460045, 45, 2},
    {&StoreDescriptor::ConfigGroupIndex, 47, 1},
    {&StoreDescriptor::AvailableCapacity, 48, 8},
    {&StoreDescriptor::PendingAvailableCapacity, 56, 8},
    {&StoreDescriptor::AvailableDutyCycle, 64, 1},
    {&StoreDescriptor::AllocationGranularityExponent, 65, 1},
    {&StoreDescriptor::AllocationGranularityValue, 66, 1},
    {&StoreDescriptor::Reserved00790067, 67, 13},
};
// Must stay equal to the end of the last kStore row (67 + 13 = 80), or the attribute values are
// read from the wrong bytes.
constexpr uint16_t kStoreAttributeValues = 80;
constexpr uint16_t kAttributeValueSize = 16;

// The reserved high nibble of byte 13 is not read.
constexpr layout::Field<PoolDescriptor> kPool[] = {
    {&PoolDescriptor::StoreIndex, 0, 1},
    {&PoolDescriptor::NSID, 1, 4},
    {&PoolDescriptor::MapUsageLevel, 5, 1},
    {&PoolDescriptor::LbaMappingGranularity, 6, 1},
    {&PoolDescriptor::DirtyLevel, 7, 1},
    {&PoolDescriptor::DirtyHighThreshold, 8, 1},
    {&PoolDescriptor::DirtyLowThreshold, 9, 1},
    {&PoolDescriptor::GlobalPoolNumber, 10, 2},
    {&PoolDescriptor::MinimumDutyCycle, 12, 1},
    {&PoolDescriptor::VolumeRelativePoolNumber, 13, 1, {0x0F}},
    {&PoolDescriptor::Reserved00150014, 14, 2},
    {&PoolDescriptor::RequestedTotalCapacity, 16, 8},
    {&PoolDescriptor::AllocatedCapacity, 24, 8},
    {&PoolDescriptor::FormattedCapacity, 32, 8},
    {&PoolDescriptor::UnmappedCapacity, 40, 8},
    {&PoolDescriptor::PendingUnmappedCapacity, 48, 8},
};

// The last number of each header is where its descriptors begin; it differs per table (40, 16, 32
// and 8) and is not part of the data read.
constexpr Header<ConfigGroupsTable> kConfigGroupsHeader{&ConfigGroupsTable::NumberOfConfigGroupDescriptors,
                                                        &ConfigGroupsTable::ConfigGroupDescriptorSize,
                                                        &ConfigGroupsTable::Reserved00390003, 40};
constexpr Header<AttributeTable> kAttributeHeader{&AttributeTable::NumberOfAttributeDescriptors,
                                                  &AttributeTable::AttributeDescriptorSize,
                                                  &AttributeTable::Reserved00150003, 16};
constexpr Header<StoreTable> kStoreHeader{&StoreTable::NumberOfStoreDescriptors, &StoreTable::StoreDescriptorSize,
                                          &StoreTable::Reserved00310003, 32};
constexpr Header<PoolTable> kPoolHeader{&PoolTable::NumberOfPoolDescriptors, &PoolTable::PoolDescriptorSize,
                                        &PoolTable::Reserved00070003, 8};

using layout::LE;
using layout::Load;

// Loads the header and calls each(start) for every descriptor the header
// counts. Descriptors that would start past the data (or past what a field
// offset can name) hold nothing and are not made.
template <class T, class F>
void LoadTable(T& t, const Header<T>& h, F&& each) {
  // A view into t.Data, so Data has to be filled before this call, and `each` must not change it
  // while the loop runs.
  const std::string_view d = t.Data;
  (t.*h.count) = LE(0, 1);
  (t.*h.size) = LE(1, 2);
  (t.*h.reserved) = LE(3, static_cast<uint16_t>(h.first - 3));
  // LE only sets position and length. The bytes arrive here, which must happen before count and
  // size are read as numbers below.
  for (abd::Item T::*m : {h.count, h.size, h.reserved}) (t.*m).LoadData(d);
  const uint64_t count = (t.*h.count).Uint64();
  // The step comes from the device, not from the offset tables, so descriptors longer than the
  // known rows are still walked correctly and their extra bytes skipped.
  const uint64_t step = (t.*h.size).Uint64();
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t start = h.first + step * i;
    // With 4096 bytes, a first offset of 40 and a step of 312, i = 12 starts at 3784 and is made,
    // while i = 13 would start at 4096 and ends the loop. Empty data stops at i = 0. Only the
    // start is checked, so a descriptor cut off by the end of the data is still made.
    if (start >= d.size() || start > 0xFFFF) break;
    each(static_cast<std::size_t>(start));
  }
}

// Runs the read of table `lsp` (log-specific field) of log page 0x09.
std::string ReadTable(const logx::ExecSource& execSource, const std::string& handle, unsigned lsp,
                      std::string_view name) {
  logx::Info.Printf("Calling %s for %v", name, handle);
  // A rejected handle gives empty output, which the getters turn into a table without descriptors.
  if (!ValidHandle(handle)) {
    logx::Warning.Printf("%s returned an error; deviceHandle:%v, error:%s", name, handle, "not an NVMe device path");
    return {};
  }
  // Dwords to return less one (4096 bytes), the log-specific field, the log.
  char cdw10[32];
  // Bits 16 and up hold the dword count less one: 0x3FF means 1024 dwords, or 4096 bytes, and must
  // agree with --data-len below. For lsp 1 the text is "--cdw10=0x03ff0109", 18 characters, which
  // fits the buffer.
  std::snprintf(cdw10, sizeof cdw10, "--cdw10=0x%08x", (0x03FFu << 16) | ((lsp & 0xFFu) << 8) | 0x09u);
  auto res = execSource.LoggedExec(
      Command({"admin-passthru", handle, "--opcode=0x02", "--data-len=4096", cdw10, "-r", "-b"}), {.raw = true});
  // A failure is only logged; whatever output came back is still returned and laid out.
  if (res.Err.ReturnCode != 0)
    logx::Warning.Printf("%s returned an error; deviceHandle:%v, error:%s", name, handle, res.Err.Stderr);
  // Output is a member of a local, which a plain return would copy, hence the explicit move.
  return std::move(res.Output);
}

}  // namespace

std::string ConfigGroupsTable::String() const { return layout::Text(*this); }
std::string AttributeTable::String() const { return layout::Text(*this); }
std::string StoreTable::String() const { return layout::Text(*this); }
std::string PoolTable::String() const { return layout::Text(*this); }

// The level is tested first because String() is an argument and would otherwise build the whole
// JSON text even with debug logging off.
void ConfigGroupsTable::DebugPrint() const {
  if (logx::Debug.Enabled()) logx::Debug.Printf("GetConfigGroupsTable data:\n%v", String());
}
void AttributeTable::DebugPrint() const {
  if (logx::Debug.Enabled()) logx::Debug.Printf("GetAttributeTable data:\n%v", String());
}
void StoreTable::DebugPrint() const {
  if (logx::Debug.Enabled()) logx::Debug.Printf("GetStoreTable data:\n%v", String());
}
void PoolTable::DebugPrint() const {
  if (logx::Debug.Enabled()) logx::Debug.Printf("GetPoolTable data:\n%v", String());
}

void LogPages::GetLogPage09Subpages(const logx::ExecSource& execSource) {
  if (!Page09) Page09 = std::make_shared<logpage::Page09>();
  GetConfigGroupsTable(execSource);
  // Has to come before GetStoreTable. That method reuses an attribute table already present, so on
  // a repeated call the other order would size the store values by the old one.
  GetAttributeTable(execSource);
  GetStoreTable(execSource);
  GetPoolTable(execSource);
}

void LogPages::GetConfigGroupsTable(const logx::ExecSource& execSource) {
  // The type needs its namespace here, since plain Page09 names the member inside LogPages.
  if (!Page09) Page09 = std::make_shared<logpage::Page09>();
  auto t = std::make_shared<ConfigGroupsTable>();
  t->Data = ReadTable(execSource, DeviceHandle, 1, "GetConfigGroupsTable");
  // The reference from emplace_back is used up within the call, so later growth of the vector
  // cannot leave it dangling.
  LoadTable(*t, kConfigGroupsHeader, [&](std::size_t start) {
    Load(t->ConfigGroupDescriptor.emplace_back(), kConfigGroup, start, t->Data);
  });
  // Set even after a failed read, so the pointer is non-null once the getter has run. A new table
  // replaces the old one, and holders of the old pointer keep their data.
  Page09->ConfigGroupsTable = t;
  t->DebugPrint();
}

void LogPages::GetAttributeTable(const logx::ExecSource& execSource) {
  if (!Page09) Page09 = std::make_shared<logpage::Page09>();
  auto t = std::make_shared<AttributeTable>();
  t->Data = ReadTable(execSource, DeviceHandle, 2, "GetAttributeTable");
  LoadTable(*t, kAttributeHeader, [&](std::size_t start) {
    Load(t->AttributeDescriptor.emplace_back(), kAttribute, start, t->Data);
  });
  Page09->AttributeTable = t;
  t->DebugPrint();
}

void LogPages::GetStoreTable(const logx::ExecSource& execSource) {
  if (!Page09) Page09 = std::make_shared<logpage::Page09>();
  if (!Page09->AttributeTable) GetAttributeTable(execSource);
  // Counts the descriptors really made, not the number in the attribute header, which can be
  // larger when the data ends early. The pointer is non-null here because GetAttributeTable sets
  // it in every case.
  const std::size_t attributes = Page09->AttributeTable->AttributeDescriptor.size();
  auto t = std::make_shared<StoreTable>();
  t->Data = ReadTable(execSource, DeviceHandle, 3, "GetStoreTable");
  LoadTable(*t, kStoreHeader, [&](std::size_t start) {
    StoreDescriptor& s = t->StoreDescriptor.emplace_back();
    Load(s, kStore, start, t->Data);
    s.AttributeValue.reserve(attributes);
    for (std::size_t j = 0; j < attributes; ++j) {
      // For a store starting at 32, the value with j = 2 lies at 32 + 80 + 32 = 144.
      const std::size_t at = start + kStoreAttributeValues + kAttributeValueSize * j;
      // LE would hold a larger offset at 0xFFFF, so the loop stops instead of adding entries for
      // positions that cannot be named.
      if (at > 0xFFFF) break;
      abd::Item v = LE(at, kAttributeValueSize);
      v.LoadData(t->Data);
      // Only the text is kept; the item itself is dropped after each round.
      s.AttributeValue.emplace_back(v.String());
    }
  });
  Page09->StoreTable = t;
  t->DebugPrint();
}

void LogPages::GetPoolTable(const logx::ExecSource& execSource) {
  if (!Page09) Page09 = std::make_shared<logpage::Page09>();
  auto t = std::make_shared<PoolTable>();
  t->Data = ReadTable(execSource, DeviceHandle, 4, "GetPoolTable");
  LoadTable(*t, kPoolHeader,
            [&](std::size_t start) { Load(t->PoolDescriptor.emplace_back(), kPool, start, t->Data); });
  Page09->PoolTable = t;
  t->DebugPrint();
}

}  // namespace veltrane::nvme::logpage
