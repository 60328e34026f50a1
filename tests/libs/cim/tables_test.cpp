/*
 * Pins the CIM code tables to fixed sizes and sample entries, so that a dropped or renumbered row
 * shows up as a failure. Sizes come first, then names by id through Name, ids by name through
 * Find, and last enclosure status codes turned into health numbers through Health. Each lookup
 * reports a miss in its own way: Name gives an empty string, Find gives nullopt and Health gives
 * 0. The tests only read the tables, so they can run in any order.
 */
#include "libs/cim/tables.h"

#include <gtest/gtest.h>

namespace veltrane::cim {
namespace {

TEST(CimTables, RowCounts) {
  struct Case {
    const char* name;
    const Table& table;
    std::size_t rows;
  };
  const Case cases[] = {
      {"health", HealthStatesMap, 15},
      {"system state", SystemStateMap, 30},
      {"power state", PowerStateMap, 17},
      {"led", LedActivationStateMap, 7},
      {"base units", BaseUnitsMap, 67},
      {"rate units", RateUnitsMap, 10},
      {"sensor type", SensorTypeMap, 19},
      {"protocol", ProtocolMap, 57},
      {"disk type", DiskTypeMap, 6},
      {"network type", NetworkTypeMap, 11},
      {"address origin", NetworkAddressOriginMap, 12},
      {"removal", RemovalConditionsMap, 5},
      {"chassis", ChassisTypeMap, 25},
      {"rackmount", RackmountTypeMap, 25},
      {"os type", OSTypeMap, 33},
      {"capability", CapabilityMap, 37},
      {"pcie layout", LayoutPCIEPhysMap, 8},
  };
  for (const auto& c : cases) EXPECT_EQ(c.table.size(), c.rows) << c.name;
  // The reverse maps must be as large as their forward tables, 25 and 33 rows, so a name lost on
  // the way back shows here.
  EXPECT_EQ(ChassisTypeReverseMap.size(), 25u);
  EXPECT_EQ(OSTypeReverseMap.size(), 33u);
  // Ten rows for the ten named codes that SesStatusToHealth goes through; a new row needs a new
  // case there.
  EXPECT_EQ(SesEscToCimHealthState.size(), 10u);
}

TEST(CimTables, Names) {
  struct Case {
    const Table& table;
    std::int64_t id;
    std::string_view name;
  };
  // Ids 0 and 1 do not mean the same everywhere: ProtocolMap starts with Other, DiskTypeMap and
  // SensorTypeMap with Unknown, and ChassisTypeMap has Other at 1. Names may also repeat, as the
  // four "Off" power states do, so such a name cannot be turned back into one id.
  const Case cases[] = {
      {HealthStatesMap, HealthOkN, "OK"},
      {HealthStatesMap, 7, ""},  // not in the table: empty, no fallback
      {HealthStatesMap, HealthNoContact, "No Contact"},
      {SystemStateMap, SystemStateInServiceN, "In service"},
      {SystemStateMap, SystemStateUnauthorizedN, "Unauthorized"},
      {PowerStateMap, PowerStateOtherN, "other"},
      {PowerStateMap, PowerStateSleepLightN, "Sleep"},
      {PowerStateMap, PowerStateSleepDeepN, "Sleep"},
      {PowerStateMap, PowerStateOffHardN, "Off"},
      {PowerStateMap, PowerStateOffSoftN, "Off"},
      {PowerStateMap, PowerStateOffSoftGraceefulN, "Off"},
      {PowerStateMap, PowerStateOffHardGracefulN, "Off"},
      {PowerStateMap, PowerStateResetGracefullN, "Reset"},
      {PowerStateMap, PowerStatePowerCycleOffHardGracefullN, "Power cycle"},
      {BaseUnitsMap, BaseUnitsDegreesCN, "Degrees C"},
      {BaseUnitsMap, BaseUnitsPpmN, "PPM (parts/million)"},
      {BaseUnitsMap, BaseUnitsPercentageN, "Percentage"},
      {BaseUnitsMap, BaseUnitsPascalsN, "Pascals"},
      {ProtocolMap, 0, "Other"},
      {ProtocolMap, 1, "Unknown"},
      {ProtocolMap, ProtocolSCSISerialBusProtocolN21394, "SCSI Serial Bus Protocol-2 (1394)"},
      {ProtocolMap, ProtocolDdr5N, "DDR5"},
      {ProtocolMap, ProtocolGenZN, "Gen-Z"},
      {DiskTypeMap, 0, "Unknown"},
      {DiskTypeMap, 1, "Other"},
      {SensorTypeMap, 0, "Unknown"},
      {SensorTypeMap, 1, "Other"},
      {SensorTypeMap, SensorTypeDmtfReservedN, "DmtfSensorTypereserved"},
      {SensorTypeMap, SensorTypeVendorReservedN, "Vendor_SensorTypereserved"},
      {ChassisTypeMap, 1, "Other"},
      {ChassisTypeMap, 2, "Unknown"},
      {RackmountTypeMap, ChassisTypeRackMountChassisN, "True"},
      {RackmountTypeMap, ChassisTypeTowerN, "False"},
      {RackmountTypeMap, ChassisTypeOtherN, "Unknown"},
      {NetworkAddressOriginMap, NetworkAddressOriginDhcpv4N, "DHCPv4"},
      {RemovalConditionsMap, 10, "Removable, removal not currently safe"},
      {CapabilityMap, CapabilityProxyN, "Proxy"},
      {CapabilityDescriptionMap, CapabilityProxyN, "This device provides proxy access to other devices."},
      {CapabilityMap, 2, ""},
      {LayoutPCIEPhysMap, 16, "PCI-E x16"},
      {LayoutPCIEPhysMap, 3, ""},
  };
  // A failure prints the id but not the table; for an id such as 0 or 1 the expected name tells
  // which row it was.
  for (const auto& c : cases) EXPECT_EQ(c.table.Name(c.id), c.name) << c.id;
}

TEST(CimTables, ReverseLookupIsExact) {
  EXPECT_EQ(ChassisTypeReverseMap.Find("Rack Mount Chassis"), 23);
  EXPECT_EQ(ChassisTypeReverseMap.Find("rack mount chassis"), std::nullopt);
  EXPECT_EQ(ChassisTypeReverseMap.Find("Rack Mount Chassis "), std::nullopt);
  EXPECT_EQ(ChassisTypeReverseMap.Find(""), std::nullopt);
  EXPECT_EQ(OSTypeReverseMap.Find("Linux"), 36);
  EXPECT_EQ(OSTypeReverseMap.Find("linux"), std::nullopt);
  // The uneven capitals are part of the key: Find compares exactly, so tidying the name in the
  // table would break this lookup.
  EXPECT_EQ(OSTypeReverseMap.Find("Microsoft windows 8.1 64-BIT"), 118);
}

TEST(CimTables, SesStatusToHealth) {
  // The last two codes, 12 and the value with all bits set, have no row and give 0, the same
  // number as SesEscUnknown and SesEscUnsupported.
  const std::pair<SesEscValues, std::int64_t> cases[] = {
      {SesEscUnsupported, 0},       {SesEscOk, 5},
      {SesEscCritical, 25},         {SesEscNoncritical, 10},
      {SesEscUnrecoverable, 30},    {SesEscNotInstalled, 65536},
      {SesEscUnknown, 0},           {SesEscNotAvailable, 65537},
      {SesEscNoAccessAllowed, 65538}, {SesEscTmqSlotDisabled, 65539},
      {12, 0},                      {~SesEscValues{0}, 0},
  };
  for (auto [code, health] : cases) EXPECT_EQ(SesEscToCimHealthState.Health(code), health) << code;
  // Chains both tables: the status becomes 65539, and that number must have a name of its own in
  // HealthStatesMap.
  EXPECT_EQ(HealthStatesMap.Name(SesEscToCimHealthState.Health(SesEscTmqSlotDisabled)), "Slot disabled");
}

}  // namespace
}  // namespace veltrane::cim
