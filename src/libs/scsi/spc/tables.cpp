/*
 * Turns numeric codes from INQUIRY and VPD data into display names. A code is the index into a
 * constant array, and the public functions here differ only in the table they hand to Lookup,
 * which does the bounds check for them. The returned views point at string literals, so callers
 * may keep them as long as they like. Nothing changes at run time, so there is no call order to
 * respect.
 */
#include "libs/scsi/spc/tables.h"

#include <iterator>

namespace veltrane::scsi::spc {

namespace {
// N is deduced from the array, so an entry added at the end of a table widens the accepted range
// by itself.
template <std::size_t N>
std::string_view Lookup(const std::string_view (&table)[N], uint64_t i) {
  // Association 3 gives "Reserved"; 4 is past the four entries and gives an empty view.
  return i < N ? table[i] : std::string_view();
}

// Entries stand at their code, so the empty string for 25 must stay: without it 26 to 31 would
// each move down by one.
constexpr std::string_view kPeripheralDeviceTypes[] = {
    "Direct access block device (e.g., magnetic disk)",
    "Sequential-access device (e.g., magnetic tape)",
    "Obsolete",
    "Processor device",
    "Obsolete",
    "CD/DVD device",
    "Reserved",
    "Optical memory device (e.g., some optical disks)",
    "Media changer device (e.g., jukeboxes)",
    "Reserved",
    "Reserved",
    "Reserved",
    "Storage array controller device (e.g., RAID)",
    "Enclosure services device",
    "Simplified direct-access device (e.g., magnetic disk)",
    "Optical card reader/writer device",
    "Reserved",
    "Object-based Storage Device",
    "Automation/Drive Interface",
    "Obsolete",
    "Host managed zoned block device",
    "Reserved",
    "Reserved",
    "Another Direct access block device (e.g., magnetic disk)",
    "Reserved",
    "",  // 25 has no entry
    "Reserved",
    "Reserved",
    "Reserved",
    "Reserved",
    "Well known logical unit",
    "Unknown or no device type",
};

constexpr std::string_view kAssociations[] = {
    "The DESIGNATOR field is associated with the addressed logical unit.",
    "The DESIGNATOR field is associated with the target port that received the command.",
    "The DESIGNATOR field is associated with the SCSI target device that contains the addressed logical unit.",
    "Reserved",
};

constexpr std::string_view kServiceTypes[] = {
    "Unspecified",  "Storage Configuration Service", "Diagnostics", "Status", "Logging", "Code Download",
    "Copy Service", "Administrative Configuration Service",
};

constexpr std::string_view kProtocolIdentifiers[] = {
    "Fibre Channel Protocol for SCSI",
    "Obsolete",
    "Serial Storage Architecture SCSI-3 Protocol",
    "Serial Bus Protocol for IEEE 1394",
    "SCSI RDMA Protocol",
    "Internet SCSI (iSCSI)",
    "SAS Serial SCSI Protocol",
    "Automation/Drive Interface Transport Protocol",
    "AT Attachment Interface",
    "USB Attached SCSI",
    "SCSI over PCI Express",
    "PCI Express Protocols",
    "Reserved",
    "Reserved",
    "Reserved",
    "No specific protocol",
};

// The page's type field has four bits but the table ends at 10, so 11 to 15 come out empty, not as
// "Reserved".
constexpr std::string_view kDesignatorTypes[] = {
    "Vendor specific",
    "T10 vendor ID based",
    "EUI-64 based",
    "NAA",
    "Relative target port identifier",
    "Target port group",
    "Logical unit group",
    "MD5 logical unit identifier",
    "SCSI name string",
    "Protocol specific port identifier",
    "UUID identifier",
};
}  // namespace

std::string_view PeripheralDeviceTypeName(uint64_t t) { return Lookup(kPeripheralDeviceTypes, t); }
std::string_view AssociationName(uint64_t a) { return Lookup(kAssociations, a); }
std::string_view ServiceTypeName(uint64_t t) { return Lookup(kServiceTypes, t); }
std::string_view ProtocolIdentifierName(uint64_t p) { return Lookup(kProtocolIdentifiers, p); }
std::string_view DesignatorTypeName(uint64_t t) { return Lookup(kDesignatorTypes, t); }

}  // namespace veltrane::scsi::spc
