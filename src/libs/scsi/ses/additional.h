// Additional element status descriptors: how a drive slot is addressed.
// A SAS slot lists the phys of its drive with their SAS addresses; a PCI
// Express slot names its drive's vendor, serial number and model number and
// lists its ports. Held in the lists of Page0A (pages.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "libs/abd/item.h"
#include "platform/json/record.h"

namespace veltrane::scsi::ses {

using ItemRef = std::optional<abd::Item>;

// One SAS phy (28 bytes) or PCI Express port (8 bytes) of a slot's drive;
// a descriptor fills the fields of its protocol only.
struct PhyOrPortDescriptor {
  ItemRef Reserved0007;
  ItemRef DeviceType;
  ItemRef Reserved0030;
  ItemRef Reserved01;
  ItemRef Reserved0274;
  ItemRef SspInitiatorPort;
  ItemRef StpInitiatorPort;
  ItemRef SmpInitiatorPort;
  ItemRef Reserved02;
  ItemRef SataPortSelector;
  ItemRef Reserved0364;
  ItemRef SspTargetPort;
  ItemRef StpTargetPort;
  ItemRef SmpTargetPort;
  ItemRef SataDevice;
  ItemRef AttachedSASAddress;
  ItemRef SASAddress;  // the drive's phy: what drives are matched by
  ItemRef PhyIdentifier;
  ItemRef Reserved2127;
  ItemRef Reserved0073;
  ItemRef PsnValid;
  ItemRef BdfValid;
  ItemRef CidValid;
  ItemRef ControllerID;
  ItemRef Reserved03;
  ItemRef BusNumber;
  ItemRef DeviceNumber;
  ItemRef FunctionNumber;
  ItemRef PhysicalSlotNumber;
  ItemRef Reserved0775;

  static constexpr auto JSONFields() {
    using R = PhyOrPortDescriptor;
    using json::Optional;
    return json::Describe(
        JSON_INTERNAL(R, Reserved0007), JSON_FIELD(R, DeviceType, Optional), JSON_INTERNAL(R, Reserved0030),
        JSON_INTERNAL(R, Reserved01), JSON_INTERNAL(R, Reserved0274), JSON_FIELD(R, SspInitiatorPort, Optional),
        JSON_FIELD(R, StpInitiatorPort, Optional), JSON_FIELD(R, SmpInitiatorPort, Optional),
        JSON_INTERNAL(R, Reserved02), JSON_FIELD(R, SataPortSelector, Optional), JSON_INTERNAL(R, Reserved0364),
        JSON_FIELD(R, SspTargetPort, Optional), JSON_FIELD(R, StpTargetPort, Optional),
        JSON_FIELD(R, SmpTargetPort, Optional), JSON_FIELD(R, SataDevice, Optional),
        JSON_FIELD(R, AttachedSASAddress, Optional), JSON_FIELD(R, SASAddress, Optional),
        JSON_FIELD(R, PhyIdentifier, Optional), JSON_INTERNAL(R, Reserved2127), JSON_INTERNAL(R, Reserved0073),
        JSON_FIELD(R, PsnValid, Optional), JSON_FIELD(R, BdfValid, Optional), JSON_FIELD(R, CidValid, Optional),
        JSON_FIELD(R, ControllerID, Optional), JSON_INTERNAL(R, Reserved03), JSON_FIELD(R, BusNumber, Optional),
        JSON_FIELD(R, DeviceNumber, Optional), JSON_FIELD(R, FunctionNumber, Optional),
        JSON_FIELD(R, PhysicalSlotNumber, Optional), JSON_INTERNAL(R, Reserved0775));
  }
  JSON_RECORD(PhyOrPortDescriptor);
};

// The head of every additional element status descriptor.
struct AdditionalElementHeader {
  std::string Description;  // the element's name from page 0x07, as an ID
  ItemRef Invalid;
  ItemRef Reserved0065;
  ItemRef Eip;  // element index present: bytes 2 and 3 exist
  ItemRef ProtocolIdentifier;
  ItemRef AdditionalElementStatusDescriptorLength;
  ItemRef Reserved0272;
  ItemRef Eiioe;
  ItemRef ElementIndex;

};

// The header's members as the first fields of a descriptor record.
#define SES_ADDITIONAL_HEADER_FIELDS(R)                                                                      \
  JSON_FIELD(R, Description), JSON_FIELD(R, Invalid, ::veltrane::json::Optional),                           \
      JSON_INTERNAL(R, Reserved0065), JSON_FIELD(R, Eip, ::veltrane::json::Optional),                       \
      JSON_FIELD(R, ProtocolIdentifier, ::veltrane::json::Optional),                                        \
      JSON_FIELD(R, AdditionalElementStatusDescriptorLength, ::veltrane::json::Optional),                   \
      JSON_INTERNAL(R, Reserved0272), JSON_FIELD(R, Eiioe, ::veltrane::json::Optional),                     \
      JSON_FIELD(R, ElementIndex, ::veltrane::json::Optional)

// A device slot or array device slot.
struct AdditionalDeviceSlot : AdditionalElementHeader {
  ItemRef Reserved02;
  ItemRef DeviceSlotNumber;
  ItemRef NumberOfPhyDescriptors;
  ItemRef DescriptorType;
  ItemRef Reserved0151;
  ItemRef NotAllPhys;
  ItemRef NumberOfPorts;
  ItemRef PcieProtocolType;
  ItemRef Reserved0141;
  ItemRef NotAllPorts;
  ItemRef Reserved45;
  ItemRef PcieVendorID;
  ItemRef SerialNumber;  // PCI Express slots only
  ItemRef ModelNumber;
  // Absent (null) when the slot's protocol gives no descriptors.
  std::optional<std::vector<PhyOrPortDescriptor>> PhyOrPortDescriptors;

  // The SAS address of the first phy that has one, in lower-case hex
  // without separators; "" without one.
  std::string FirstSASAddress() const;
  // The same address as blank-separated byte text ("5f ff ..."); "" without.
  std::string FirstSASAddressBytes() const;

  static constexpr auto JSONFields() {
    using R = AdditionalDeviceSlot;
    using json::Optional;
    return json::Describe(
        SES_ADDITIONAL_HEADER_FIELDS(R), JSON_INTERNAL(R, Reserved02), JSON_FIELD(R, DeviceSlotNumber, Optional),
        JSON_FIELD(R, NumberOfPhyDescriptors, Optional), JSON_FIELD(R, DescriptorType, Optional),
        JSON_INTERNAL(R, Reserved0151), JSON_FIELD(R, NotAllPhys, Optional), JSON_FIELD(R, NumberOfPorts, Optional),
        JSON_FIELD(R, PcieProtocolType, Optional), JSON_INTERNAL(R, Reserved0141),
        JSON_FIELD(R, NotAllPorts, Optional), JSON_INTERNAL(R, Reserved45), JSON_FIELD(R, PcieVendorID, Optional),
        JSON_FIELD(R, SerialNumber, Optional), JSON_FIELD(R, ModelNumber, Optional),
        JSON_FIELD(R, PhyOrPortDescriptors));
  }
  JSON_RECORD(AdditionalDeviceSlot);
};

}  // namespace veltrane::scsi::ses
