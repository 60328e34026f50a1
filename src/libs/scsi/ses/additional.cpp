// The descriptors of the additional element status page.
#include "libs/scsi/ses/additional.h"

#include "libs/scsi/ses/internal.h"
#include "libs/scsi/spc/tables.h"

namespace veltrane::scsi::ses {

using namespace internal;

namespace {

constexpr uint64_t kSAS = 6;
constexpr uint64_t kPCIe = 11;
constexpr uint64_t kFibreChannel = 0;

constexpr uint16_t kSASPhyBytes = 28;
constexpr uint16_t kPCIePortBytes = 8;
constexpr uint16_t kExpanderPhyBytes = 2;
constexpr uint16_t kPhyBytes = 12;

// The descriptor's stated length alone places the next one.
void EndAt(uint16_t& recordIndex, uint16_t start, const AdditionalElementHeader& h) {
  const auto end = static_cast<uint16_t>(start + ValueOf(h.AdditionalElementStatusDescriptorLength) + 2);
  if (recordIndex != end) recordIndex = end;
}

void LoadSASPhy(SASPhyFields& f, uint64_t q, std::string_view d) {
  Load(f.Reserved0007, q, 1, d, {0x80});
  Load(f.DeviceType, q, 1, d, {0x70});
  Load(f.Reserved0030, q, 1, d, {0x0F});
  Load(f.Reserved01, q + 1, 1, d);
  Load(f.Reserved0274, q + 2, 1, d, {0xF0});
  Load(f.SspInitiatorPort, q + 2, 1, d, {0x08});
  Load(f.StpInitiatorPort, q + 2, 1, d, {0x04});
  Load(f.SmpInitiatorPort, q + 2, 1, d, {0x02});
  Load(f.Reserved02, q + 2, 1, d, {0x01});
  Load(f.SataPortSelector, q + 3, 1, d, {0x80});
  Load(f.Reserved0364, q + 3, 1, d, {0x70});
  Load(f.SspTargetPort, q + 3, 1, d, {0x08});
  Load(f.StpTargetPort, q + 3, 1, d, {0x04});
  Load(f.SmpTargetPort, q + 3, 1, d, {0x02});
  Load(f.SataDevice, q + 3, 1, d, {0x01});
  Load(f.AttachedSASAddress, q + 4, 8, d);
  Load(f.SASAddress, q + 12, 8, d);
  Load(f.PhyIdentifier, q + 20, 1, d);
  Load(f.Reserved2127, q + 21, 7, d);
}

void LoadPCIePort(PCIePortFields& f, uint64_t q, std::string_view d) {
  Load(f.Reserved0073, q, 1, d, {0xF8});
  Load(f.PsnValid, q, 1, d, {0x04});
  Load(f.BdfValid, q, 1, d, {0x02});
  Load(f.CidValid, q, 1, d, {0x01});
  Load(f.ControllerID, q + 1, 2, d);
  Load(f.Reserved03, q + 3, 1, d);
  Load(f.BusNumber, q + 4, 1, d);
  Load(f.DeviceNumber, q + 5, 1, d, {0xF8});
  Load(f.FunctionNumber, q + 5, 1, d, {0x07});
  // The top three bits of the second byte are reserved.
  Load(f.PhysicalSlotNumber, q + 6, 2, d, {0xFF, 0x1F});
  Load(f.Reserved0775, q + 7, 1, d, {0xE0});
}

}  // namespace

void AdditionalElementHeader::init(uint16_t& recordIndex, std::string_view d) {
  const uint64_t s = recordIndex;
  Load(Invalid, s, 1, d, {0x80});
  Load(Reserved0065, s, 1, d, {0x60});
  Load(Eip, s, 1, d, {0x10});
  Load(ProtocolIdentifier, s, 1, d, {0x0F});
  ProtocolIdentifier->SetName(spc::ProtocolIdentifierName(ProtocolIdentifier->Uint64()));
  Load(AdditionalElementStatusDescriptorLength, s + 1, 1, d);
  recordIndex = static_cast<uint16_t>(s + 2);
}

void AdditionalElementHeader::initIndex(uint16_t& recordIndex, std::string_view d) {
  if (!HasEip()) return;
  const uint64_t s = recordIndex;
  Load(Reserved0272, s, 1, d, {0xFC});
  Load(Eiioe, s, 1, d, {0x03});
  Load(ElementIndex, s + 1, 1, d);
  recordIndex = static_cast<uint16_t>(s + 2);
}

void AdditionalDeviceSlot::init(uint16_t& recordIndex, std::string_view d) {
  const uint16_t start = recordIndex;
  AdditionalElementHeader::init(recordIndex, d);
  initIndex(recordIndex, d);
  const uint64_t p = recordIndex;
  switch (Protocol()) {
    case kSAS: {
      Load(NumberOfPhyDescriptors, p, 1, d);
      Load(DescriptorType, p + 1, 1, d, {0xC0});
      Load(Reserved0151, p + 1, 1, d, {0x3E});
      Load(NotAllPhys, p + 1, 1, d, {0x01});
      uint64_t q = p + 2;
      if (HasEip()) {
        Load(Reserved02, p + 2, 1, d);
        Load(DeviceSlotNumber, p + 3, 1, d);
        q = p + 4;
      }
      auto& list = PhyOrPortDescriptors.emplace(NumberOfPhyDescriptors->Uint64());
      for (auto& e : list) {
        e.SAS = std::make_unique<SASPhyFields>();
        LoadSASPhy(*e.SAS, q, d);
        q += kSASPhyBytes;
      }
      recordIndex = U16(q);
      break;
    }
    case kPCIe: {
      Load(NumberOfPorts, p, 1, d);
      Load(PcieProtocolType, p + 1, 1, d, {0xE0});
      Load(Reserved0141, p + 1, 1, d, {0x1E});
      Load(NotAllPorts, p + 1, 1, d, {0x01});
      Load(Reserved02, p + 2, 1, d);
      Load(DeviceSlotNumber, p + 3, 1, d);
      Load(Reserved45, p + 4, 2, d);
      Load(PcieVendorID, p + 6, 2, d);
      Load(SerialNumber, p + 8, 20, d);
      Load(ModelNumber, p + 28, 40, d);
      uint64_t q = p + 68;
      auto& list = PhyOrPortDescriptors.emplace(NumberOfPorts->Uint64());
      for (auto& e : list) {
        e.PCIe = std::make_unique<PCIePortFields>();
        LoadPCIePort(*e.PCIe, q, d);
        q += kPCIePortBytes;
      }
      recordIndex = U16(q);
      break;
    }
    case kFibreChannel:
      logx::Warning.Printf("Mirthane currently does not support %s with fibre channel", "*ses.AdditionalDeviceSlot");
      break;
    default:
      logx::Warning.Printf("Invalid protocol identifier in Page0A.%s,  protocol identifier:%v",
                           "*ses.AdditionalDeviceSlot", Protocol());
  }
  EndAt(recordIndex, start, *this);
}

namespace {

// The protocols other than SAS that expanders, ports and controller
// electronics report: logged, nothing more is read.
void OtherProtocol(uint64_t protocol, std::string_view type) {
  if (protocol == kPCIe) {
    logx::Warning.Printf("SES does not support %s with PCI", type);
  } else if (protocol == kFibreChannel) {
    logx::Warning.Printf("SES does not support %s with fibre channel", type);
  } else {
    logx::Warning.Printf("Invalid protocol identifier in Page0A.%s,  protocol identifier:%v", type, protocol);
  }
}

}  // namespace

void AdditionalExpander::init(uint16_t& recordIndex, std::string_view d) {
  const uint16_t start = recordIndex;
  AdditionalElementHeader::init(recordIndex, d);
  initIndex(recordIndex, d);
  const uint64_t p = recordIndex;
  if (Protocol() == kSAS) {
    Load(NumberOfExpanderPhyDescriptors, p, 1, d);
    Load(DescriptorType, p + 1, 1, d, {0xC0});
    Load(Reserved0150, p + 1, 1, d, {0x3F});
    Load(Reserved23, p + 2, 2, d);
    Load(SASAddress, p + 4, 8, d);
    uint64_t q = p + 12;
    ExpanderPhys.resize(NumberOfExpanderPhyDescriptors->Uint64());
    for (auto& phy : ExpanderPhys) {
      Load(phy.ConnectorElementIndex, q, 1, d);
      Load(phy.OtherElementIndex, q + 1, 1, d);
      q += kExpanderPhyBytes;
    }
    recordIndex = U16(q);
  } else {
    OtherProtocol(Protocol(), "*ses.AdditionalExpander");
  }
  EndAt(recordIndex, start, *this);
}

void AdditionalSiStOrEsce::init(uint16_t& recordIndex, std::string_view d) {
  const uint16_t start = recordIndex;
  AdditionalElementHeader::init(recordIndex, d);
  initIndex(recordIndex, d);
  const uint64_t p = recordIndex;
  if (Protocol() == kSAS) {
    Load(NumberOfPhyDescriptors, p, 1, d);
    Load(DescriptorType, p + 1, 1, d, {0xC0});
    Load(Reserved0150, p + 1, 1, d, {0x3F});
    Load(Reserved23, p + 2, 2, d);
    uint64_t q = p + 4;
    PhyDescriptors.resize(NumberOfPhyDescriptors->Uint64());
    for (auto& phy : PhyDescriptors) {
      Load(phy.PhyIdentifier, q, 1, d);
      Load(phy.Reserved1, q + 1, 1, d);
      Load(phy.ConnectorElementIndex, q + 2, 1, d);
      Load(phy.OtherElementIndex, q + 3, 1, d);
      Load(phy.SASAddress, q + 4, 8, d);
      q += kPhyBytes;
    }
    recordIndex = U16(q);
  } else {
    OtherProtocol(Protocol(), "*ses.AdditionalSiStOrEsce");
  }
  EndAt(recordIndex, start, *this);
}

}  // namespace veltrane::scsi::ses
