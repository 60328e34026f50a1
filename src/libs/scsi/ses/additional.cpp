// The descriptor head of the additional element status page, and the
// descriptors of expanders, SCSI ports and controller electronics.
#include "libs/scsi/ses/additional.h"

#include "libs/scsi/ses/internal.h"
#include "libs/scsi/spc/tables.h"

namespace veltrane::scsi::ses {

using namespace internal;

namespace {

// Values of the 4-bit protocol identifier in byte 0 of a descriptor; the two init methods below
// read protocol fields for kSAS alone.
constexpr uint64_t kSAS = 6;
constexpr uint64_t kPCIe = 11;
constexpr uint64_t kFibreChannel = 0;

// Distance in bytes from one list entry to the next. A phy entry is four single bytes followed by
// an 8-byte SAS address, hence 12.
constexpr uint16_t kExpanderPhyBytes = 2;
constexpr uint16_t kPhyBytes = 12;

// The descriptor's stated length alone places the next one.
void EndAt(uint16_t& recordIndex, uint16_t start, const AdditionalElementHeader& h) {
  // The length byte counts what follows it, so the two bytes up to and including it are added: a
  // descriptor at 100 with length 34 ends at 136. A phy count that disagrees with the length thus
  // cannot shift the descriptors after it.
  const auto end = static_cast<uint16_t>(start + ValueOf(h.AdditionalElementStatusDescriptorLength) + 2);
  if (recordIndex != end) recordIndex = end;
}

}  // namespace

// Leaves recordIndex on byte 2, where either the element index bytes or the protocol's own fields
// begin; initIndex must run next to tell which.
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
  // Without these two bytes the index stays put, so the protocol fields start at byte 2 of the
  // descriptor instead of byte 4.
  if (!HasEip()) return;
  const uint64_t s = recordIndex;
  Load(Reserved0272, s, 1, d, {0xFC});
  Load(Eiioe, s, 1, d, {0x03});
  Load(ElementIndex, s + 1, 1, d);
  recordIndex = static_cast<uint16_t>(s + 2);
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
  // Kept because recordIndex moves on below, while EndAt measures from the descriptor's first
  // byte.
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
    // The count is a one-byte field, so the list has at most 255 entries. For a descriptor at 100
    // with index bytes, p is 104 and the list starts at 116; three entries end at 122.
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
    // The SAS address sits in each phy entry here, not in the head as for expanders, so the list
    // begins 4 bytes after p instead of 12.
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
  // Runs for the other protocols too: their fields are not read, yet the index still has to reach
  // the next descriptor.
  EndAt(recordIndex, start, *this);
}

}  // namespace veltrane::scsi::ses
