// What a SCSI device says about itself: the standard INQUIRY data and the
// vital product data pages 0x00, 0x80, 0x83 and 0x85, read with sg_inq
// through the shared command runner and laid out as byte-field descriptors.
//
//   auto inq = spc::NewStandardInquiry(runner, "/dev/sg3");
//   inq->GetVPDPages(runner, "/dev/sg3", {0x80, 0x83});
//   std::string id = inq->SASOrSnAsID();
//
// A field that the page does not reach is absent (std::nullopt) and left out
// of the JSON form; reserved and obsolete fields are never written to JSON.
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

// Page 0x00, supported VPD pages.
struct StandardInquiryVPD00 : StandardInquiryPageHeader {
  ItemRef PeripheralQualifier;
  ItemRef PeripheralDeviceType;
  ItemRef SupportedVPDPageList;

  // Lays out the raw page (the output of sg_inq).
  void Parse(std::string page);
  std::string String() const;
  void DebugPrint() const;
  void AppendJSON(std::string& out, bool indent, int depth) const;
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
  void AppendJSON(std::string& out, bool indent, int depth) const;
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

  void AppendJSON(std::string& out, bool indent, int depth) const;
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
  void AppendJSON(std::string& out, bool indent, int depth) const;
};

// One network services descriptor of page 0x85.
struct NetworkServicesDescriptor {
  ItemRef Reserved0077;
  ItemRef Association;
  ItemRef ServiceType;
  ItemRef Reserved0170;
  ItemRef NetworkAddressLength;
  ItemRef NetworkAddress;

  void AppendJSON(std::string& out, bool indent, int depth) const;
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
  void AppendJSON(std::string& out, bool indent, int depth) const;
};

// The VPD pages of one device; each page record is absent until made.
struct VPDPages {
  std::unique_ptr<spc::StandardInquiryVPD00> StandardInquiryVPD00;
  std::unique_ptr<spc::StandardInquiryVPD80> StandardInquiryVPD80;
  std::unique_ptr<spc::StandardInquiryVPD83> StandardInquiryVPD83;
  std::unique_ptr<spc::StandardInquiryVPD85> StandardInquiryVPD85;

  void AppendJSON(std::string& out, bool indent, int depth) const;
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
  // The JSON form, compact or indented at depth; every record here has it.
  void AppendJSON(std::string& out, bool indent, int depth) const;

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
