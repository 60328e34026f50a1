// What a SCSI device says about itself: the standard INQUIRY data and the
// vital product data pages 0x00, 0x80, 0x83 and 0x85, read with sg_inq
// through the shared command runner and laid out as byte-field descriptors.
//
//   auto inq = spc::NewStandardInquiry(runner, "/dev/sg3");
//   inq->GetVPDPages(runner, "/dev/sg3", {0x80, 0x83});
//   std::string id = inq->SASOrSnAsID();
//
// A field that the page does not reach is absent (std::nullopt) and left out
// of the JSON form; reserved and obsolete fields are never written to JSON
// (each record's field list marks them internal).
// Records have no lock: they belong to the task that reads the device.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/abd/item.h"
#include "libs/logx/exec.h"
#include "libs/scsi/spc/tables.h"
#include "platform/json/record.h"

namespace veltrane::scsi::spc {

using ItemRef = std::optional<abd::Item>;

// The first part of the INQUIRY record and of every VPD page record.
struct StandardInquiryPageHeader {
  std::string DeviceHandle;  // e.g. /dev/sg3
  std::string Data;          // the raw page exactly as parsed
  ItemRef PageCode;          // VPD pages only
  ItemRef PageLength;        // VPD pages only

  // Runs sg_inq for one VPD page of DeviceHandle; every byte of the page is
  // kept.
  logx::CmdResult getStandardInquiryVPDData(const logx::ExecSource& execSource, uint8_t page) const;
};

// The header's members as fields of a record that derives from it.
#define SPC_PAGE_HEADER_FIELDS(R)                                                       \
  JSON_INTERNAL(R, DeviceHandle), JSON_INTERNAL(R, Data),                                       \
      JSON_FIELD(R, PageCode, ::veltrane::json::Optional), JSON_FIELD(R, PageLength, ::veltrane::json::Optional)

// Page 0x00, supported VPD pages.
struct StandardInquiryVPD00 : StandardInquiryPageHeader {
  ItemRef PeripheralQualifier;
  ItemRef PeripheralDeviceType;
  ItemRef SupportedVPDPageList;

  // Lays out the raw page (the output of sg_inq).
  void Parse(std::string page);
  std::string String() const;
  void DebugPrint() const;
  static constexpr auto JSONFields() {
    using R = StandardInquiryVPD00;
    using json::Optional;
    return json::Describe(SPC_PAGE_HEADER_FIELDS(R), JSON_FIELD(R, PeripheralQualifier, Optional),
                          JSON_FIELD(R, PeripheralDeviceType, Optional),
                          JSON_FIELD(R, SupportedVPDPageList, Optional));
  }
  JSON_RECORD(StandardInquiryVPD00);
};

// Page 0x80, unit serial number.
struct StandardInquiryVPD80 : StandardInquiryPageHeader {
  ItemRef PeripheralQualifier;
  ItemRef PeripheralDeviceType;
  ItemRef ProductSerialNumber;

  // Lays out the raw page (the output of sg_inq).
  void Parse(std::string page);
  std::string String() const;
  void DebugPrint() const;
  static constexpr auto JSONFields() {
    using R = StandardInquiryVPD80;
    using json::Optional;
    return json::Describe(SPC_PAGE_HEADER_FIELDS(R), JSON_FIELD(R, PeripheralQualifier, Optional),
                          JSON_FIELD(R, PeripheralDeviceType, Optional),
                          JSON_FIELD(R, ProductSerialNumber, Optional));
  }
  JSON_RECORD(StandardInquiryVPD80);
};

// One designation descriptor of page 0x83. Members that the standard gives
// two names for hold the same bytes under both.
struct DesignationDescriptor {
  ItemRef ProtocolIdentifier;
  ItemRef CodeSet;
  ItemRef Piv;
  ItemRef Reserved0166;
  ItemRef Association;
  ItemRef DesignatorType;
  ItemRef Reserved020700;
  ItemRef DesignatorLength;
  ItemRef Designator;
  ItemRef VendorSpecific;
  ItemRef T10VendorIdentification;
  ItemRef VendorSpecificIdentifier;  // never built
  ItemRef IEEEECompanyID;
  ItemRef VendorSpecificExtensionIdentifier;
  ItemRef DirectoryID;
  ItemRef IdentifierExtention;
  ItemRef Naa;
  ItemRef NaaSpecificData;
  ItemRef LocallyAdminsteredValue;
  ItemRef Reserved;                      // never built
  ItemRef RelativeTargetPortIdentifier;  // never built

  static constexpr auto JSONFields() {
    using R = DesignationDescriptor;
    using json::Optional;
    return json::Describe(JSON_FIELD(R, ProtocolIdentifier, Optional),
                          JSON_FIELD(R, CodeSet, Optional),
                          JSON_FIELD(R, Piv, Optional),
                          JSON_INTERNAL(R, Reserved0166),
                          JSON_FIELD(R, Association, Optional),
                          JSON_FIELD(R, DesignatorType, Optional),
                          JSON_INTERNAL(R, Reserved020700),
                          JSON_FIELD(R, DesignatorLength, Optional),
                          JSON_FIELD(R, Designator, Optional),
                          JSON_FIELD(R, VendorSpecific, Optional),
                          JSON_FIELD(R, T10VendorIdentification, Optional),
                          JSON_FIELD(R, VendorSpecificIdentifier, Optional),
                          JSON_FIELD(R, IEEEECompanyID, Optional),
                          JSON_FIELD(R, VendorSpecificExtensionIdentifier, Optional),
                          JSON_FIELD(R, DirectoryID, Optional),
                          JSON_FIELD(R, IdentifierExtention, Optional),
                          JSON_FIELD(R, Naa, Optional),
                          JSON_FIELD(R, NaaSpecificData, Optional),
                          JSON_FIELD(R, LocallyAdminsteredValue, Optional),
                          JSON_FIELD(R, Reserved, Optional),
                          JSON_FIELD(R, RelativeTargetPortIdentifier, Optional));
  }
  JSON_RECORD(DesignationDescriptor);
};

// Page 0x83, device identification.
struct StandardInquiryVPD83 : StandardInquiryPageHeader {
  ItemRef PeripheralQualifier;
  ItemRef PeripheralDeviceType;
  std::vector<DesignationDescriptor> DesignationDescriptors;
  // Whether the page was ever parsed (an empty descriptor list can be a
  // parsed page of length 0).
  bool Parsed = false;

  // Lays out the raw page (the output of sg_inq).
  void Parse(std::string page);
  std::string String() const;
  void DebugPrint() const;
  static constexpr auto JSONFields() {
    using R = StandardInquiryVPD83;
    using json::Optional;
    return json::Describe(SPC_PAGE_HEADER_FIELDS(R), JSON_FIELD(R, PeripheralQualifier, Optional),
                          JSON_FIELD(R, PeripheralDeviceType, Optional),
                          JSON_FIELD(R, DesignationDescriptors, Optional), JSON_INTERNAL(R, Parsed));
  }
  JSON_RECORD(StandardInquiryVPD83);
};

// One network services descriptor of page 0x85.
struct NetworkServicesDescriptor {
  ItemRef Reserved0077;
  ItemRef Association;
  ItemRef ServiceType;
  ItemRef Reserved0170;
  ItemRef NetworkAddressLength;
  ItemRef NetworkAddress;

  static constexpr auto JSONFields() {
    using R = NetworkServicesDescriptor;
    using json::Optional;
    return json::Describe(JSON_INTERNAL(R, Reserved0077),
                          JSON_FIELD(R, Association, Optional),
                          JSON_FIELD(R, ServiceType, Optional),
                          JSON_INTERNAL(R, Reserved0170),
                          JSON_FIELD(R, NetworkAddressLength, Optional),
                          JSON_FIELD(R, NetworkAddress, Optional));
  }
  JSON_RECORD(NetworkServicesDescriptor);
};

// Page 0x85, management network addresses.
struct StandardInquiryVPD85 : StandardInquiryPageHeader {
  ItemRef PeripheralQualifier;
  ItemRef PeripheralDeviceType;
  std::vector<NetworkServicesDescriptor> NetworkServicesDescriptors;

  // Lays out the raw page (the output of sg_inq).
  void Parse(std::string page);
  std::string String() const;
  void DebugPrint() const;
  static constexpr auto JSONFields() {
    using R = StandardInquiryVPD85;
    using json::Optional;
    return json::Describe(SPC_PAGE_HEADER_FIELDS(R), JSON_FIELD(R, PeripheralQualifier, Optional),
                          JSON_FIELD(R, PeripheralDeviceType, Optional),
                          JSON_FIELD(R, NetworkServicesDescriptors, Optional));
  }
  JSON_RECORD(StandardInquiryVPD85);
};

// The VPD pages of one device; each page record is absent until made.
struct VPDPages {
  std::unique_ptr<spc::StandardInquiryVPD00> StandardInquiryVPD00;
  std::unique_ptr<spc::StandardInquiryVPD80> StandardInquiryVPD80;
  std::unique_ptr<spc::StandardInquiryVPD83> StandardInquiryVPD83;
  std::unique_ptr<spc::StandardInquiryVPD85> StandardInquiryVPD85;

  static constexpr auto JSONFields() {
    using R = VPDPages;
    using json::Optional;
    return json::Describe(JSON_FIELD(R, StandardInquiryVPD00, Optional), JSON_FIELD(R, StandardInquiryVPD80, Optional),
                          JSON_FIELD(R, StandardInquiryVPD83, Optional), JSON_FIELD(R, StandardInquiryVPD85, Optional));
  }
  JSON_RECORD(VPDPages);
};

// The standard INQUIRY data of one device, with its VPD pages.
struct StandardInquiry : StandardInquiryPageHeader {
  ItemRef PeripheralQualifier;
  ItemRef PeripheralDeviceType;
  ItemRef Rmb;
  ItemRef LuCong;
  ItemRef Reserved0150;
  ItemRef Version;
  ItemRef Reserved0376;
  ItemRef NormAca;
  ItemRef HiSup;
  ItemRef ResponseDataFormat;
  ItemRef AdditionalLength;
  ItemRef Sccs;
  ItemRef Obsolete0566;
  ItemRef Tpgs;
  ItemRef N3Pc;
  ItemRef Reserved0521;
  ItemRef Protect;
  ItemRef Obsolete0677;
  ItemRef EncServ;
  ItemRef Vs0;
  ItemRef MultiP;
  ItemRef Obsolete0633;
  ItemRef Reserved0621;
  ItemRef Obsolete0611;
  ItemRef Obsolete0777;
  ItemRef Reserved0766;
  ItemRef Obsolete0753;
  ItemRef Reserved0722;
  ItemRef CmdQue;
  ItemRef Vs1;
  ItemRef T10VendorIdentification;
  ItemRef ProductIdentification;
  ItemRef ProductRevisionLevel;
  std::vector<abd::Item> VersionDescriptors;
  std::unique_ptr<spc::VPDPages> VPDPages;

  // JSON indented by two blanks, Items on one line each.
  std::string String() const;
  void DebugPrint() const;
  static constexpr auto JSONFields() {
    using R = StandardInquiry;
    using json::Optional;
    return json::Describe(SPC_PAGE_HEADER_FIELDS(R), JSON_FIELD(R, PeripheralQualifier, Optional),
                          JSON_FIELD(R, PeripheralDeviceType, Optional),
                          JSON_FIELD(R, Rmb, Optional),
                          JSON_FIELD(R, LuCong, Optional),
                          JSON_INTERNAL(R, Reserved0150),
                          JSON_FIELD(R, Version, Optional),
                          JSON_INTERNAL(R, Reserved0376),
                          JSON_FIELD(R, NormAca, Optional),
                          JSON_FIELD(R, HiSup, Optional),
                          JSON_FIELD(R, ResponseDataFormat, Optional),
                          JSON_FIELD(R, AdditionalLength, Optional),
                          JSON_FIELD(R, Sccs, Optional),
                          JSON_INTERNAL(R, Obsolete0566),
                          JSON_FIELD(R, Tpgs, Optional),
                          JSON_FIELD(R, N3Pc, Optional),
                          JSON_INTERNAL(R, Reserved0521),
                          JSON_FIELD(R, Protect, Optional),
                          JSON_INTERNAL(R, Obsolete0677),
                          JSON_FIELD(R, EncServ, Optional),
                          JSON_FIELD(R, Vs0, Optional),
                          JSON_FIELD(R, MultiP, Optional),
                          JSON_INTERNAL(R, Obsolete0633),
                          JSON_INTERNAL(R, Reserved0621),
                          JSON_INTERNAL(R, Obsolete0611),
                          JSON_INTERNAL(R, Obsolete0777),
                          JSON_INTERNAL(R, Reserved0766),
                          JSON_INTERNAL(R, Obsolete0753),
                          JSON_INTERNAL(R, Reserved0722),
                          JSON_FIELD(R, CmdQue, Optional),
                          JSON_FIELD(R, Vs1, Optional),
                          JSON_FIELD(R, T10VendorIdentification, Optional),
                          JSON_FIELD(R, ProductIdentification, Optional),
                          JSON_FIELD(R, ProductRevisionLevel, Optional),
                          JSON_FIELD(R, VersionDescriptors, Optional),
                          JSON_FIELD(R, VPDPages, Optional));
  }
  JSON_RECORD(StandardInquiry);

  // Whether a version descriptor claims any standard.
  bool SupportsSCSI() const;
  // (0, highest SBC generation the version descriptors claim: 2, 3, 4 or 0).
  std::pair<int, int> SupportsSbc() const;
  // An enclosure services device (type 13) that reports EncServ.
  bool SupportsSes() const;

  // Reads the listed VPD pages not read yet (empty list: those page 0x00
  // lists); page 0x00 is read first. Each page is read at most once.
  void GetVPDPages(const logx::ExecSource& execSource, const std::string& deviceHandle,
                   const std::vector<uint8_t>& pageList);
  void GetVPD00(const logx::ExecSource& execSource, const std::string& deviceHandle);
  void GetVPD80(const logx::ExecSource& execSource, const std::string& deviceHandle);
  void GetVPD83(const logx::ExecSource& execSource, const std::string& deviceHandle);
  void GetVPD85(const logx::ExecSource& execSource, const std::string& deviceHandle);

  // Whether page 0x00 lists the page.
  bool SupportsPage(uint8_t page) const;
  // The serial number text of page 0x80 (blanks kept), or "".
  std::string ProductSerialNumber() const;
  // The SAS address of the target port that answered: continuous lower-case
  // hex and the StringBytes form; both empty without one.
  std::pair<std::string, std::string> SASAddress() const;
  // The SAS address, or else the serial number made into an ID.
  std::string SASOrSnAsID() const;

 private:
  spc::VPDPages& Pages();
};

// Reads the standard INQUIRY data of a device; never null (a failed read
// gives a record without field values).
std::unique_ptr<StandardInquiry> NewStandardInquiry(const logx::ExecSource& execSource,
                                                    const std::string& deviceHandle);

// Parses a standard INQUIRY page into a record (what NewStandardInquiry does
// with the command's output).
void ParseStandardInquiry(StandardInquiry& inq, std::string page);

}  // namespace veltrane::scsi::spc
