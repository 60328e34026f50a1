/*
 * Turns CIM numbers into display text and back, and SES status codes into health numbers. The
 * constant row arrays hold the data, and the exported tables are thin views over them, two of
 * which show a second text column of rows another table already names. A number goes through a
 * bisecting lookup, so a compile-time check refuses rows that are out of order or repeat a number.
 * A text goes through a plain scan, since rows are sorted by number and not by text. SES codes
 * take a third path, using the code itself as an array index.
 */
#include "libs/cim/tables.h"

#include <algorithm>
#include <array>

namespace veltrane::cim {

namespace {

// The numbers run in steps of 5 from OK to non-recoverable, then jump to 32768 and beyond for
// values that are not degrees of failure. A number in a gap has no text: 12 is neither 10 nor 15,
// so Name(12) gives an empty view and does not round to a neighbour.
constexpr Row kHealth[] = {
    {0, "Unknown"},
    {5, "OK"},
    {10, "Degraded/Warning"},
    {15, "Minor failure"},
    {20, "Major failure"},
    {25, "Critical failure"},
    {30, "Non-recoverable error"},
    {32768, "DMTF reserved"},
    {65535, "Vendor specific"},
    {65536, "Not installed"},
    {65537, "Not available"},
    {65538, "No access allowed"},
    {65539, "Slot disabled"},
    {65540, "Lost Communication"},
    {65541, "No Contact"},
};

// Some texts also occur in the health table under other numbers: "No Contact" is 17 here and 65541
// there, "Not installed" is 65543 here and 65536 there. A number must therefore be looked up in
// the table of its own kind.
constexpr Row kSystemState[] = {
    {0, "Unknown"},
    {1, "Not available"},
    {2, "Servicing"},
    {3, "Starting"},
    {4, "Stopping"},
    {5, "Stopped"},
    {6, "Aborted"},
    {7, "Dormant"},
    {8, "Completed"},
    {9, "Migrating"},
    {10, "Emigrating"},
    {11, "Immigrating"},
    {12, "Snapshotting"},
    {13, "Shutting down"},
    {14, "In test"},
    {15, "Transitioning"},
    {16, "In service"},
    {17, "No Contact"},
    {18, "Lost Communication"},
    {32768, "DMTF reserved"},
    {65536, "Vendor reserved"},
    {65537, "Inoperative"},
    {65538, "Write protected"},
    {65539, "Reboot needed"},
    {65540, "Activate needed"},
    {65541, "Activate with reboot needed"},
    {65542, "Activate invalidated by reboot"},
    {65543, "Not installed"},
    {65544, "Low power"},
    {65545, "Unauthorized"},
};

// Several numbers share one text, so the soft, hard and graceful variants look alike once
// displayed. "Off" stands at 6, 8, 12 and 13, and a search for it stops at 6. Turning a number
// into text and back can therefore change it: 12 becomes "Off" and comes back as 6.
constexpr Row kPowerState[] = {
    {0, "Unknown"},     {1, "other"},        {2, "On"},           {3, "Sleep"},  {4, "Sleep"},
    {5, "Power cycle"}, {6, "Off"},          {7, "Hibernate"},    {8, "Off"},    {9, "Power cycle"},
    {10, "Reset"},      {11, "Diagnostic"},  {12, "Off"},         {13, "Off"},   {14, "Reset"},
    {15, "Power cycle"}, {16, "Power cycle"},
};

// There is no row for 1, so that number has no text.
constexpr Row kLedActivationState[] = {
    {0, "Unknown"}, {2, "Lit"}, {3, "Blinking"}, {4, "Off"}, {5, "Control Pattern"},
    {32768, "DMTF Reserved"}, {65535, "Vendor Reserved"},
};

// The numbers are contiguous from 0 to 66, but lookups still bisect by number and don't use the
// position, so a gap would do no harm here.
constexpr Row kBaseUnits[] = {
    {0, "Unknown"},
    {1, "Other"},
    {2, "Degrees C"},
    {3, "Degrees F"},
    {4, "Degrees K"},
    {5, "Volts"},
    {6, "Amps"},
    {7, "Watts"},
    {8, "Joules"},
    {9, "Coulombs"},
    {10, "VA"},
    {11, "Nits"},
    {12, "Lumens"},
    {13, "Lux"},
    {14, "Candelas"},
    {15, "kPa"},
    {16, "PSI"},
    {17, "Newtons"},
    {18, "CFM"},
    {19, "RPM"},
    {20, "Hertz"},
    {21, "Seconds"},
    {22, "Minutes"},
    {23, "Hours"},
    {24, "Days"},
    {25, "Weeks"},
    {26, "Mils"},
    {27, "Inches"},
    {28, "Feet"},
    {29, "Cubic Inches"},
    {30, "Cubic Feet"},
    {31, "Meters"},
    {32, "Cubic Centimeters"},
    {33, "Cubic Meters"},
    {34, "Liters"},
    {35, "Fluid Ounces"},
    {36, "Radians"},
    {37, "Steradians"},
    {38, "Revolutions"},
    {39, "Cycles"},
    {40, "Gravities"},
    {41, "Ounces"},
    {42, "Pounds"},
    {43, "Foot-Pounds"},
    {44, "Ounce-Inches"},
    {45, "Gauss"},
    {46, "Gilberts"},
    {47, "Henries"},
    {48, "Farads"},
    {49, "Ohms"},
    {50, "Siemens"},
    {51, "Moles"},
    {52, "Becquerels"},
    {53, "PPM (parts/million)"},
    {54, "Decibels"},
    {55, "DbA"},
    {56, "DbC"},
    {57, "Grays"},
    {58, "Sieverts"},
    {59, "Color Temperature Degrees K"},
    {60, "Bits"},
    {61, "Bytes"},
    {62, "Words (data)"},
    {63, "DoubleWords"},
    {64, "QuadWords"},
    {65, "Percentage"},
    {66, "Pascals"},
};

// From 1 to 9 the rows go from the shortest period to the longest; 0 means that no rate applies.
constexpr Row kRateUnits[] = {
    {0, "None"},       {1, "Per MicroSecond"}, {2, "Per MilliSecond"}, {3, "Per Second"},
    {4, "Per Minute"}, {5, "Per Hour"},        {6, "Per Day"},         {7, "Per Week"},
    {8, "Per Month"},  {9, "Per Year"},
};

// After 16 the numbers jump to the two reserved values, so 17 has no text.
constexpr Row kSensorType[] = {
    {0, "Unknown"},
    {1, "Other"},
    {2, "Temperature"},
    {3, "Voltage"},
    {4, "Current"},
    {5, "Tachometer"},
    {6, "Counter"},
    {7, "Switch"},
    {8, "Lock"},
    {9, "Humidity"},
    {10, "Smoke Detection"},
    {11, "Presence"},
    {12, "Air Flow"},
    {13, "Power Consumption"},
    {14, "Power Production"},
    {15, "Pressure"},
    {16, "Intrusion"},
    {32768, "DmtfSensorTypereserved"},
    {65536, "Vendor_SensorTypereserved"},
};

// "Other" is 0 and "Unknown" is 1 here, the reverse of the sensor, disk and base unit tables. A
// number left at zero therefore displays as "Other". The rows from 65536 on follow the same
// ascending order as the rest, so a new low number must go before them.
constexpr Row kProtocol[] = {
    {0, "Other"},
    {1, "Unknown"},
    {2, "EISA"},
    {3, "ISA"},
    {4, "PCI"},
    {5, "ATA/ATAPI"},
    {6, "Flexible Diskette"},
    {7, "1496"},
    {8, "SCSI Parallel Interface"},
    {9, "SCSI Fibre Channel Protocol"},
    {10, "SCSI Serial Bus Protocol"},
    {11, "SCSI Serial Bus Protocol-2 (1394)"},
    {12, "SCSI Serial Storage Architecture"},
    {13, "VESA"},
    {14, "PCMCIA"},
    {15, "Universal Serial Bus"},
    {16, "Parallel Protocol"},
    {17, "ESCON"},
    {18, "Diagnostic"},
    {19, "I2C"},
    {20, "Power"},
    {21, "HIPPI"},
    {22, "MultiBus"},
    {23, "VME"},
    {24, "IPI"},
    {25, "IEEE-488"},
    {26, "RS232"},
    {27, "IEEE 802.3 10BASE5"},
    {28, "IEEE 802.3 10BASE2"},
    {29, "IEEE 802.3 1BASE5"},
    {30, "IEEE 802.3 10BROAD36"},
    {31, "IEEE 802.3 100BASEVG"},
    {32, "IEEE 802.5 Token-Ring"},
    {33, "ANSI X3T9.5 FDDI"},
    {34, "MCA"},
    {35, "ESDI"},
    {36, "IDE"},
    {37, "CMD"},
    {38, "ST506"},
    {39, "DSSI"},
    {40, "QIC2"},
    {41, "Enhanced ATA/IDE"},
    {42, "AGP"},
    {43, "TWIRP (two-way infrared)"},
    {44, "FIR (fast infrared)"},
    {45, "SIR (serial infrared)"},
    {46, "IrBus"},
    {47, "Serial ATA"},
    {48, "DDR3"},
    {49, "DDR4"},
    {50, "DDR5"},
    {65536, "SAS"},
    {65537, "NVMe"},
    {65538, "NVMe-oF"},
    {65539, "OmniXtend"},
    {65540, "CXL"},
    {65541, "Gen-Z"},
};

// The texts are the short forms, and a search has to use them: "HDD" finds 2, while "Hard Disk
// Drive" finds nothing.
constexpr Row kDiskType[] = {
    {0, "Unknown"}, {1, "Other"}, {2, "HDD"}, {3, "SSD"}, {4, "Hybrid"}, {5, "CD-DVD"},
};

// This table has no row for an unknown kind, and 0 is a real value, "LAN". A caller that doesn't
// know the network type can't express that with zero.
constexpr Row kNetworkType[] = {
    {0, "LAN"},
    {1, "WLAN"},
    {2, "WAN"},
    {3, "MAN"},
    {4, "SAN"},
    {5, "VLAN"},
    {6, "Ethernet Network"},
    {7, "IP Network"},
    {8, "IPv4 Network"},
    {9, "IPv6 Network"},
    {10, "Overlay Network"},
};

// "DHCP", "DHCPv6" and "DHCPv4" are three separate rows, at 4, 7 and 65536. Searches compare
// letter case too, so "Static" does not find the row "STATIC".
constexpr Row kNetworkAddressOrigin[] = {
    {0, "UNKNOWN"},
    {1, "OTHER"},
    {2, "NOT APPLICABLE"},
    {3, "STATIC"},
    {4, "DHCP"},
    {5, "BOOTP"},
    {6, "IPv4 Link Local"},
    {7, "DHCPv6"},
    {8, "IPv6AutoConfig"},
    {9, "Stateless"},
    {10, "Link Local"},
    {65536, "DHCPv4"},
};

// The numbers 1 and 5 to 9 have no rows and so no text.
constexpr Row kRemovalConditions[] = {
    {0, "Unknown"},
    {2, "Not applicable"},
    {3, "Removable when off"},
    {4, "Removable when on or off"},
    {10, "Removable, removal not currently safe"},
};

// Chassis package type: name and whether that form factor is rackmountable.
constexpr Row kChassisType[] = {
    {1, "Other", "Unknown"},
    {2, "Unknown", "Unknown"},
    {3, "Desktop", "False"},
    {4, "Low Profile Desktop", "False"},
    {5, "Pizza Box", "True"},
    {6, "Mini Tower", "False"},
    {7, "Tower", "False"},
    {8, "Portable", "False"},
    {9, "Laptop", "False"},
    {10, "Notebook", "False"},
    {11, "Hand Held", "False"},
    {12, "Docking Station", "False"},
    {13, "All in One", "False"},
    {14, "Sub Notebook", "False"},
    {15, "Space-Saving", "False"},
    {16, "Lunch Box", "False"},
    {17, "Main System Chassis", "True"},
    {18, "Expansion Chassis", "False"},
    {19, "SubChassis", "False"},
    {20, "Bus Expansion Chassis", "False"},
    {21, "Peripheral Chassis", "False"},
    {22, "Storage Chassis", "True"},
    {23, "Rack Mount Chassis", "True"},
    {24, "Sealed-Case PC", "False"},
    {25, "Multi-system Chassis", "False"},
};

// The numbers are sparse, and 32-bit and 64-bit variants of one system are separate rows, as with
// 93 and 94. A new row belongs at its place in number order, not at the end of its family.
constexpr Row kOSType[] = {
    {0, "Unknown"},
    {1, "Other"},
    {8, "HPUX"},
    {9, "AIX"},
    {14, "MSDos"},
    {18, "Winnt"},
    {29, "Solaris"},
    {30, "Sunos"},
    {36, "Linux"},
    {59, "Dedicated"},
    {79, "Redhat enterprise linux"},
    {80, "Redhat enterprise linux 64-bit"},
    {81, "Solaris 64-bit"},
    {82, "Suse"},
    {83, "Suse 64-bit"},
    {84, "Sles"},
    {85, "Sles 64-bit"},
    {93, "Ubuntu"},
    {94, "Ubuntu 64-bit"},
    {95, "Debian"},
    {96, "Debian 64-bit"},
    {103, "Microsoft windows server 2008 r2"},
    {106, "Centos 32-bit"},
    {107, "Centostos 64-bit"},
    {112, "Microsoft windows server 2012"},
    {113, "Microsoft windows 8"},
    {114, "Microsoft windows 8 64-bit"},
    {115, "Microsoft windows server 2012 r2"},
    {116, "Microsoft windows server 2016"},
    {117, "Microsoft windows 8.1"},
    {118, "Microsoft windows 8.1 64-BIT"},
    {119, "Microsoft windows 10"},
    {120, "Microsoft windows 10 64-bit"},
};

// Capability: name and description.
constexpr Row kCapability[] = {
    {1, "Unknown", "Unknown"},
    {3, "Storage", "This device is a storage provider."},
    {4, "Router", "This device is a network router."},
    {5, "Switch", "This device is a network switch."},
    {9, "Access Server",
     "This device is a server providing access to resources directly attached or in a network."},
    {14, "Management", "This device provides software system management capabilities."},
    {15, "Block Server", "This device provides block storage."},
    {16, "File Server", "This device is a file server."},
    {19, "Bridge", "This device is a network bridge."},
    {21, "Storage Virtualizer", "This device is a virtualizes storage blocks."},
    {28, "Management Controller",
     "This device provides specialized hardware dedicated to systems management."},
    {29, "Chassis Manager",
     "This is an aggregation point for management and may rely on subordinate management controllers "
     "for the management of constituent parts."},
    {30, "Host-Based RAID Controller",
     "This is a Host-Based RAID Controller device either an integrated chip or an add-in card."},
    {31, "Storage Device Enclosure", "This device is a storage-based enclosure type."},
    {32, "Desktop", "This device is a desktop computer."},
    {33, "Laptop", "This device is a laptop computer."},
    {34, "Virtual Tape Library.", "This is a virtual tape library."},
    {35, "Virtual Library System.", "This is a virtual library system."},
    {38, "Ethernet Switch", "This device is an ethernet network switch."},
    {39, "Server", "This device is a compute server."},
    {40, "Blade", "This device is a blade device."},
    {37001, "Host-Based Expander",
     "This is a Host-Based Expander device either an integrated chip or an add-in card."},
    {37002, "Host-Based Virtual SES Interface",
     "This is a Host-Based Virtual SES interface provided by either an integrated chip or an add-in card."},
    {47101, "Central Processor Device", "This device provides general purpose CPU-based compute processors."},
    {47102, "Accelerator Processor Device", "This device provides accelerator-based compute processors."},
    {47103, "Field Programmable Processor Device", "This device provides field programmable compute processors."},
    {47104, "Proxy", "This device provides proxy access to other devices."},
    {47105, "Data Processor Device", "This device provides data-based compute processors."},
    {47106, "Tensor Processor Device", "This device provides tensor-based compute processors."},
    {47201, "Flash Media Device", "This device provides flash-based storage volumes."},
    {47202, "Disk Media Device", "This device provides disk-based storage volumes."},
    {47203, "Tape Media Device", "This device provides tape-based storage volumes."},
    {47204, "Tiered Media Device", "This device provides tiered media-based storage volumes."},
    {47301, "Data Fabric Device", "This device provides data-based fabric network connections."},
    {47302, "Memory Fabric Device", "This device provides memory-based fabric network connections."},
    {47401, "Dynamic RAM Device", "This device provides Dynamic RAM-based memory modules."},
    {47402, "Persistent Memory Device", "This device provides persistent memory modules."},
};

// The number is the lane count itself, with 0 for unknown, so 16 reads "PCI-E x16". Counts between
// the listed widths, such as 3, have no text.
constexpr Row kLayoutPCIEPhys[] = {
    {0, "PCI-E unknown"}, {1, "PCI-E x1"},   {2, "PCI-E x2"},   {4, "PCI-E x4"},
    {8, "PCI-E x8"},      {16, "PCI-E x16"}, {32, "PCI-E x32"}, {64, "PCI-E x64"},
};

// Health number per SES element status code, indexed by the code.
constexpr std::array<std::int64_t, 10> kSesHealth = {
    0,      // unsupported
    5,      // OK
    25,     // critical
    10,     // noncritical
    30,     // unrecoverable
    65536,  // not installed
    0,      // unknown
    65537,  // not available
    65538,  // no access allowed
    65539,  // slot disabled
};

// Lookups bisect, so every table must be in ascending number order.
template <std::size_t N>
constexpr bool Ascending(const Row (&rows)[N]) {
  // Starts at 1 because each step compares a row with the one before it. A table of one row passes
  // without a comparison.
  for (std::size_t i = 1; i < N; ++i)
    if (rows[i - 1].id >= rows[i].id) return false;
  // The test above uses >=, so equal neighbours fail as well as falling ones. Reaching this point
  // proves that the numbers are both sorted and unique: 3, 4, 6 passes, while 3, 4, 4 does not.
  return true;
}
// Breaks the build when a table is out of order, since a bisecting search over unsorted rows could
// miss a number that is present. A new row array has to be added here by hand. The SES array is
// left out because it is indexed by position and has no number column.
static_assert(Ascending(kHealth) && Ascending(kSystemState) && Ascending(kPowerState) &&
              Ascending(kLedActivationState) && Ascending(kBaseUnits) && Ascending(kRateUnits) &&
              Ascending(kSensorType) && Ascending(kProtocol) && Ascending(kDiskType) &&
              Ascending(kNetworkType) && Ascending(kNetworkAddressOrigin) && Ascending(kRemovalConditions) &&
              Ascending(kChassisType) && Ascending(kOSType) && Ascending(kCapability) &&
              Ascending(kLayoutPCIEPhys));

}  // namespace

// constinit demands that these objects be initialised at compile time, so code running in another
// file's static initialisers can already read them. A const object at namespace scope would
// normally be private to its file; the extern declarations in the header give these external
// linkage.
constinit const Table HealthStatesMap{kHealth};
constinit const Table SystemStateMap{kSystemState};
constinit const Table PowerStateMap{kPowerState};
constinit const Table LedActivationStateMap{kLedActivationState};
constinit const Table BaseUnitsMap{kBaseUnits};
constinit const Table RateUnitsMap{kRateUnits};
constinit const Table SensorTypeMap{kSensorType};
constinit const Table ProtocolMap{kProtocol};
constinit const Table DiskTypeMap{kDiskType};
constinit const Table NetworkTypeMap{kNetworkType};
constinit const Table NetworkAddressOriginMap{kNetworkAddressOrigin};
constinit const Table RemovalConditionsMap{kRemovalConditions};
constinit const Table ChassisTypeMap{kChassisType};
// Holds a reference to the table above and copies no rows. The referenced table has static
// storage, so the reference stays valid for the whole run.
constinit const ReverseTable ChassisTypeReverseMap{ChassisTypeMap};
// Reads the same rows as the chassis names but shows the detail column, so number 23 gives "Rack
// Mount Chassis" there and "True" here. A new chassis row serves both tables and needs both texts.
constinit const Table RackmountTypeMap{kChassisType, Table::kDetail};
constinit const Table OSTypeMap{kOSType};
constinit const ReverseTable OSTypeReverseMap{OSTypeMap};
constinit const Table CapabilityMap{kCapability};
// Second view of the capability rows. A row added without a detail would have a name but an empty
// description.
constinit const Table CapabilityDescriptionMap{kCapability, Table::kDetail};
constinit const Table LayoutPCIEPhysMap{kLayoutPCIEPhys};
constinit const SesHealthTable SesEscToCimHealthState{};

// Finds the row by bisection, or gives nullptr when no row has exactly this number. The pointer
// refers to the constant row itself, so nothing has to be released.
const Row* Table::Lookup(std::int64_t id) const {
  // Lands on the first row whose number is not less than the one sought, which need not be a
  // match: for 12 in the health table it is the row of 15.
  auto it = std::lower_bound(rows_.begin(), rows_.end(), id, [](const Row& r, std::int64_t v) { return r.id < v; });
  // The end test must come first, because a number above the last row, such as 70000 in the health
  // table, leaves nothing to dereference. The equality test then rejects a mere neighbour.
  return it != rows_.end() && it->id == id ? &*it : nullptr;
}

// An absent number gives a default view whose data() is null, so use it by its length and don't
// hand data() to code that expects a C string.
std::string_view Table::Name(std::int64_t id) const {
  const Row* r = Lookup(id);
  return r ? Text(*r) : std::string_view{};
}

bool Table::Contains(std::int64_t id) const { return Lookup(id) != nullptr; }

// Scans from the lowest number up and compares the column this table shows. On the rackmount view,
// "True" therefore gives 5, the first chassis type with that flag, although 17, 22 and 23 carry it
// too.
std::optional<std::int64_t> Table::Find(std::string_view name) const {
  for (const Row& r : rows_)
    if (Text(r) == name) return r.id;
  // Absence needs its own value, because 0 is a genuine number in many tables, such as "Unknown"
  // for health.
  return std::nullopt;
}

// The code is the index, so the bound is tested before the read. The type is unsigned, so a
// negative number converted to it becomes huge and fails the same test. Code 2 gives 25; code 10
// is past the end and gives 0, the same result as the valid codes 0 and 6.
std::int64_t SesHealthTable::Health(SesEscValues code) const {
  return code < kSesHealth.size() ? kSesHealth[code] : 0;
}

// Counts the status codes, not the distinct health numbers: codes 0 and 6 both map to 0.
std::size_t SesHealthTable::size() const { return kSesHealth.size(); }

}  // namespace veltrane::cim
