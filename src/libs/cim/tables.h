// The numeric vocabulary of resource documents: fixed tables from numbers to
// display names for states, health, units, kinds and capabilities (the CIM
// v2.50 value maps plus the values of our own), and the enumeration lists
// that schema companions publish.
//
// The tables are constant data: they are complete before any code runs and
// never change, so every task reads them without a lock. A number a table
// does not hold has an empty name; a reverse lookup of an unknown name is
// absent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace veltrane::cim {

using BaseUnitsN = std::int64_t;
using ChassisTypeN = std::int64_t;
using DiskTypeN = std::int64_t;
using NetworkAddressOriginN = std::int64_t;
using NetworkTypeN = std::int64_t;
using PowerStateN = std::int64_t;
using ProtocolN = std::int64_t;
using RateUnitsN = std::int64_t;
using SensorTypeN = std::int64_t;
using SystemStateN = std::int64_t;
using SesEscValues = std::uint64_t;

// One row of a table. `detail` is a second text column where a table has one
// (the rackmount flag of a chassis type, the description of a capability).
struct Row {
  // The sort key. Within a table it must be unique and larger than that of the row before.
  std::int64_t id;
  // A view that doesn't own its characters. The rows in this library point at string literals,
  // which last for the whole run; a row built from a temporary string would dangle.
  std::string_view name;
  // The empty default lets a table with one text column write its rows with two values. Row
  // remains an aggregate, so brace initialisation still works.
  std::string_view detail = {};
};

// A read-only view of rows sorted by number, showing one text column.
class Table {
 public:
  // Chosen once at construction and fixed from then on. It affects what Name, Find and Text show,
  // but not Contains, size or Rows.
  enum Column { kName, kDetail };
  // constexpr so that the global tables can be built at compile time. The rows are neither copied
  // nor checked here: the caller must keep them alive as long as the table and pass them sorted by
  // number, without repeats.
  constexpr Table(std::span<const Row> rows, Column column = kName) : rows_(rows), column_(column) {}

  // The text for `id`, or "" when the table does not hold it.
  std::string_view Name(std::int64_t id) const;
  // Tells an absent number from one whose text is empty, which Name alone cannot do. The answer
  // doesn't depend on the column shown.
  bool Contains(std::int64_t id) const;
  // The number whose text equals `name` exactly (letter case and blanks
  // count); the first such row when texts repeat.
  std::optional<std::int64_t> Find(std::string_view name) const;

  // Counts rows, not distinct texts: the power state table has 17 rows although several of them
  // read "Off" or "Sleep".
  std::size_t size() const { return rows_.size(); }
  // Gives the rows in ascending number order with both text columns. To list what this table
  // displays, pass each row through Text: on the rackmount view, reading name directly would give
  // the chassis names and not the flags.
  std::span<const Row> Rows() const { return rows_; }
  // Applies this table's column choice to a row. It does not check that the row belongs to the
  // table, so pass rows taken from Rows.
  std::string_view Text(const Row& r) const { return column_ == kName ? r.name : r.detail; }

 private:
  // Shared by Name and Contains. It gives nullptr for an absent number, so the result must be
  // tested before use.
  const Row* Lookup(std::int64_t id) const;
  // Refers to the caller's array and doesn't own it. The bisecting lookup relies on its order.
  std::span<const Row> rows_;
  // Lets two tables share one array and show different texts for the same number.
  Column column_;
};

// The name-to-number direction of a table whose names are unique.
class ReverseTable {
 public:
  // Keeps a reference, so the forward table must outlive this object; passing a temporary would
  // leave it dangling. Unique names are the caller's duty, since nothing checks them here, and
  // with a repeated name the lowest number wins.
  constexpr explicit ReverseTable(const Table& forward) : forward_(forward) {}
  // The number of `name`, absent when the table does not hold it exactly.
  std::optional<std::int64_t> Find(std::string_view name) const { return forward_.Find(name); }
  // The row count of the forward table, which equals the number of findable names as long as those
  // are unique.
  std::size_t size() const { return forward_.size(); }

 private:
  // No separate index is built, so a lookup costs a scan of the forward table. The reference
  // member also means that a ReverseTable can't be reassigned.
  const Table& forward_;
};

// The declarations below need extern because a const object at namespace scope otherwise has
// internal linkage. Their definitions must see this header to get external linkage.
extern const Table HealthStatesMap;
extern const Table SystemStateMap;
// Not suited to reverse lookups, because its texts repeat: searching for "Reset" gives 10, and 14
// can't be reached by text.
extern const Table PowerStateMap;
extern const Table LedActivationStateMap;
extern const Table BaseUnitsMap;
extern const Table RateUnitsMap;
extern const Table SensorTypeMap;
extern const Table ProtocolMap;
extern const Table DiskTypeMap;
// Has no entry for an unknown type, so check for a missing value before the lookup; 0 reads "LAN".
extern const Table NetworkTypeMap;
extern const Table NetworkAddressOriginMap;
extern const Table RemovalConditionsMap;
extern const Table ChassisTypeMap;
// Exact match applies: "Tower" gives 7, while "tower" gives no number.
extern const ReverseTable ChassisTypeReverseMap;
extern const Table RackmountTypeMap;  // "True", "False" or "Unknown" per chassis type
extern const Table OSTypeMap;
extern const ReverseTable OSTypeReverseMap;
extern const Table CapabilityMap;
extern const Table CapabilityDescriptionMap;  // the descriptions of CapabilityMap's rows
// Keyed by lane count, so 8 reads "PCI-E x8" and a width that isn't listed gives an empty text.
extern const Table LayoutPCIEPhysMap;

// SES element status code to health number; codes outside the table read as
// health 0.
class SesHealthTable {
 public:
  // Has a result for any code, and 0 covers both a status that maps to unknown health and a code
  // outside the table. Compare the code with size() first where that difference matters.
  std::int64_t Health(SesEscValues code) const;
  // One more than the highest code known, since codes start at 0 without gaps.
  std::size_t size() const;
};
// Holds no data of its own; the mapping is a constant array beside its definition.
extern const SesHealthTable SesEscToCimHealthState;

// Health.
inline constexpr std::int64_t HealthUnknownN = 0;
// The constants below repeat the numbers of the table rows. The build checks the order of the rows
// but not their agreement with these constants, so a changed number must be changed in both
// places. The compiler won't catch a mix of kinds either: apart from the unsigned SES codes, all
// the kinds share one signed 64-bit type.
inline constexpr std::int64_t HealthOkN = 5;
inline constexpr std::int64_t HealthDegradedWarningN = 10;
// No SES status code leads to this value or to the major failure below; that mapping goes from 10
// straight to 25.
inline constexpr std::int64_t HealthMinorFailureN = 15;
inline constexpr std::int64_t HealthMajorFailureN = 20;
inline constexpr std::int64_t HealthCriticalFailureN = 25;
// The last value on the failure scale. The larger numbers below are not worse failures: 65536 says
// that the part isn't installed. A comparison such as "greater than 25" would count them too.
inline constexpr std::int64_t HealthNonRecoverableErrorN = 30;
inline constexpr std::int64_t HealthDmtfReservedN = 32768;
inline constexpr std::int64_t HealthVendorSpecificN = 65535;
// This number and the three after it are the results of SES codes 5, 7, 8 and 9.
inline constexpr std::int64_t HealthNotInstalledN = 65536;
inline constexpr std::int64_t HealthNotAvailableN = 65537;
inline constexpr std::int64_t HealthNoAccessAllowed = 65538;
inline constexpr std::int64_t HealthSlotDisabled = 65539;
// The system state table has the same text at 18, so the two constants are not interchangeable.
inline constexpr std::int64_t HealthLostCommunication = 65540;
inline constexpr std::int64_t HealthNoContact = 65541;

// System states.
inline constexpr SystemStateN SystemStateUnknownN = 0;
// Here "Not available" is 1, whereas in health it is 65537. Looked up as a system state, 65537
// reads "Inoperative".
inline constexpr SystemStateN SystemStateNotAvailableN = 1;
inline constexpr SystemStateN SystemStateServicingN = 2;
inline constexpr SystemStateN SystemStateStartingN = 3;
inline constexpr SystemStateN SystemStateStoppingN = 4;
inline constexpr SystemStateN SystemStateStoppedN = 5;
inline constexpr SystemStateN SystemStateAbortedN = 6;
inline constexpr SystemStateN SystemStateDormantN = 7;
inline constexpr SystemStateN SystemStateCompletedN = 8;
inline constexpr SystemStateN SystemStateMigratingN = 9;
inline constexpr SystemStateN SystemStateEmigratingN = 10;
inline constexpr SystemStateN SystemStateImmigratingN = 11;
inline constexpr SystemStateN SystemStateSnapshottingN = 12;
inline constexpr SystemStateN SystemStateShuttingDownN = 13;
inline constexpr SystemStateN SystemStateInTestN = 14;
inline constexpr SystemStateN SystemStateTransitioningN = 15;
inline constexpr SystemStateN SystemStateInServiceN = 16;
// No contact comes before lost communication here, at 17 and 18; the health numbers have them the
// other way round, at 65541 and 65540.
inline constexpr SystemStateN SystemStateNoContactN = 17;
inline constexpr SystemStateN SystemStateLostCommunicationN = 18;
inline constexpr SystemStateN SystemStateDmtfReservedN = 32768;
inline constexpr SystemStateN SystemStateVendorReservedN = 65536;
// Displayed as "Inoperative"; the Tmq part of the name does not appear in the text.
inline constexpr SystemStateN SystemStateTmqInoperative = 65537;
inline constexpr SystemStateN SystemStateTmqWriteProtected = 65538;
inline constexpr SystemStateN SystemStateRebootNeededN = 65539;
// Three separate outcomes follow: activation needed, activation with a reboot needed, and
// activation invalidated by a reboot.
inline constexpr SystemStateN SystemStateActivateNeededN = 65540;
inline constexpr SystemStateN SystemStateActivateWithRebootNeededN = 65541;
inline constexpr SystemStateN SystemStateActivateInvalidatedByRebootN = 65542;
// Not the same number as the health value for a part that isn't installed, which is 65536; that
// number reads "Vendor reserved" as a system state.
inline constexpr SystemStateN SystemStateNotInstalledN = 65543;
inline constexpr SystemStateN SystemStateLowPowerN = 65544;
inline constexpr SystemStateN SystemStateUnauthorizedN = 65545;

// Power states.
inline constexpr PowerStateN PowerStateUnknownN = 0;
// Its text is "other" in lower case, unlike the "Other" of the sensor and disk tables, so an exact
// search must use that spelling.
inline constexpr PowerStateN PowerStateOtherN = 1;
inline constexpr PowerStateN PowerStateOnN = 2;
// Light and deep sleep both display as "Sleep". Code that has to tell them apart must compare
// numbers, not texts.
inline constexpr PowerStateN PowerStateSleepLightN = 3;
inline constexpr PowerStateN PowerStateSleepDeepN = 4;
// One of four values shown as "Power cycle", with 9, 15 and 16. The soft, hard and graceful
// distinction exists in the number alone, and a search by text gives this one.
inline constexpr PowerStateN PowerStatePowerCycleOffSoftN = 5;
// One of four values shown as "Off", with 8, 12 and 13. To test whether a device is off by number,
// check all four.
inline constexpr PowerStateN PowerStateOffHardN = 6;
inline constexpr PowerStateN PowerStateHibernateN = 7;
inline constexpr PowerStateN PowerStateOffSoftN = 8;
inline constexpr PowerStateN PowerStatePowerCycleOffHardN = 9;
// Shares the text "Reset" with the graceful reset, 14.
inline constexpr PowerStateN PowerStateResetN = 10;
inline constexpr PowerStateN PowerStateDiagnosticN = 11;
inline constexpr PowerStateN PowerStateOffSoftGraceefulN = 12;
inline constexpr PowerStateN PowerStateOffHardGracefulN = 13;
inline constexpr PowerStateN PowerStateResetGracefullN = 14;
inline constexpr PowerStateN PowerStatePowerCycleOffSoftGracefullN = 15;
inline constexpr PowerStateN PowerStatePowerCycleOffHardGracefullN = 16;

// Indicator-LED activation states.
inline constexpr std::int64_t LedActivationStateUnknownN = 0;
// The numbers skip 1, so lit is 2, not 1. A boolean stored as a number would not match this
// constant.
inline constexpr std::int64_t LedActivationStateLitN = 2;
inline constexpr std::int64_t LedActivationStateBlinkingN = 3;
inline constexpr std::int64_t LedActivationStateOffN = 4;
inline constexpr std::int64_t LedActivationStateControlPatternN = 5;
inline constexpr std::int64_t LedActivationStateDmtfReservedN = 32768;
inline constexpr std::int64_t LedActivationStateVendorReservedN = 65535;

// Base units.
inline constexpr BaseUnitsN BaseUnitsUnknownN = 0;
inline constexpr BaseUnitsN BaseUnitsOtherN = 1;
inline constexpr BaseUnitsN BaseUnitsDegreesCN = 2;
inline constexpr BaseUnitsN BaseUnitsDegreesFN = 3;
// Temperature in kelvins; colour temperature has a separate unit, 59, although its text ends in
// "Degrees K" as well.
inline constexpr BaseUnitsN BaseUnitsDegreesKN = 4;
inline constexpr BaseUnitsN BaseUnitsVoltsN = 5;
inline constexpr BaseUnitsN BaseUnitsAmpsN = 6;
inline constexpr BaseUnitsN BaseUnitsWattsN = 7;
inline constexpr BaseUnitsN BaseUnitsJoulesN = 8;
inline constexpr BaseUnitsN BaseUnitsCoulombsN = 9;
inline constexpr BaseUnitsN BaseUnitsVaN = 10;
inline constexpr BaseUnitsN BaseUnitsNitsN = 11;
inline constexpr BaseUnitsN BaseUnitsLumensN = 12;
inline constexpr BaseUnitsN BaseUnitsLuxN = 13;
inline constexpr BaseUnitsN BaseUnitsCandelasN = 14;
// Pressure has three units in this list: this one, PSI at 16 and pascals at 66. A reading must be
// rescaled before its unit is exchanged: 2 kPa is 2000 Pa.
inline constexpr BaseUnitsN BaseUnitsKpaN = 15;
inline constexpr BaseUnitsN BaseUnitsPsiN = 16;
inline constexpr BaseUnitsN BaseUnitsNewtonsN = 17;
inline constexpr BaseUnitsN BaseUnitsCfmN = 18;
inline constexpr BaseUnitsN BaseUnitsRpmN = 19;
inline constexpr BaseUnitsN BaseUnitsHertzN = 20;
// Seconds to weeks, 21 to 25, are quantities of time here. The rate units number their periods
// differently: a second is 21 as a base unit and 3 as a rate.
inline constexpr BaseUnitsN BaseUnitsSecondsN = 21;
inline constexpr BaseUnitsN BaseUnitsMinutesN = 22;
inline constexpr BaseUnitsN BaseUnitsHoursN = 23;
inline constexpr BaseUnitsN BaseUnitsDaysN = 24;
inline constexpr BaseUnitsN BaseUnitsWeeksN = 25;
inline constexpr BaseUnitsN BaseUnitsMilsN = 26;
inline constexpr BaseUnitsN BaseUnitsInchesN = 27;
inline constexpr BaseUnitsN BaseUnitsFeetN = 28;
inline constexpr BaseUnitsN BaseUnitsCubicInchesN = 29;
inline constexpr BaseUnitsN BaseUnitsCubicFeetN = 30;
inline constexpr BaseUnitsN BaseUnitsMetersN = 31;
inline constexpr BaseUnitsN BaseUnitsCubicCentimetersN = 32;
inline constexpr BaseUnitsN BaseUnitsCubicMetersN = 33;
inline constexpr BaseUnitsN BaseUnitsLitersN = 34;
inline constexpr BaseUnitsN BaseUnitsFluidOuncesN = 35;
inline constexpr BaseUnitsN BaseUnitsRadiansN = 36;
inline constexpr BaseUnitsN BaseUnitsSteradiansN = 37;
inline constexpr BaseUnitsN BaseUnitsRevolutionsN = 38;
inline constexpr BaseUnitsN BaseUnitsCyclesN = 39;
inline constexpr BaseUnitsN BaseUnitsGravitiesN = 40;
inline constexpr BaseUnitsN BaseUnitsOuncesN = 41;
inline constexpr BaseUnitsN BaseUnitsPoundsN = 42;
inline constexpr BaseUnitsN BaseUnitsFootPoundsN = 43;
inline constexpr BaseUnitsN BaseUnitsOunceInchesN = 44;
inline constexpr BaseUnitsN BaseUnitsGaussN = 45;
inline constexpr BaseUnitsN BaseUnitsGilbertsN = 46;
inline constexpr BaseUnitsN BaseUnitsHenriesN = 47;
inline constexpr BaseUnitsN BaseUnitsFaradsN = 48;
inline constexpr BaseUnitsN BaseUnitsOhmsN = 49;
inline constexpr BaseUnitsN BaseUnitsSiemensN = 50;
inline constexpr BaseUnitsN BaseUnitsMolesN = 51;
inline constexpr BaseUnitsN BaseUnitsBecquerelsN = 52;
inline constexpr BaseUnitsN BaseUnitsPpmN = 53;
// Plain decibels are separate from the weighted forms, 55 and 56, and each has its own text.
inline constexpr BaseUnitsN BaseUnitsDecibelsN = 54;
inline constexpr BaseUnitsN BaseUnitsDbaN = 55;
inline constexpr BaseUnitsN BaseUnitsDbcN = 56;
inline constexpr BaseUnitsN BaseUnitsGraysN = 57;
inline constexpr BaseUnitsN BaseUnitsSievertsN = 58;
inline constexpr BaseUnitsN BaseUnitsColorTemperatureDegreesKN = 59;
// Bits and bytes are adjacent numbers that differ by a factor of eight in size, so the number must
// match how the value was counted.
inline constexpr BaseUnitsN BaseUnitsBitsN = 60;
inline constexpr BaseUnitsN BaseUnitsBytesN = 61;
inline constexpr BaseUnitsN BaseUnitsWordsN = 62;
inline constexpr BaseUnitsN BaseUnitsDoublewordsN = 63;
inline constexpr BaseUnitsN BaseUnitsQuadwordsN = 64;
// Displayed as the word "Percentage", not as a percent sign.
inline constexpr BaseUnitsN BaseUnitsPercentageN = 65;
inline constexpr BaseUnitsN BaseUnitsPascalsN = 66;

// Rate units.
inline constexpr RateUnitsN RateUnitsNoneN = 0;
// Larger numbers mean longer periods, so a larger number stands for a slower rate: one per second,
// 3, is sixty per minute, 4.
inline constexpr RateUnitsN RateUnitsPerMicrosecondN = 1;
inline constexpr RateUnitsN RateUnitsPerMillisecondN = 2;
inline constexpr RateUnitsN RateUnitsPerSecondN = 3;
inline constexpr RateUnitsN RateUnitsPerMinuteN = 4;
inline constexpr RateUnitsN RateUnitsPerHourN = 5;
inline constexpr RateUnitsN RateUnitsPerDayN = 6;
inline constexpr RateUnitsN RateUnitsPerWeekN = 7;
inline constexpr RateUnitsN RateUnitsPerMonthN = 8;
inline constexpr RateUnitsN RateUnitsPerYearN = 9;

// Sensor types.
inline constexpr SensorTypeN SensorTypeUnknownN = 0;
// Unknown and other are 0 and 1 here, but 1 and 0 for protocols, so a default can't be carried
// over from one kind to the other.
inline constexpr SensorTypeN SensorTypeOtherN = 1;
inline constexpr SensorTypeN SensorTypeTemperatureN = 2;
inline constexpr SensorTypeN SensorTypeVoltageN = 3;
inline constexpr SensorTypeN SensorTypeCurrentN = 4;
inline constexpr SensorTypeN SensorTypeTachometerN = 5;
inline constexpr SensorTypeN SensorTypeCounterN = 6;
inline constexpr SensorTypeN SensorTypeSwitchN = 7;
inline constexpr SensorTypeN SensorTypeLockN = 8;
inline constexpr SensorTypeN SensorTypeHumidityN = 9;
inline constexpr SensorTypeN SensorTypeSmokeDetectionN = 10;
inline constexpr SensorTypeN SensorTypePresenceN = 11;
inline constexpr SensorTypeN SensorTypeAirFlowN = 12;
inline constexpr SensorTypeN SensorTypePowerConsumptionN = 13;
inline constexpr SensorTypeN SensorTypePowerProductionN = 14;
inline constexpr SensorTypeN SensorTypePressureN = 15;
inline constexpr SensorTypeN SensorTypeIntrusionN = 16;
// This and the vendor value below are table entries with texts of their own, so Contains accepts
// them. The numbers between them have no rows.
inline constexpr SensorTypeN SensorTypeDmtfReservedN = 32768;
inline constexpr SensorTypeN SensorTypeVendorReservedN = 65536;

// Protocols.
inline constexpr ProtocolN ProtocolOtherN = 0;
// Use this constant, not 0, for a protocol that isn't known; 0 displays as "Other".
inline constexpr ProtocolN ProtocolUnknownN = 1;
inline constexpr ProtocolN ProtocolEisaN = 2;
inline constexpr ProtocolN ProtocolIsaN = 3;
inline constexpr ProtocolN ProtocolPciN = 4;
// Related protocols keep separate numbers: IDE is 36, Enhanced ATA/IDE 41 and Serial ATA 47. A
// test for one of them doesn't cover the others.
inline constexpr ProtocolN ProtocolAtaAtapiN = 5;
inline constexpr ProtocolN ProtocolFlexibleDisketteN = 6;
inline constexpr ProtocolN Protocoln1496N = 7;
inline constexpr ProtocolN ProtocolSCSIParallelInterfaceN = 8;
inline constexpr ProtocolN ProtocolSCSIFibreChannelProtocolN = 9;
inline constexpr ProtocolN ProtocolSCSISerialBusProtocolN = 10;
// Displayed as "SCSI Serial Bus Protocol-2 (1394)", a separate row from the plain serial bus
// protocol, 10.
inline constexpr ProtocolN ProtocolSCSISerialBusProtocolN21394 = 11;
inline constexpr ProtocolN ProtocolSCSISerialStorageArchitectureN = 12;
inline constexpr ProtocolN ProtocolVesaN = 13;
inline constexpr ProtocolN ProtocolPcmciaN = 14;
inline constexpr ProtocolN ProtocolUniversalSerialBusN = 15;
inline constexpr ProtocolN ProtocolParallelProtocolN = 16;
inline constexpr ProtocolN ProtocolEsconN = 17;
inline constexpr ProtocolN ProtocolDiagnosticN = 18;
inline constexpr ProtocolN ProtocolI2cN = 19;
inline constexpr ProtocolN ProtocolPowerN = 20;
inline constexpr ProtocolN ProtocolHippiN = 21;
inline constexpr ProtocolN ProtocolMultibusN = 22;
inline constexpr ProtocolN ProtocolVmeN = 23;
inline constexpr ProtocolN ProtocolIpiN = 24;
inline constexpr ProtocolN ProtocolIeeeN488 = 25;
inline constexpr ProtocolN ProtocolRs232N = 26;
inline constexpr ProtocolN ProtocolIeee802310base5N = 27;
inline constexpr ProtocolN ProtocolIeee802310base2N = 28;
inline constexpr ProtocolN ProtocolIeee80231base5N = 29;
inline constexpr ProtocolN ProtocolIeee802310broad36N = 30;
inline constexpr ProtocolN ProtocolIeee8023100basevgN = 31;
inline constexpr ProtocolN ProtocolIeee8025TokenNRing = 32;
inline constexpr ProtocolN ProtocolAnsiX3t95FddiN = 33;
inline constexpr ProtocolN ProtocolMcaN = 34;
inline constexpr ProtocolN ProtocolEsdiN = 35;
inline constexpr ProtocolN ProtocolIdeN = 36;
inline constexpr ProtocolN ProtocolCmdN = 37;
inline constexpr ProtocolN ProtocolSt506N = 38;
inline constexpr ProtocolN ProtocolDssiN = 39;
inline constexpr ProtocolN ProtocolQic2N = 40;
inline constexpr ProtocolN ProtocolEnhancedAtaIdeN = 41;
inline constexpr ProtocolN ProtocolAgpN = 42;
inline constexpr ProtocolN ProtocolTwirpTwoNWayInfrared = 43;
inline constexpr ProtocolN ProtocolFirFastInfraredN = 44;
inline constexpr ProtocolN ProtocolSirSerialInfraredN = 45;
inline constexpr ProtocolN ProtocolIrbusN = 46;
inline constexpr ProtocolN ProtocolSerialAtaN = 47;
// The memory generations are listed as protocols too, from 48 to 50.
inline constexpr ProtocolN ProtocolDdr3N = 48;
inline constexpr ProtocolN ProtocolDdr4N = 49;
inline constexpr ProtocolN ProtocolDdr5N = 50;
// The numbers jump from 50 to 65536 here, and the values from SAS to Gen-Z are contiguous again.
inline constexpr ProtocolN ProtocolSASN = 65536;
inline constexpr ProtocolN ProtocolNvmeN = 65537;
inline constexpr ProtocolN ProtocolNvmeoFN = 65538;
inline constexpr ProtocolN ProtocolOmniXtendN = 65539;
inline constexpr ProtocolN ProtocolCXLN = 65540;
inline constexpr ProtocolN ProtocolGenZN = 65541;

// Disk types.
inline constexpr DiskTypeN DiskTypeUnknownN = 0;
inline constexpr DiskTypeN DiskTypeOtherN = 1;
// The displayed text is "HDD", and the one below is "SSD"; reverse searches need those short
// forms.
inline constexpr DiskTypeN DiskTypeHardDiskDriveN = 2;
inline constexpr DiskTypeN DiskTypeSolidStateDriveN = 3;
inline constexpr DiskTypeN DiskTypeHybridN = 4;
inline constexpr DiskTypeN DiskTypeCDDVDN = 5;

// Network types.
inline constexpr NetworkTypeN NetworkTypeLanN = 0;
// The sequence starts with LAN at 0, so no number in this group means unknown.
inline constexpr NetworkTypeN NetworkTypeWlanN = 1;
inline constexpr NetworkTypeN NetworkTypeWanN = 2;
inline constexpr NetworkTypeN NetworkTypeManN = 3;
inline constexpr NetworkTypeN NetworkTypeSanN = 4;
inline constexpr NetworkTypeN NetworkTypeVlanN = 5;
inline constexpr NetworkTypeN NetworkTypeEthernetNetworkN = 6;
// IP in general, IPv4 and IPv6 are three numbers, 7, 8 and 9. A check for this one doesn't match
// an address family given as 8 or 9.
inline constexpr NetworkTypeN NetworkTypeIPNetworkN = 7;
inline constexpr NetworkTypeN NetworkTypeIPv4NetworkN = 8;
inline constexpr NetworkTypeN NetworkTypeIPv6NetworkN = 9;
inline constexpr NetworkTypeN NetworkTypeOverlayNetworkN = 10;

// Address origins.
inline constexpr NetworkAddressOriginN NetworkAddressOriginUnknownN = 0;
inline constexpr NetworkAddressOriginN NetworkAddressOriginOtherN = 1;
inline constexpr NetworkAddressOriginN NetworkAddressOriginNotApplicableN = 2;
inline constexpr NetworkAddressOriginN NetworkAddressOriginStaticN = 3;
// DHCP without a stated version. Version 6 is 7 and version 4 is 65536, so a test for any DHCP
// origin has to include all three.
inline constexpr NetworkAddressOriginN NetworkAddressOriginDhcpN = 4;
inline constexpr NetworkAddressOriginN NetworkAddressOriginBootpN = 5;
// Link-local has two numbers: this one for IPv4 and 10 without a version.
inline constexpr NetworkAddressOriginN NetworkAddressOriginIPv4LinkLocalN = 6;
inline constexpr NetworkAddressOriginN NetworkAddressOriginDhcpv6N = 7;
inline constexpr NetworkAddressOriginN NetworkAddressOriginIPv6AutoConfigN = 8;
inline constexpr NetworkAddressOriginN NetworkAddressOriginStatelessN = 9;
inline constexpr NetworkAddressOriginN NetworkAddressOriginLinkLocalN = 10;
inline constexpr NetworkAddressOriginN NetworkAddressOriginDhcpv4N = 65536;

// Removal conditions.
inline constexpr std::int64_t RemovalConditionsUnknownN = 0;
// The value 1 is unused, so the sequence goes from 0 to 2.
inline constexpr std::int64_t RemovalConditionsNotApplicableN = 2;
inline constexpr std::int64_t RemovalConditionsRemovableWhenOffN = 3;
inline constexpr std::int64_t RemovalConditionsRemovableWhenOnOrOffN = 4;
// Says that the part is removable but must not be pulled at the moment, so treating it as plainly
// removable would lose the warning.
inline constexpr std::int64_t RemovalConditionsRemovableRemovalNotCurrentlySafeN = 10;

// Chassis package types.
inline constexpr ChassisTypeN ChassisTypeOtherN = 1;
// Unknown is 2 here and other is 1. There is no row for 0, so a chassis type left at zero has an
// empty name and no rackmount flag.
inline constexpr ChassisTypeN ChassisTypeUnknownN = 2;
inline constexpr ChassisTypeN ChassisTypeDesktopN = 3;
inline constexpr ChassisTypeN ChassisTypeLowProfileDesktopN = 4;
// One of four types flagged "True" for rack mounting, with 17, 22 and 23. Other and unknown read
// "Unknown" there, and the remaining types read "False", so the flag has three values and can't be
// treated as a boolean.
inline constexpr ChassisTypeN ChassisTypePizzaBoxN = 5;
inline constexpr ChassisTypeN ChassisTypeMiniTowerN = 6;
inline constexpr ChassisTypeN ChassisTypeTowerN = 7;
inline constexpr ChassisTypeN ChassisTypePortableN = 8;
inline constexpr ChassisTypeN ChassisTypeLaptopN = 9;
inline constexpr ChassisTypeN ChassisTypeNotebookN = 10;
inline constexpr ChassisTypeN ChassisTypeHandHeldN = 11;
inline constexpr ChassisTypeN ChassisTypeDockingStationN = 12;
inline constexpr ChassisTypeN ChassisTypeAllInOneN = 13;
inline constexpr ChassisTypeN ChassisTypeSubNotebookN = 14;
inline constexpr ChassisTypeN ChassisTypeSpaceSavingN = 15;
inline constexpr ChassisTypeN ChassisTypeLunchBoxN = 16;
inline constexpr ChassisTypeN ChassisTypeMainSystemChassisN = 17;
inline constexpr ChassisTypeN ChassisTypeExpansionChassisN = 18;
inline constexpr ChassisTypeN ChassisTypeSubchassisN = 19;
inline constexpr ChassisTypeN ChassisTypeBusExpansionChassisN = 20;
inline constexpr ChassisTypeN ChassisTypePeripheralChassisN = 21;
inline constexpr ChassisTypeN ChassisTypeStorageChassisN = 22;
inline constexpr ChassisTypeN ChassisTypeRackMountChassisN = 23;
inline constexpr ChassisTypeN ChassisTypeSealedCasePcN = 24;
inline constexpr ChassisTypeN ChassisTypeMultiSystemChassisN = 25;

// Operating-system types.
inline constexpr std::int64_t OSTypeUnknownN = 0;
// The numbers have wide gaps, such as 2 to 7, and a number in a gap has no name.
inline constexpr std::int64_t OSTypeOtherN = 1;
inline constexpr std::int64_t OSTypeHpuxN = 8;
inline constexpr std::int64_t OSTypeAixN = 9;
inline constexpr std::int64_t OSTypeMsdosN = 14;
inline constexpr std::int64_t OSTypeWinntN = 18;
inline constexpr std::int64_t OSTypeSolarisN = 29;
inline constexpr std::int64_t OSTypeSunosN = 30;
inline constexpr std::int64_t OSTypeLinuxN = 36;
inline constexpr std::int64_t OSTypeDedicatedN = 59;
inline constexpr std::int64_t OSTypeRedhatEnterpriseLinuxN = 79;
// The word size is part of the type, so a test for a system in general has to cover both numbers,
// here 79 and 80. The two aren't always neighbours: Solaris is 29 and its 64-bit form is 81.
inline constexpr std::int64_t OSTypeRedhatEnterpriseLinux64BitN = 80;
inline constexpr std::int64_t OSTypeSolaris64BitN = 81;
inline constexpr std::int64_t OSTypeSuseN = 82;
inline constexpr std::int64_t OSTypeSuse64BitN = 83;
inline constexpr std::int64_t OSTypeSlesN = 84;
inline constexpr std::int64_t OSTypeSles64BitN = 85;
inline constexpr std::int64_t OSTypeUbuntuN = 93;
inline constexpr std::int64_t OSTypeUbuntu64BitN = 94;
inline constexpr std::int64_t OSTypeDebianN = 95;
inline constexpr std::int64_t OSTypeDebian64BitN = 96;
inline constexpr std::int64_t OSTypeMicrosoftWindowsServer2008R2N = 103;
inline constexpr std::int64_t OSTypeCentos32BitN = 106;
inline constexpr std::int64_t OSTypeCentostos64BitN = 107;
inline constexpr std::int64_t OSTypeMicrosoftWindowsServer2012N = 112;
inline constexpr std::int64_t OSTypeMicrosoftWindows8N = 113;
// The digits run together: this is Windows 8, 64-bit. In the same way 118 is Windows 8.1, 64-bit,
// and 120 is Windows 10, 64-bit.
inline constexpr std::int64_t OSTypeMicrosoftWindows864BitN = 114;
inline constexpr std::int64_t OSTypeMicrosoftWindowsServer2012R2N = 115;
inline constexpr std::int64_t OSTypeMicrosoftWindowsServer2016N = 116;
inline constexpr std::int64_t OSTypeMicrosoftWindows81N = 117;
inline constexpr std::int64_t OSTypeMicrosoftWindows8164BitN = 118;
inline constexpr std::int64_t OSTypeMicrosoftWindows10N = 119;
inline constexpr std::int64_t OSTypeMicrosoftWindows1064BitN = 120;

// Capabilities.
inline constexpr std::int64_t CapabilityUnknownN = 1;
// Unknown is 1 for capabilities and 0 has no row, so a zero gives neither a name nor a
// description.
inline constexpr std::int64_t CapabilityStorageN = 3;
inline constexpr std::int64_t CapabilityRouterN = 4;
// A plain network switch; the Ethernet switch is a separate capability, 38.
inline constexpr std::int64_t CapabilitySwitchN = 5;
inline constexpr std::int64_t CapabilityAccessServerN = 9;
inline constexpr std::int64_t CapabilityManagementN = 14;
inline constexpr std::int64_t CapabilityBlockServerN = 15;
inline constexpr std::int64_t CapabilityFileServerN = 16;
inline constexpr std::int64_t CapabilityBridgeN = 19;
inline constexpr std::int64_t CapabilityStorageVirtualizerN = 21;
inline constexpr std::int64_t CapabilityManagementControllerN = 28;
inline constexpr std::int64_t CapabilityChassisManagerN = 29;
inline constexpr std::int64_t CapabilityHostBasedRAIDControllerN = 30;
inline constexpr std::int64_t CapabilityStorageDeviceEnclosureN = 31;
inline constexpr std::int64_t CapabilityDesktopN = 32;
inline constexpr std::int64_t CapabilityLaptopN = 33;
// The displayed name ends with a full stop, as does that of 35, and an exact search must include
// it.
inline constexpr std::int64_t CapabilityVirtualTapeLibraryN = 34;
inline constexpr std::int64_t CapabilityVirtualLibrarySystemN = 35;
inline constexpr std::int64_t CapabilityEthernetSwitchN = 38;
inline constexpr std::int64_t CapabilityServerN = 39;
inline constexpr std::int64_t CapabilityBladeN = 40;
// From here on the numbers leave the low range: two host-based values at 37001 and 37002, then the
// groups that start at 47101.
inline constexpr std::int64_t CapabilityHostBasedExpanderN = 37001;
inline constexpr std::int64_t CapabilityHostBasedVirtualSESN = 37002;
// The 47000 numbers are grouped by their hundreds: 471 mostly for processors, 472 for media, 473
// for fabrics and 474 for memory. A new value must keep ascending order within the table.
inline constexpr std::int64_t CapabilityCentralProcessorDeviceN = 47101;
inline constexpr std::int64_t CapabilityAcceleratorProcessorDeviceN = 47102;
inline constexpr std::int64_t CapabilityFieldProgrammableProcessorDeviceN = 47103;
// Sits among the processor numbers although it means proxy access to other devices, so a range
// test from 47101 to 47106 would wrongly count it as a processor.
inline constexpr std::int64_t CapabilityProxyN = 47104;
inline constexpr std::int64_t CapabilityDataProcessorDeviceN = 47105;
inline constexpr std::int64_t CapabilityTensorProcessorDeviceN = 47106;
inline constexpr std::int64_t CapabilityFlashMediaDeviceN = 47201;
inline constexpr std::int64_t CapabilityDiskMediaDeviceN = 47202;
inline constexpr std::int64_t CapabilityTapeMediaDeviceN = 47203;
inline constexpr std::int64_t CapabilityTieredMediaDeviceN = 47204;
inline constexpr std::int64_t CapabilityDataFabricDeviceN = 47301;
inline constexpr std::int64_t CapabilityMemoryFabricDeviceN = 47302;
// Displayed as "Dynamic RAM Device", so a search for "DRAM Device" finds nothing.
inline constexpr std::int64_t CapabilityDRAMDeviceN = 47401;
inline constexpr std::int64_t CapabilityPersistentMemoryDeviceN = 47402;

// SES element status codes.
inline constexpr SesEscValues SesEscUnsupported = 0;
// These codes are positions in the health array, so their numbers can't be rearranged without
// moving the entries there. This one reads the second entry and gives health 5.
inline constexpr SesEscValues SesEscOk = 1;
// Code order is not severity order: critical, 2, comes before noncritical, 3, and they give health
// 25 and 10. Convert to health before comparing two states.
inline constexpr SesEscValues SesEscCritical = 2;
inline constexpr SesEscValues SesEscNoncritical = 3;
inline constexpr SesEscValues SesEscUnrecoverable = 4;
inline constexpr SesEscValues SesEscNotInstalled = 5;
// Gives health 0, the same as the unsupported code, so the two can't be told apart after
// conversion.
inline constexpr SesEscValues SesEscUnknown = 6;
inline constexpr SesEscValues SesEscNotAvailable = 7;
inline constexpr SesEscValues SesEscNoAccessAllowed = 8;
// The last code with an entry, giving health 65539. A new code 10 would read as health 0 until the
// array is enlarged and gets an entry at that position.
inline constexpr SesEscValues SesEscTmqSlotDisabled = 9;

}  // namespace veltrane::cim
