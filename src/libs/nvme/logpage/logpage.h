// The vendor log page 0x09 of an NVMe controller: four tables (configuration
// groups, attributes, stores, pools) selected by the log-specific field and
// laid out as byte fields (little-endian).
//
//   logpage::LogPages lp;
//   lp.DeviceHandle = "/dev/nvme0";
//   lp.GetLogPage09Subpages(runner);     // all four tables
//   for (auto& s : lp.Page09->StoreTable->StoreDescriptor) use(s.AttributeValue);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/abd/item.h"
#include "libs/logx/exec.h"
#include "platform/json/record.h"

namespace veltrane::nvme::logpage {

// One configuration group, filled by layout::Load from the kConfigGroup rows in logpage.cpp. A new
// field needs a member, a row there and an entry in JSONFields; without the row the item stays as
// default-constructed.
struct ConfigGroupDescriptor {
  abd::Item ConfigGroupNumber, OptionalFeaturesSupport, ConfigGroupName, ConfigGroupDescription, MaxUserCapacity,
      MaxCacheCapacity, MaxPools, DynamicStores, StaticStores;

  static constexpr auto JSONFields() {
    using R = ConfigGroupDescriptor;
    return json::Describe(JSON_FIELD(R, ConfigGroupNumber, json::Optional),
                          JSON_FIELD(R, OptionalFeaturesSupport, json::Optional),
                          JSON_FIELD(R, ConfigGroupName, json::Optional),
                          JSON_FIELD(R, ConfigGroupDescription, json::Optional),
                          JSON_FIELD(R, MaxUserCapacity, json::Optional),
                          JSON_FIELD(R, MaxCacheCapacity, json::Optional), JSON_FIELD(R, MaxPools, json::Optional),
                          JSON_FIELD(R, DynamicStores, json::Optional), JSON_FIELD(R, StaticStores, json::Optional));
  }
};

// One attribute, 184 bytes in kAttribute. Its index in the table matters: the value at index j of
// a store's AttributeValue is read for descriptor j, so the order of the vector must be kept.
struct AttributeDescriptor {
  abd::Item AttributeName, AttributeDescription, AttributeUnits, AttributeAbbreviation;

  static constexpr auto JSONFields() {
    using R = AttributeDescriptor;
    return json::Describe(JSON_FIELD(R, AttributeName, json::Optional),
                          JSON_FIELD(R, AttributeDescription, json::Optional),
                          JSON_FIELD(R, AttributeUnits, json::Optional),
                          JSON_FIELD(R, AttributeAbbreviation, json::Optional));
  }
};

// One store: 80 fixed bytes from kStore, followed by 16 bytes for each attribute. The fixed part
// is loaded like the other descriptors, the values by GetStoreTable.
struct StoreDescriptor {
  abd::Item StoreLabel, Capacity, AttributeFeatures, Partition, ConsumptionFactorN, Reserved00460045,
      ConfigGroupIndex, AvailableCapacity, PendingAvailableCapacity, AvailableDutyCycle,
      AllocationGranularityExponent, AllocationGranularityValue, Reserved00790067;
  // The text form of each 16-byte attribute value, one per attribute
  // descriptor of the attribute table.
  std::vector<std::string> AttributeValue;

  static constexpr auto JSONFields() {
    using R = StoreDescriptor;
    return json::Describe(
        JSON_FIELD(R, StoreLabel, json::Optional), JSON_FIELD(R, Capacity, json::Optional),
        JSON_FIELD(R, AttributeFeatures, json::Optional), JSON_FIELD(R, Partition, json::Optional),
        JSON_FIELD(R, ConsumptionFactorN, json::Optional), JSON_FIELD(R, Reserved00460045, json::Optional),
        JSON_FIELD(R, ConfigGroupIndex, json::Optional), JSON_FIELD(R, AvailableCapacity, json::Optional),
        JSON_FIELD(R, PendingAvailableCapacity, json::Optional),
        JSON_FIELD(R, AvailableDutyCycle, json::Optional),
        JSON_FIELD(R, AllocationGranularityExponent, json::Optional),
        JSON_FIELD(R, AllocationGranularityValue, json::Optional), JSON_FIELD(R, Reserved00790067, json::Optional),
        JSON_FIELD(R, AttributeValue, json::Optional));
  }
};

// One pool, 56 bytes in kPool. VolumeRelativePoolNumber shares byte 13 with a reserved nibble and
// is read under the mask 0x0F, so a byte of 0xA3 gives 3.
struct PoolDescriptor {
  abd::Item StoreIndex, NSID, MapUsageLevel, LbaMappingGranularity, DirtyLevel, DirtyHighThreshold,
      DirtyLowThreshold, GlobalPoolNumber, MinimumDutyCycle, VolumeRelativePoolNumber, Reserved00150014, RequestedTotalCapacity, AllocatedCapacity, FormattedCapacity, UnmappedCapacity,
      PendingUnmappedCapacity;
  // The high nibble of byte 13, reserved: never read.
  std::optional<abd::Item> Reserved00130704;

  // Reserved00130704 is described like the rest but stays empty: it is a std::optional, which a
  // layout::Field row cannot point at, and nothing else sets it.
  static constexpr auto JSONFields() {
    using R = PoolDescriptor;
    return json::Describe(
        JSON_FIELD(R, StoreIndex, json::Optional), JSON_FIELD(R, NSID, json::Optional),
        JSON_FIELD(R, MapUsageLevel, json::Optional), JSON_FIELD(R, LbaMappingGranularity, json::Optional),
        JSON_FIELD(R, DirtyLevel, json::Optional), JSON_FIELD(R, DirtyHighThreshold, json::Optional),
        JSON_FIELD(R, DirtyLowThreshold, json::Optional), JSON_FIELD(R, GlobalPoolNumber, json::Optional),
        JSON_FIELD(R, MinimumDutyCycle, json::Optional), JSON_FIELD(R, VolumeRelativePoolNumber, json::Optional),
        JSON_FIELD(R, Reserved00130704, json::Optional), JSON_FIELD(R, Reserved00150014, json::Optional),
        JSON_FIELD(R, RequestedTotalCapacity, json::Optional), JSON_FIELD(R, AllocatedCapacity, json::Optional),
        JSON_FIELD(R, FormattedCapacity, json::Optional), JSON_FIELD(R, UnmappedCapacity, json::Optional),
        JSON_FIELD(R, PendingUnmappedCapacity, json::Optional));
  }
};

// The configuration groups read with log-specific field 1. Data is filled first, then the header
// items, then one descriptor per step.
struct ConfigGroupsTable {
  std::string Data;  // the command's output
  // Count in byte 0, descriptor size in bytes 1 and 2, reserved bytes 3 to 39. A size of 312 is
  // stored as 0x38 0x01, low byte first.
  abd::Item NumberOfConfigGroupDescriptors, ConfigGroupDescriptorSize, Reserved00390003;
  // Can hold fewer entries than the header counts, because the walk stops at the end of the data;
  // use size() for loops. The type is written with its namespace because the member has the same
  // name.
  std::vector<logpage::ConfigGroupDescriptor> ConfigGroupDescriptor;

  // Built by layout::Text from the fields listed in JSONFields, on every call; nothing is cached.
  std::string String() const;
  void DebugPrint() const;
  static constexpr auto JSONFields() {
    using R = ConfigGroupsTable;
    // Data is JSON_INTERNAL while the reserved header bytes are JSON_FIELD, unlike the reserved
    // fields of the Identify Controller record.
    return json::Describe(JSON_INTERNAL(R, Data), JSON_FIELD(R, NumberOfConfigGroupDescriptors, json::Optional),
                          JSON_FIELD(R, ConfigGroupDescriptorSize, json::Optional),
                          JSON_FIELD(R, Reserved00390003, json::Optional),
                          JSON_FIELD(R, ConfigGroupDescriptor, json::Optional));
  }
  JSON_RECORD(ConfigGroupsTable);
};

// The attributes read with log-specific field 2. GetStoreTable uses the length of its descriptor
// vector, so an empty table leaves each store without attribute values.
struct AttributeTable {
  std::string Data;
  // The header takes 16 bytes here, of which 3 to 15 are reserved.
  abd::Item NumberOfAttributeDescriptors, AttributeDescriptorSize, Reserved00150003;
  std::vector<logpage::AttributeDescriptor> AttributeDescriptor;

  std::string String() const;
  void DebugPrint() const;
  static constexpr auto JSONFields() {
    using R = AttributeTable;
    return json::Describe(JSON_INTERNAL(R, Data), JSON_FIELD(R, NumberOfAttributeDescriptors, json::Optional),
                          JSON_FIELD(R, AttributeDescriptorSize, json::Optional),
                          JSON_FIELD(R, Reserved00150003, json::Optional),
                          JSON_FIELD(R, AttributeDescriptor, json::Optional));
  }
  JSON_RECORD(AttributeTable);
};

// The stores read with log-specific field 3. It keeps no link to the attribute table that sized
// its AttributeValue vectors.
struct StoreTable {
  std::string Data;
  // The reserved part covers bytes 3 to 31, and the first store starts at 32. The size counted
  // here has to include the attribute values, since it is the whole step from one store to the
  // next.
  abd::Item NumberOfStoreDescriptors, StoreDescriptorSize, Reserved00310003;
  std::vector<logpage::StoreDescriptor> StoreDescriptor;

  std::string String() const;
  void DebugPrint() const;
  static constexpr auto JSONFields() {
    using R = StoreTable;
    return json::Describe(JSON_INTERNAL(R, Data), JSON_FIELD(R, NumberOfStoreDescriptors, json::Optional),
                          JSON_FIELD(R, StoreDescriptorSize, json::Optional),
                          JSON_FIELD(R, Reserved00310003, json::Optional),
                          JSON_FIELD(R, StoreDescriptor, json::Optional));
  }
  JSON_RECORD(StoreTable);
};

// The pools read with log-specific field 4.
struct PoolTable {
  std::string Data;
  // The shortest header: reserved bytes 3 to 7, first pool at 8. With a descriptor size of 56, the
  // NSID of the pool at index 2 is read at 8 + 2 * 56 + 1 = 121.
  abd::Item NumberOfPoolDescriptors, PoolDescriptorSize, Reserved00070003;
  std::vector<logpage::PoolDescriptor> PoolDescriptor;

  std::string String() const;
  void DebugPrint() const;
  static constexpr auto JSONFields() {
    using R = PoolTable;
    return json::Describe(JSON_INTERNAL(R, Data), JSON_FIELD(R, NumberOfPoolDescriptors, json::Optional),
                          JSON_FIELD(R, PoolDescriptorSize, json::Optional),
                          JSON_FIELD(R, Reserved00070003, json::Optional),
                          JSON_FIELD(R, PoolDescriptor, json::Optional));
  }
  JSON_RECORD(PoolTable);
};

// Holds the tables read so far. A pointer is null until its getter has run and non-null afterwards
// even if the read failed, so a failed read shows as a table without descriptors, not as null.
struct Page09 {
  std::shared_ptr<logpage::ConfigGroupsTable> ConfigGroupsTable;
  std::shared_ptr<logpage::AttributeTable> AttributeTable;
  std::shared_ptr<logpage::StoreTable> StoreTable;
  std::shared_ptr<logpage::PoolTable> PoolTable;

  static constexpr auto JSONFields() {
    using R = Page09;
    return json::Describe(JSON_FIELD(R, ConfigGroupsTable, json::Optional),
                          JSON_FIELD(R, AttributeTable, json::Optional), JSON_FIELD(R, StoreTable, json::Optional),
                          JSON_FIELD(R, PoolTable, json::Optional));
  }
};

// Entry point for reading the log page. The getters change Page09 without a lock, so calls on the
// same object must not overlap.
struct LogPages {
  // Must be set before a getter is called; each one passes it to ReadTable, which checks it before
  // running the tool.
  std::string DeviceHandle;
  // Null until the first getter makes it. Later calls keep the same object and replace only the
  // table they read.
  std::shared_ptr<logpage::Page09> Page09;

  // Reads the four tables: configuration groups, attributes, stores, pools.
  void GetLogPage09Subpages(const logx::ExecSource& execSource);
  // Each reads one table into Page09 (made when missing). The store table
  // needs the attribute table and reads it first when it is missing.
  void GetConfigGroupsTable(const logx::ExecSource& execSource);
  // Leaves a store table that was read earlier as it is; call GetStoreTable again if its values
  // have to match the new attributes.
  void GetAttributeTable(const logx::ExecSource& execSource);
  // An attribute table left empty by a failed read counts as present and is not read again here.
  // Call GetAttributeTable first to retry it.
  void GetStoreTable(const logx::ExecSource& execSource);
  void GetPoolTable(const logx::ExecSource& execSource);

  static constexpr auto JSONFields() {
    using R = LogPages;
    return json::Describe(JSON_INTERNAL(R, DeviceHandle), JSON_FIELD(R, Page09, json::Optional));
  }
  JSON_RECORD(LogPages);
};

}  // namespace veltrane::nvme::logpage
