// Names the SCSI Primary Commands standard gives to the numbers of INQUIRY
// and vital product data fields. All tables are constant; a number without
// an entry has an empty name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace veltrane::scsi::spc {

// Peripheral device types that the device list tells apart.
enum PeripheralDeviceTypeN : uint8_t {
  PeripheralDeviceTypeDirectAccessBlockDevice = 0,
  PeripheralDeviceTypeSequentialAccessBlockDevice = 1,
  PeripheralDeviceTypeProcessorDevice = 3,
  PeripheralDeviceTypeCdDvdDevice = 5,
  PeripheralDeviceTypeStorageArrayController = 12,
  PeripheralDeviceTypeEnclosureServicesDevice = 13,
  PeripheralDeviceTypeSimplifiedDirectAccessDevice = 14,
  PeripheralDeviceTypeObjectStorageDevice = 17,
  PeripheralDeviceTypeHostManagedZonedBlockDevice = 20,
  PeripheralDeviceTypeDirectAccessBlockDeviceAnother = 23,
};

enum ProtocolIdentifierN : uint8_t {
  ProtocolIdentifierFc = 0,
  ProtocolIdentifierObsolete = 1,
  ProtocolIdentifierSsas3p = 2,
  ProtocolIdentifierSbp3 = 3,
  ProtocolIdentifierSrp = 4,
  ProtocolIdentifierIscsi = 5,
  ProtocolIdentifierSpl4 = 6,
  ProtocolIdentifierAdt2 = 7,
  ProtocolIdentifierAcs2 = 8,
  ProtocolIdentifierUas = 9,
  ProtocolIdentifierSop = 10,
  ProtocolIdentifierPcie = 11,
  ProtocolIdentifierReserved12 = 12,
  ProtocolIdentifierReserved13 = 13,
  ProtocolIdentifierReserved14 = 14,
  ProtocolIdentifierNoSpecificProtocol = 15,
};

// Peripheral device type (0 to 31); 25 has no name.
std::string_view PeripheralDeviceTypeName(uint64_t type);
// Version descriptor value of the standard INQUIRY data.
std::string_view VersionDescriptorName(uint16_t value);
std::size_t VersionDescriptorCount();
// Association of a designation or network services descriptor (0 to 3).
std::string_view AssociationName(uint64_t association);
// Service type of a network services descriptor (0 to 7 named).
std::string_view ServiceTypeName(uint64_t type);
// Protocol identifier (0 to 15).
std::string_view ProtocolIdentifierName(uint64_t protocol);
// Designator type of a designation descriptor (0 to 10 named).
std::string_view DesignatorTypeName(uint64_t type);

}  // namespace veltrane::scsi::spc
