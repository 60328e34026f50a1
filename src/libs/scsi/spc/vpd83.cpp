// Device identification page (VPD 0x83): designation descriptors, the SAS
// address of the answering target port and the ID of a SCSI device.
#include "libs/logx/log.h"
#include "libs/netx/httpx/uri.h"
#include "libs/scsi/spc/inquiry.h"
#include "libs/scsi/spc/internal.h"

namespace veltrane::scsi::spc {

namespace {
constexpr uint64_t kDesignatorVendorSpecific = 0;
constexpr uint64_t kDesignatorT10VendorID = 1;
constexpr uint64_t kDesignatorEUI64 = 2;
constexpr uint64_t kDesignatorNAA = 3;
constexpr uint64_t kAssociationTargetPort = 1;
constexpr uint64_t kAssociationTargetDevice = 2;
constexpr uint64_t kNAAIEEERegistered = 5;
constexpr uint64_t kNAALocallyAssigned = 3;

// The parts of a designator, by designator type; s is the descriptor's
// first byte and dl its designator length.
void LoadDesignatorParts(DesignationDescriptor& d, uint64_t s, uint64_t dl, std::string_view page) {
  // Parse has already loaded DesignatorType and Designator. Offsets below start at s + 4 because a
  // four-byte descriptor header precedes the designator.
  switch (ValueOf(d.DesignatorType)) {
    case kDesignatorVendorSpecific:
      d.VendorSpecific = d.Designator;
      break;
    case kDesignatorT10VendorID:
      Load(d.T10VendorIdentification, abd::Item(U16(s + 4), 8), page);
      // A designator shorter than the vendor identification has no
      // vendor-specific part.
      if (dl >= 8) Load(d.VendorSpecific, abd::Item(U16(s + 12), U16(dl - 8)), page);
      break;
    case kDesignatorEUI64:
      // Three layouts, told apart by length alone: 8 is a 3-byte company ID and a 5-byte
      // extension, 12 adds a 4-byte directory ID behind them, 16 puts an 8-byte identifier
      // extension in front. Another length loads no parts; the whole stays in Designator.
      if (dl == 8) {
        Load(d.IEEEECompanyID, abd::Item(U16(s + 4), 3), page);
        Load(d.VendorSpecificExtensionIdentifier, abd::Item(U16(s + 7), U16(dl - 3)), page);
      } else if (dl == 12) {
        Load(d.IEEEECompanyID, abd::Item(U16(s + 4), 3), page);
        Load(d.VendorSpecificExtensionIdentifier, abd::Item(U16(s + 7), 5), page);
        Load(d.DirectoryID, abd::Item(U16(s + 12), U16(dl - 8)), page);
      } else if (dl == 16) {
        Load(d.IdentifierExtention, abd::Item(U16(s + 4), 8), page);
        Load(d.IEEEECompanyID, abd::Item(U16(s + 12), 3), page);
        Load(d.VendorSpecificExtensionIdentifier, abd::Item(U16(s + 15), U16(dl - 11)), page);
      }
      break;
    case kDesignatorNAA:
      Load(d.Naa, abd::Item(U16(s + 4), 1, {0xF0}), page);
      // The mask covers all dl bytes, the NAA nibble included, so SASAddress can return the
      // complete identifier from this one item.
      Load(d.NaaSpecificData, abd::Item(U16(s + 4), U16(dl), abd::Mask::Ones(U16(dl))), page);
      if (d.Naa->Uint64() == kNAALocallyAssigned) d.LocallyAdminsteredValue = d.NaaSpecificData;
      break;
    default:
      break;
  }
}
}  // namespace

void StandardInquiry::GetVPD83(const logx::ExecSource& execSource, const std::string& deviceHandle) {
  logx::Debug.Printf("Calling GetVPD83 for %v", deviceHandle);
  // The record is made even when page 0x00 does not list 0x83, so a reader such as SASAddress must
  // check Parsed as well as the pointer.
  ReadListedPage(*this, execSource, MakePage(Pages().StandardInquiryVPD83, deviceHandle), 0x83);
}

void StandardInquiryVPD83::Parse(std::string page) {
  // Data takes the bytes first: LoadVPDHeader and the view below read from it, and page is spent
  // after the move.
  Data = std::move(page);
  const std::string_view data = Data;
  LoadVPDHeader(*this, PeripheralQualifier, PeripheralDeviceType);
  DesignationDescriptors.clear();
  Parsed = true;
  // Page length counts from byte 4, so end is the index of the last byte. With length 12 and one
  // 8-byte designator, end is 15, the descriptor fills 4 to 15 and the next s of 16 stops the
  // loop.
  const uint64_t end = PageLength->Uint64() + 3;
  // Each turn advances by at least four, so zero designator lengths cannot stall the loop; the
  // 0xFFFF bound stops it before U16 would pin further offsets to one place.
  for (uint64_t s = 4; s < end && s <= 0xFFFF;) {
    DesignationDescriptor& d = DesignationDescriptors.emplace_back();
    Load(d.ProtocolIdentifier, abd::Item(U16(s), 1, {0xF0}), data);
    Load(d.CodeSet, abd::Item(U16(s), 1, {0x0F}), data);
    Load(d.Piv, abd::Item(U16(s + 1), 1, {0x80}), data);
    Load(d.Reserved0166, abd::Item(U16(s + 1), 1, {0x40}), data);
    Load(d.Association, abd::Item(U16(s + 1), 1, {0x30}), data);
    d.Association->SetName(AssociationName(d.Association->Uint64()));
    Load(d.DesignatorType, abd::Item(U16(s + 1), 1, {0x0F}), data);
    d.DesignatorType->SetName(DesignatorTypeName(d.DesignatorType->Uint64()));
    Load(d.Reserved020700, abd::Item(U16(s + 2), 1), data);
    Load(d.DesignatorLength, abd::Item(U16(s + 3), 1), data);

    const uint64_t association = d.Association->Uint64();
    const bool named = d.Piv->Uint64() == 1 &&
                       (association == kAssociationTargetPort || association == kAssociationTargetDevice);
    // Without PIV, or for a logical unit, the protocol number carries no meaning: a 0 there is
    // named "Reserved" and not Fibre Channel.
    d.ProtocolIdentifier->SetName(named ? ProtocolIdentifierName(d.ProtocolIdentifier->Uint64()) : "Reserved");

    const uint64_t dl = d.DesignatorLength->Uint64();
    Load(d.Designator, abd::Item(U16(s + 4), U16(dl)), data);
    LoadDesignatorParts(d, s, dl, data);
    s += dl + 4;
  }
}

std::pair<std::string, std::string> StandardInquiry::SASAddress() const {
  if (!VPDPages || !VPDPages->StandardInquiryVPD83 || !VPDPages->StandardInquiryVPD83->Parsed) {
    logx::Debug.Print("SASAddress called on StandardInquiry with nil StandardInquiryVPD83.DesignationDescriptors.");
    return {};
  }
  for (const auto& d : VPDPages->StandardInquiryVPD83->DesignationDescriptors) {
    // ValueOf gives 0 for an absent item, which matches none of these constants; the first
    // matching descriptor wins.
    if (ValueOf(d.Association) == kAssociationTargetPort && ValueOf(d.DesignatorType) == kDesignatorNAA &&
        ValueOf(d.Naa) == kNAAIEEERegistered && d.NaaSpecificData)
      return {d.NaaSpecificData->Hex(), d.NaaSpecificData->StringBytes()};
  }
  return {};
}

std::string StandardInquiry::SASOrSnAsID() const {
  // The ID depends on whether GetVPD83 ran: before it, or without a matching port designator, the
  // serial number is used.
  if (auto sas = SASAddress().first; !sas.empty()) return sas;
  return netx::httpx::MakeID(ProductSerialNumber());
}

JSON_RECORD_DEFINE(DesignationDescriptor)
JSON_RECORD_DEFINE(StandardInquiryVPD83)

std::string StandardInquiryVPD83::String() const { return TextOf(*this); }

void StandardInquiryVPD83::DebugPrint() const {
  // The check spares building the JSON text when debug logging is off.
  if (logx::Debug.Enabled())
    logx::Debug.Printf("GetVPD83 for deviceHandle:%v, data:\n%v", DeviceHandle, String());
}

}  // namespace veltrane::scsi::spc
