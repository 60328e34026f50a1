// Descriptor records of the additional element status page: how each drive
// slot, SAS expander, SCSI port and controller electronics element is
// attached. Each record's init reads one descriptor at the cursor and leaves
// the cursor on the first byte after it, as its length byte states.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/abd/item.h"
#include "libs/scsi/ses/elements.h"
#include "platform/json/record.h"

namespace veltrane::scsi::ses {

// The head of every descriptor: the element's name and the protocol.
struct AdditionalElementHeader {
  std::string Description;  // the element's name from the descriptor page, as an ID
  ItemRef Invalid;
  ItemRef Reserved0065;
  ItemRef Eip;  // element index present: the protocol data starts at byte 4, else 2
  ItemRef ProtocolIdentifier;
  ItemRef AdditionalElementStatusDescriptorLength;
  ItemRef Reserved0272;
  ItemRef Eiioe;
  ItemRef ElementIndex;

  // Reads bytes 0 and 1 (the cursor moves by 2).
  void init(uint16_t& recordIndex, std::string_view data);
  // With the element index present, reads bytes 2 and 3 (the cursor moves
  // by 2 more).
  void initIndex(uint16_t& recordIndex, std::string_view data);
  bool HasEip() const { return Eip && Eip->Uint64() != 0; }
  uint64_t Protocol() const { return ProtocolIdentifier ? ProtocolIdentifier->Uint64() : 0; }
};

#define SES_ADDITIONAL_HEADER_FIELDS(R)                                                              \
  JSON_FIELD(R, Description), JSON_FIELD(R, Invalid, ::veltrane::json::Optional),                   \
      JSON_INTERNAL(R, Reserved0065), JSON_FIELD(R, Eip, ::veltrane::json::Optional),               \
      JSON_FIELD(R, ProtocolIdentifier, ::veltrane::json::Optional),                                \
      JSON_FIELD(R, AdditionalElementStatusDescriptorLength, ::veltrane::json::Optional),           \
      JSON_INTERNAL(R, Reserved0272), JSON_FIELD(R, Eiioe, ::veltrane::json::Optional),             \
      JSON_FIELD(R, ElementIndex, ::veltrane::json::Optional)

// The fields of a SAS phy of a drive slot (28 bytes).
struct SASPhyFields {
  abd::Item Reserved0007, DeviceType, Reserved0030, Reserved01, Reserved0274, SspInitiatorPort, StpInitiatorPort,
      SmpInitiatorPort, Reserved02, SataPortSelector, Reserved0364, SspTargetPort, StpTargetPort, SmpTargetPort,
      SataDevice, AttachedSASAddress, SASAddress, PhyIdentifier, Reserved2127;

  static constexpr auto JSONFields() {
    using R = SASPhyFields;
    return json::Describe(JSON_INTERNAL(R, Reserved0007), JSON_FIELD(R, DeviceType), JSON_INTERNAL(R, Reserved0030),
                          JSON_INTERNAL(R, Reserved01), JSON_INTERNAL(R, Reserved0274),
                          JSON_FIELD(R, SspInitiatorPort), JSON_FIELD(R, StpInitiatorPort),
                          JSON_FIELD(R, SmpInitiatorPort), JSON_INTERNAL(R, Reserved02),
                          JSON_FIELD(R, SataPortSelector), JSON_INTERNAL(R, Reserved0364),
                          JSON_FIELD(R, SspTargetPort), JSON_FIELD(R, StpTargetPort), JSON_FIELD(R, SmpTargetPort),
                          JSON_FIELD(R, SataDevice), JSON_FIELD(R, AttachedSASAddress), JSON_FIELD(R, SASAddress),
                          JSON_FIELD(R, PhyIdentifier), JSON_INTERNAL(R, Reserved2127));
  }
  JSON_RECORD(SASPhyFields);
};

// The fields of a PCI Express port of a drive slot (8 bytes).
struct PCIePortFields {
  abd::Item Reserved0073, PsnValid, BdfValid, CidValid, ControllerID, Reserved03, BusNumber, DeviceNumber,
      FunctionNumber, PhysicalSlotNumber, Reserved0775;

  static constexpr auto JSONFields() {
    using R = PCIePortFields;
    return json::Describe(JSON_INTERNAL(R, Reserved0073), JSON_FIELD(R, PsnValid), JSON_FIELD(R, BdfValid),
                          JSON_FIELD(R, CidValid), JSON_FIELD(R, ControllerID), JSON_INTERNAL(R, Reserved03),
                          JSON_FIELD(R, BusNumber), JSON_FIELD(R, DeviceNumber), JSON_FIELD(R, FunctionNumber),
                          JSON_FIELD(R, PhysicalSlotNumber), JSON_INTERNAL(R, Reserved0775));
  }
  JSON_RECORD(PCIePortFields);
};

// One phy (SAS) or port (PCI Express) of a drive slot: the fields of its
// protocol, the others absent. Only the kind in use takes memory.
struct PhyOrPortDescriptor {
  std::unique_ptr<SASPhyFields> SAS;
  std::unique_ptr<PCIePortFields> PCIe;

  static constexpr auto JSONFields() {
    using R = PhyOrPortDescriptor;
    return json::Describe(JSON_EMBED(R, SAS), JSON_EMBED(R, PCIe));
  }
  JSON_RECORD(PhyOrPortDescriptor);
};

// A drive slot or array device slot.
struct AdditionalDeviceSlot : AdditionalElementHeader {
  ItemRef Reserved02, DeviceSlotNumber, NumberOfPhyDescriptors, DescriptorType, Reserved0151, NotAllPhys,
      NumberOfPorts, PcieProtocolType, Reserved0141, NotAllPorts, Reserved45, PcieVendorID, SerialNumber,
      ModelNumber;
  // [] for a count of 0; null when the protocol gave no descriptors.
  std::optional<std::vector<PhyOrPortDescriptor>> PhyOrPortDescriptors;

  void init(uint16_t& recordIndex, std::string_view data);
  static constexpr auto JSONFields() {
    using R = AdditionalDeviceSlot;
    using json::Optional;
    return json::Describe(SES_ADDITIONAL_HEADER_FIELDS(R), JSON_INTERNAL(R, Reserved02),
                          JSON_FIELD(R, DeviceSlotNumber, Optional), JSON_FIELD(R, NumberOfPhyDescriptors, Optional),
                          JSON_FIELD(R, DescriptorType, Optional), JSON_INTERNAL(R, Reserved0151),
                          JSON_FIELD(R, NotAllPhys, Optional), JSON_FIELD(R, NumberOfPorts, Optional),
                          JSON_FIELD(R, PcieProtocolType, Optional), JSON_INTERNAL(R, Reserved0141),
                          JSON_FIELD(R, NotAllPorts, Optional), JSON_INTERNAL(R, Reserved45),
                          JSON_FIELD(R, PcieVendorID, Optional), JSON_FIELD(R, SerialNumber, Optional),
                          JSON_FIELD(R, ModelNumber, Optional), JSON_FIELD(R, PhyOrPortDescriptors));
  }
  JSON_RECORD(AdditionalDeviceSlot);
};

// One phy of an expander: where it is wired to.
struct ExpanderPhy {
  abd::Item ConnectorElementIndex, OtherElementIndex;
  static constexpr auto JSONFields() {
    return json::Describe(JSON_FIELD(ExpanderPhy, ConnectorElementIndex), JSON_FIELD(ExpanderPhy, OtherElementIndex));
  }
  JSON_RECORD(ExpanderPhy);
};

struct AdditionalExpander : AdditionalElementHeader {
  ItemRef NumberOfExpanderPhyDescriptors, DescriptorType, Reserved0150, Reserved23, SASAddress;
  std::vector<ExpanderPhy> ExpanderPhys;

  void init(uint16_t& recordIndex, std::string_view data);
  static constexpr auto JSONFields() {
    using R = AdditionalExpander;
    using json::Optional;
    return json::Describe(SES_ADDITIONAL_HEADER_FIELDS(R), JSON_FIELD(R, NumberOfExpanderPhyDescriptors, Optional),
                          JSON_FIELD(R, DescriptorType, Optional), JSON_INTERNAL(R, Reserved0150),
                          JSON_INTERNAL(R, Reserved23), JSON_FIELD(R, SASAddress, Optional),
                          JSON_FIELD(R, ExpanderPhys, Optional));
  }
  JSON_RECORD(AdditionalExpander);
};

// One phy of a SCSI port or controller electronics element.
struct PhyDescriptor {
  abd::Item PhyIdentifier, Reserved1, ConnectorElementIndex, OtherElementIndex, SASAddress;
  static constexpr auto JSONFields() {
    using R = PhyDescriptor;
    return json::Describe(JSON_FIELD(R, PhyIdentifier), JSON_INTERNAL(R, Reserved1),
                          JSON_FIELD(R, ConnectorElementIndex), JSON_FIELD(R, OtherElementIndex),
                          JSON_FIELD(R, SASAddress));
  }
  JSON_RECORD(PhyDescriptor);
};

// A SCSI initiator port, SCSI target port or controller electronics element.
struct AdditionalSiStOrEsce : AdditionalElementHeader {
  ItemRef NumberOfPhyDescriptors, DescriptorType, Reserved0150, Reserved23;
  std::vector<PhyDescriptor> PhyDescriptors;

  void init(uint16_t& recordIndex, std::string_view data);
  static constexpr auto JSONFields() {
    using R = AdditionalSiStOrEsce;
    using json::Optional;
    return json::Describe(SES_ADDITIONAL_HEADER_FIELDS(R), JSON_FIELD(R, NumberOfPhyDescriptors, Optional),
                          JSON_FIELD(R, DescriptorType, Optional), JSON_INTERNAL(R, Reserved0150),
                          JSON_INTERNAL(R, Reserved23), JSON_FIELD(R, PhyDescriptors, Optional));
  }
  JSON_RECORD(AdditionalSiStOrEsce);
};

}  // namespace veltrane::scsi::ses
