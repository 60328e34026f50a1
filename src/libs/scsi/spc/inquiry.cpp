/*
 * Runs sg_inq for a device and lays the raw bytes out as fields of the INQUIRY record and its VPD
 * page records. NewStandardInquiry fills the standard fields and version descriptors, which the
 * Supports queries for SCSI, SBC and SES then read. VPD pages come later and hang off the same
 * record; GetVPDPages makes sure of page 0x00 first, as its list answers SupportsPage and serves
 * as the default reading list. The Parse methods store the page, load its header, and then use
 * PageLength to size the rest.
 */
#include "libs/scsi/spc/inquiry.h"

#include "libs/logx/log.h"
#include "libs/scsi/spc/internal.h"

namespace veltrane::scsi::spc {

namespace {

using SI = StandardInquiry;

// One field of the standard INQUIRY layout: built when the additional
// length reaches its last byte (minAL < 0: always).
struct InquiryField {
  ItemRef SI::*member;
  // Offset, length and an optional bit mask; masks let several fields share a byte, as 0xE0 and
  // 0x1F split byte 0.
  abd::Item proto;
  // The additional length counts the bytes after byte 4, so a field ending at byte n needs n - 4:
  // the vendor field in bytes 8 to 15 needs 11.
  int minAL;
};

// Order matters: AdditionalLength must stand before every row with a minAL of 0 or more, because
// the parser learns the length while walking the table and would skip such rows earlier.
const InquiryField kInquiryLayout[] = {
    {&SI::PeripheralQualifier, abd::Item(0, 1, {0xE0}), -1},
    {&SI::PeripheralDeviceType, abd::Item(0, 1, {0x1F}), -1},
    {&SI::Rmb, abd::Item(1, 1, {0x80}), -1},
    {&SI::LuCong, abd::Item(1, 1, {0x40}), -1},
    {&SI::Reserved0150, abd::Item(1, 1, {0x3F}), -1},
    {&SI::Version, abd::Item(2, 1), -1},
    {&SI::Reserved0376, abd::Item(3, 1, {0xC0}), -1},
    {&SI::NormAca, abd::Item(3, 1, {0x20}), -1},
    {&SI::HiSup, abd::Item(3, 1, {0x10}), -1},
    {&SI::ResponseDataFormat, abd::Item(3, 1, {0x0F}), -1},
    {&SI::AdditionalLength, abd::Item(4, 1), -1},
    {&SI::Sccs, abd::Item(5, 1, {0x80}), 1},
    {&SI::Obsolete0566, abd::Item(5, 1, {0x40}), 1},
    {&SI::Tpgs, abd::Item(5, 1, {0x30}), 1},
    {&SI::N3Pc, abd::Item(5, 1, {0x08}), 1},
    {&SI::Reserved0521, abd::Item(5, 1, {0x06}), 1},
    {&SI::Protect, abd::Item(5, 1, {0x01}), 1},
    {&SI::Obsolete0677, abd::Item(6, 1, {0x80}), 2},
    {&SI::EncServ, abd::Item(6, 1, {0x40}), 2},
    {&SI::Vs0, abd::Item(6, 1, {0x20}), 2},
    {&SI::MultiP, abd::Item(6, 1, {0x10}), 2},
    {&SI::Obsolete0633, abd::Item(6, 1, {0x08}), 2},
    {&SI::Reserved0621, abd::Item(6, 1, {0x06}), 2},
    {&SI::Obsolete0611, abd::Item(6, 1, {0x01}), 2},
    {&SI::Obsolete0777, abd::Item(7, 1, {0x80}), 3},
    {&SI::Reserved0766, abd::Item(7, 1, {0x40}), 3},
    {&SI::Obsolete0753, abd::Item(7, 1, {0x38}), 3},
    {&SI::Reserved0722, abd::Item(7, 1, {0x04}), 3},
    {&SI::CmdQue, abd::Item(7, 1, {0x02}), 3},
    {&SI::Vs1, abd::Item(7, 1, {0x01}), 3},
    {&SI::T10VendorIdentification, abd::Item(8, 8), 11},
    {&SI::ProductIdentification, abd::Item(16, 16), 27},
    {&SI::ProductRevisionLevel, abd::Item(32, 4), 31},
};

constexpr int kMaxVersionDescriptors = 8;

}  // namespace

// ---------------------------------------------------------------------------
// Standard INQUIRY data

std::unique_ptr<StandardInquiry> NewStandardInquiry(const logx::ExecSource& execSource,
                                                    const std::string& deviceHandle) {
  logx::Debug.Printf("Calling GetStandardInquiry for %v", deviceHandle);
  auto inq = std::make_unique<StandardInquiry>();
  inq->DeviceHandle = deviceHandle;
  auto res = RunSgInq(execSource, {"sg_inq", "-r", deviceHandle});
  // A failed run is only logged and its output is still parsed, so callers get a record either way
  // and must look at the fields to tell.
  if (res.Err.ReturnCode != 0)
    logx::Debug.Printf("GetStandardInquiry returned an error; deviceHandle:%v, error:%s", deviceHandle,
                       res.Err.Stderr);
  ParseStandardInquiry(*inq, std::move(res.Output));
  inq->DebugPrint();
  return inq;
}

void ParseStandardInquiry(StandardInquiry& inq, std::string page) {
  inq.Data = std::move(page);
  // This view points into inq.Data, so the page has to be moved in first and Data must not change
  // while fields are loading.
  const std::string_view data = inq.Data;
  int64_t al = 0;
  for (const auto& f : kInquiryLayout) {
    if (f.minAL >= 0 && al < f.minAL) continue;
    ItemRef& slot = inq.*(f.member);
    Load(slot, f.proto, data);
    if (f.member == &SI::PeripheralDeviceType) slot->SetName(PeripheralDeviceTypeName(slot->Uint64()));
    // Rows further down are tested against this value: with 2, the fields of bytes 5 and 6 pass
    // and those from byte 7 on are skipped.
    if (f.member == &SI::AdditionalLength) al = static_cast<int64_t>(slot->Uint64());
  }
  inq.VersionDescriptors.clear();
  // Descriptor k fills bytes 58 + 2k and 59 + 2k, and its last byte needs a length of 55 + 2k. A
  // length of 58 therefore gives two descriptors, since the third needs 59.
  for (int k = 0; k < kMaxVersionDescriptors && al >= 55 + 2 * k; ++k) {
    // The reference is good only until the next emplace_back, which may move the vector's
    // elements.
    abd::Item& d = inq.VersionDescriptors.emplace_back(abd::Item(58 + 2 * k, 2).NewBE());
    d.LoadData(data);
    d.SetName(VersionDescriptorName(static_cast<uint16_t>(d.Uint64())));
  }
}

std::string StandardInquiry::String() const { return TextOf(*this); }

void StandardInquiry::DebugPrint() const {
  // String() renders the whole record, so the check avoids that work when debug output is off.
  if (!logx::Debug.Enabled()) return;
  logx::Debug.Printf("GetStandardInquiry for deviceHandle:%v, data:\n%v", DeviceHandle, String());
}

bool StandardInquiry::SupportsSCSI() const {
  // A zero descriptor claims nothing, so a list of zeros gives the same answer as an empty list.
  for (const auto& d : VersionDescriptors)
    if (d.Uint64() != 0) return true;
  return false;
}

std::pair<int, int> StandardInquiry::SupportsSbc() const {
  // A record without any nonzero descriptor leaves here with a debug line; the warning below is
  // for devices that name standards but no SBC one.
  if (!SupportsSCSI()) {
    logx::Debug.Print("StandardInquiry not loaded or VersionDescriptors nil");
    return {0, 0};
  }
  // The highest match wins whatever the order: 0x0600 followed by 0x0320 still gives 4.
  int best = 0;
  for (const auto& d : VersionDescriptors) {
    const uint64_t v = d.Uint64();
    if (v >= 0x0320 && v <= 0x033E)
      best = std::max(best, 2);
    else if (v >= 0x04C0 && v <= 0x04C8)
      best = std::max(best, 3);
    else if (v == 0x0600)
      best = std::max(best, 4);
  }
  if (best == 0) logx::Warning.Printf("Device does not support SBC, device:%v", DeviceHandle);
  return {0, best};
}

bool StandardInquiry::SupportsSes() const {
  // This only logs. The answer rests on the device type and EncServ, so an enclosure without
  // version descriptors can still return true.
  if (!SupportsSCSI())
    logx::Debug.Print("SupportsSes called on device that does not indicate is supports SCSI.");
  if (ValueOf(PeripheralDeviceType) == PeripheralDeviceTypeEnclosureServicesDevice && ValueOf(EncServ) != 0)
    return true;
  logx::Debug.Printf("Device is not enclosure or does not support SES, device:%v", DeviceHandle);
  return false;
}

// ---------------------------------------------------------------------------
// VPD pages

logx::CmdResult StandardInquiryPageHeader::getStandardInquiryVPDData(const logx::ExecSource& execSource,
                                                                     uint8_t page) const {
  // Uses the record's own DeviceHandle, which must be set before the call. The page number goes
  // out as hex text, so 131 becomes 0x83.
  return RunSgInq(execSource, {"sg_inq", "--vpd", "-r", "-p", fmt::Sprintf("0x%x", page), DeviceHandle});
}

spc::VPDPages& StandardInquiry::Pages() {
  // Made on first use, so a null VPDPages means that no page was asked for; the const readers test
  // for that.
  if (!VPDPages) VPDPages = std::make_unique<spc::VPDPages>();
  return *VPDPages;
}

void StandardInquiry::GetVPDPages(const logx::ExecSource& execSource, const std::string& deviceHandle,
                                  const std::vector<uint8_t>& pageList) {
  logx::Debug.Printf("Calling GetVPDPages for %v", deviceHandle);
  auto& pages = Pages();
  // The dereference below relies on GetVPD00 leaving a record even after a failed read. Its list
  // is then absent, and an empty pageList reads nothing more.
  if (!pages.StandardInquiryVPD00) GetVPD00(execSource, deviceHandle);
  std::vector<uint8_t> list = pageList;
  if (list.empty() && pages.StandardInquiryVPD00->SupportedVPDPageList) {
    auto v = pages.StandardInquiryVPD00->SupportedVPDPageList->Value();
    list.assign(v.begin(), v.end());
  }
  for (uint8_t page : list) {
    switch (page) {
      // Already read above; without this case a list that names page 0x00 itself would end in the
      // warning below.
      case 0x00:
        break;
      case 0x80:
        if (!pages.StandardInquiryVPD80) GetVPD80(execSource, deviceHandle);
        break;
      case 0x83:
        if (!pages.StandardInquiryVPD83) GetVPD83(execSource, deviceHandle);
        break;
      case 0x85:
        if (!pages.StandardInquiryVPD85) GetVPD85(execSource, deviceHandle);
        break;
      // An unhandled page is skipped with a warning and the remaining pages are still read.
      default:
        logx::Warning.Printf("VPD page supported by device, no code support; device:%v, page:0x%x", deviceHandle,
                             page);
    }
  }
}

bool StandardInquiry::SupportsPage(uint8_t page) const {
  // False can also mean that page 0x00 was not read or its read failed, so call GetVPD00 or
  // GetVPDPages before relying on the answer.
  if (!VPDPages || !VPDPages->StandardInquiryVPD00 || !VPDPages->StandardInquiryVPD00->SupportedVPDPageList) {
    logx::Debug.Print("StandardInquiry.SupportsPage called on page with nil SupportedVPDPageList.");
    return false;
  }
  for (uint8_t b : VPDPages->StandardInquiryVPD00->SupportedVPDPageList->Value())
    if (b == page) return true;
  return false;
}

// Runs the command on every call; the test that avoids a second read sits in GetVPDPages.
void StandardInquiry::GetVPD00(const logx::ExecSource& execSource, const std::string& deviceHandle) {
  logx::Debug.Printf("Calling GetVPD00 for %v", deviceHandle);
  auto& rec = MakePage(Pages().StandardInquiryVPD00, deviceHandle);
  auto res = rec.getStandardInquiryVPDData(execSource, 0x00);
  // Returning before Parse leaves a new record without a page list, which SupportsPage reports as
  // false.
  if (res.Err.ReturnCode != 0) {
    logx::Debug.Printf("GetVPD00 returned an error; deviceHandle:%v, error:%s", deviceHandle, res.Err.Stderr);
    return;
  }
  rec.Parse(std::move(res.Output));
  rec.DebugPrint();
}

void StandardInquiryVPD00::Parse(std::string page) {
  Data = std::move(page);
  LoadVPDHeader(*this, PeripheralQualifier, PeripheralDeviceType);
  // PageLength comes from the header, so that must be loaded first. The list starts after the four
  // header bytes, one page code per byte: a length of 3 covers bytes 4 to 6.
  Load(SupportedVPDPageList, abd::Item(4, U16(PageLength->Uint64())), Data);
}

void StandardInquiry::GetVPD80(const logx::ExecSource& execSource, const std::string& deviceHandle) {
  logx::Debug.Printf("Calling GetVPD80 for %v", deviceHandle);
  ReadListedPage(*this, execSource, MakePage(Pages().StandardInquiryVPD80, deviceHandle), 0x80);
}

void StandardInquiryVPD80::Parse(std::string page) {
  Data = std::move(page);
  LoadVPDHeader(*this, PeripheralQualifier, PeripheralDeviceType);
  // The serial number is all that follows the header: a length of 8 takes bytes 4 to 11, padding
  // included.
  Load(ProductSerialNumber, abd::Item(4, U16(PageLength->Uint64())), Data);
}

std::string StandardInquiry::ProductSerialNumber() const {
  // Page 0x80 must have been read before; an unread page also gives the empty string.
  if (!VPDPages || !VPDPages->StandardInquiryVPD80 || !VPDPages->StandardInquiryVPD80->ProductSerialNumber)
    return {};
  return std::string(VPDPages->StandardInquiryVPD80->ProductSerialNumber->String());
}

void StandardInquiry::GetVPD85(const logx::ExecSource& execSource, const std::string& deviceHandle) {
  logx::Info.Printf("Calling GetVPD85 for %v", deviceHandle);
  ReadListedPage(*this, execSource, MakePage(Pages().StandardInquiryVPD85, deviceHandle), 0x85);
}

void StandardInquiryVPD85::Parse(std::string page) {
  Data = std::move(page);
  LoadVPDHeader(*this, PeripheralQualifier, PeripheralDeviceType);
  // Descriptors are appended below, so parsing a second page into this record would otherwise keep
  // the old ones.
  NetworkServicesDescriptors.clear();
  // Index of the page's last byte, counting the four header bytes. With a length of 8, end is 11:
  // a descriptor at 4 with a 4-byte address moves s to 12 and the loop stops. A length of 0 gives
  // 3 and no descriptors.
  const uint64_t end = PageLength->Uint64() + 3;
  // Fields sit within the first 64 KiB of a page.
  for (uint64_t s = 4; s < end && s <= 0xFFFF;) {
    auto& d = NetworkServicesDescriptors.emplace_back();
    Load(d.Reserved0077, abd::Item(U16(s), 1, {0x80}), Data);
    Load(d.Association, abd::Item(U16(s), 1, {0x60}), Data);
    d.Association->SetName(AssociationName(d.Association->Uint64()));
    Load(d.ServiceType, abd::Item(U16(s), 1, {0x1F}), Data);
    d.ServiceType->SetName(ServiceTypeName(d.ServiceType->Uint64()));
    Load(d.Reserved0170, abd::Item(U16(s + 1), 1), Data);
    Load(d.NetworkAddressLength, abd::Item(U16(s + 2), 2), Data);
    const uint64_t len = d.NetworkAddressLength->Uint64();
    Load(d.NetworkAddress, abd::Item(U16(s + 4), U16(len)), Data);
    // The address length leaves out the descriptor's own four bytes. Adding them moves s forward
    // even for an empty address, and the 64-bit s cannot wrap back to an earlier offset.
    s += len + 4;
  }
}

// ---------------------------------------------------------------------------
// JSON and text forms

JSON_RECORD_DEFINE(StandardInquiry)
JSON_RECORD_DEFINE(VPDPages)
JSON_RECORD_DEFINE(StandardInquiryVPD00)
JSON_RECORD_DEFINE(StandardInquiryVPD80)
JSON_RECORD_DEFINE(NetworkServicesDescriptor)
JSON_RECORD_DEFINE(StandardInquiryVPD85)

std::string StandardInquiryVPD00::String() const { return TextOf(*this); }
std::string StandardInquiryVPD80::String() const { return TextOf(*this); }
std::string StandardInquiryVPD85::String() const { return TextOf(*this); }

void StandardInquiryVPD00::DebugPrint() const {
  if (logx::Debug.Enabled())
    logx::Debug.Printf("GetVPD00 for deviceHandle:%v, data:\n%v", DeviceHandle, String());
}
void StandardInquiryVPD80::DebugPrint() const {
  if (logx::Debug.Enabled())
    logx::Debug.Printf("GetVPD80 for deviceHandle:%v, data:\n%v", DeviceHandle, String());
}
void StandardInquiryVPD85::DebugPrint() const {
  // GetVPD85 announces its call at info level, but this dump of the page appears only with debug
  // output on.
  if (logx::Debug.Enabled())
    logx::Debug.Printf("GetVPD85 for deviceHandle:%v, data:\n%v", DeviceHandle, String());
}

}  // namespace veltrane::scsi::spc
