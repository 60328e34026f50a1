/*
 * Turns the 4096-byte Identify Controller block into a record. NewIdentifyController checks the
 * path, runs the tool and hands its output to DecodeIdentifyController, which fills the fields
 * from tables of byte offsets, adds names to some identifiers, then loads the power states and the
 * vendor area. A refused path or a failed command takes the same route with whatever data there
 * is, so callers get a record rather than null and learn of the failure only from the log.
 */
#include "libs/nvme/identify.h"

#include <cstdio>

#include "libs/abd/item.h"
#include "libs/logx/log.h"
#include "libs/nvme/cli.h"
#include "libs/nvme/layout.h"
#include "libs/nvme/names.h"

namespace veltrane::nvme {

JSON_RECORD_DEFINE(IdentifyController)
JSON_RECORD_DEFINE(PowerStateDescriptor)

namespace {

constexpr std::size_t kDataSize = 4096;
// From here to the vendor area at 3072 there is room for 1024 / 32 = 32 descriptors.
constexpr uint16_t kPowerStateBase = 2048;
constexpr uint16_t kPowerStateSize = 32;

// Each row gives a member, its byte offset in the block and its length. For the most part a row
// starts where the one before ends: SN at 4 with 20 bytes leads to MN at 24. The last ends at 1804
// + 244 = 2048, where the power states begin, so a changed length must be matched by the offsets
// after it.
constexpr layout::Field<IdentifyController> kControllerFields[] = {
    {&IdentifyController::VID, 0, 2},
    {&IdentifyController::SSVID, 2, 2},
    {&IdentifyController::SN, 4, 20},
    {&IdentifyController::MN, 24, 40},
    {&IdentifyController::FR, 64, 8},
    {&IdentifyController::RAB, 72, 1},
    {&IdentifyController::IEEE, 73, 3},
    {&IdentifyController::CMIC, 76, 1},
    {&IdentifyController::MDTS, 77, 1},
    {&IdentifyController::CNTLID, 78, 2},
    {&IdentifyController::VER, 80, 4},
    {&IdentifyController::RTD3R, 84, 4},
    {&IdentifyController::RTD3E, 88, 4},
    {&IdentifyController::OAES, 92, 4},
    {&IdentifyController::CTRATT, 96, 4},
    {&IdentifyController::Reserved01110100, 100, 12},
    {&IdentifyController::FGUID, 112, 16},
    {&IdentifyController::Reserved02390128, 128, 112},
    {&IdentifyController::NvmemiReserved, 240, 15},
    {&IdentifyController::NvmemiMec, 255, 1},
    {&IdentifyController::OACS, 256, 2},
    {&IdentifyController::ACL, 258, 1},
    {&IdentifyController::AERL, 259, 1},
    {&IdentifyController::FRMW, 260, 1},
    {&IdentifyController::LPA, 261, 1},
    {&IdentifyController::ELPE, 262, 1},
    {&IdentifyController::NPSS, 263, 1},
    {&IdentifyController::AVSCC, 264, 1},
    {&IdentifyController::APSTA, 265, 1},
    {&IdentifyController::WCTEMP, 266, 2},
    {&IdentifyController::CCTEMP, 268, 2},
    {&IdentifyController::MTFA, 270, 2},
    {&IdentifyController::HMPRE, 272, 4},
    {&IdentifyController::HMMIN, 276, 4},
    {&IdentifyController::TNVMCAP, 280, 16},
    {&IdentifyController::UNVMCAP, 296, 16},
    {&IdentifyController::RPMBS, 312, 4},
    {&IdentifyController::EDSTT, 316, 2},
    {&IdentifyController::DSTO, 318, 1},
    {&IdentifyController::FWUG, 319, 1},
    {&IdentifyController::KAS, 320, 2},
    {&IdentifyController::HCMTA, 322, 2},
    {&IdentifyController::MNTMT, 324, 2},
    {&IdentifyController::MXTMT, 326, 2},
    {&IdentifyController::SANICAP, 328, 4},
    {&IdentifyController::TMFVMaj, 332, 1},
    {&IdentifyController::TMFVMin, 333, 1},
    {&IdentifyController::Reserved05110332, 332, 180},
    {&IdentifyController::SQES, 512, 1},
    {&IdentifyController::CQES, 513, 1},
    {&IdentifyController::MAXCMD, 514, 2},
    {&IdentifyController::NN, 516, 4},
    {&IdentifyController::ONCS, 520, 2},
    {&IdentifyController::FUSES, 522, 2},
    {&IdentifyController::FNA, 524, 1},
    {&IdentifyController::VWC, 525, 1},
    {&IdentifyController::AWUN, 526, 2},
    {&IdentifyController::AWUPF, 528, 2},
    {&IdentifyController::NVSCC, 530, 1},
    {&IdentifyController::Reserved0531, 531, 1},
    {&IdentifyController::ACWU, 532, 2},
    {&IdentifyController::Reserved05350534, 534, 2},
    {&IdentifyController::SGLS, 536, 4},
    {&IdentifyController::Reserved07670540, 540, 228},
    {&IdentifyController::SUBNQN, 768, 256},
    {&IdentifyController::Reserved17911024, 1024, 768},
    {&IdentifyController::IOCCSZ, 1792, 4},
    {&IdentifyController::IORCSZ, 1796, 4},
    {&IdentifyController::ICDOFF, 1800, 2},
    {&IdentifyController::CTRATTR, 1802, 1},
    {&IdentifyController::MSDBD, 1803, 1},
    {&IdentifyController::Reserved20471804, 1804, 244},
};

// Offsets count from the start of one descriptor, and the last row ends at 23 + 9 = 32, its full
// size. Rows sharing a byte carry a bit mask; the masks of a byte do not overlap and together
// cover it, as 0x07, 0x38 and 0xC0 do at offset 22.
constexpr layout::Field<PowerStateDescriptor> kPowerStateFields[] = {
    {&PowerStateDescriptor::MP, 0, 2},
    {&PowerStateDescriptor::Reserved00230016, 2, 1},
    {&PowerStateDescriptor::MXPS, 3, 1, {0x01}},
    {&PowerStateDescriptor::NOPS, 3, 1, {0x02}},
    {&PowerStateDescriptor::Reserved00310026, 3, 1, {0xFC}},
    {&PowerStateDescriptor::ENLAT, 4, 4},
    {&PowerStateDescriptor::EXLAT, 8, 4},
    {&PowerStateDescriptor::RRT, 12, 1, {0x1F}},
    {&PowerStateDescriptor::Reserved01030101, 12, 1, {0xE0}},
    {&PowerStateDescriptor::RRL, 13, 1, {0x1F}},
    {&PowerStateDescriptor::Reserved01110109, 13, 1, {0xE0}},
    {&PowerStateDescriptor::RWT, 14, 1, {0x1F}},
    {&PowerStateDescriptor::Reserved01190117, 14, 1, {0xE0}},
    {&PowerStateDescriptor::RWL, 15, 1, {0x1F}},
    {&PowerStateDescriptor::Reserved01270125, 15, 1, {0xE0}},
    {&PowerStateDescriptor::IDLP, 16, 2},
    {&PowerStateDescriptor::Reserved01490144, 18, 1, {0x3F}},
    {&PowerStateDescriptor::IPS, 18, 1, {0xC0}},
    {&PowerStateDescriptor::Reserved01590152, 19, 1},
    {&PowerStateDescriptor::ACTP, 20, 2},
    {&PowerStateDescriptor::APW, 22, 1, {0x07}},
    {&PowerStateDescriptor::Reserved01810179, 22, 1, {0x38}},
    {&PowerStateDescriptor::APS, 22, 1, {0xC0}},
    {&PowerStateDescriptor::Reserved02550184, 23, 9},
};

// The name stored under the field's number in hex ("%04x" or "%06x").
void Name(abd::Item& item, int digits, std::string_view (*lookup)(std::string_view)) {
  // Room for the 16 hex digits of any 64-bit value and the terminator at the widths used here, 4
  // and 6.
  char key[24];
  // Pads with zeros to the given width, in lower case: 0x1b with 4 digits gives "001b". The lookup
  // tables must use the same form of key.
  const int n = std::snprintf(key, sizeof key, "%0*llx", digits, static_cast<unsigned long long>(item.Uint64()));
  item.SetName(lookup(std::string_view(key, static_cast<std::size_t>(n))));
}

}  // namespace

std::shared_ptr<IdentifyController> DecodeIdentifyController(std::string deviceHandle, std::string data) {
  auto r = std::make_shared<IdentifyController>();
  r->DeviceHandle = std::move(deviceHandle);
  r->Data = std::move(data);
  if (r->Data.size() > kDataSize)
    logx::Error.Printf("NewIdentifyController data was too long, length:%+v", r->Data.size());
  // Taken from the record after the move, because the parameter no longer holds the bytes. Data
  // must not change while this view is in use.
  const std::string_view d = r->Data;
  layout::Load(*r, kControllerFields, 0, d);
  // The names are looked up from the loaded values, so these calls must follow Load.
  Name(r->VID, 4, PciVendorName);
  Name(r->SSVID, 4, PciVendorName);
  Name(r->IEEE, 6, IeeeOrganisationName);
  r->PowerStateDescriptors.resize(PowerStateDescriptorCount);
  // Descriptor 3, for example, starts at 2048 + 32 * 3 = 2144.
  for (int i = 0; i < PowerStateDescriptorCount; ++i)
    layout::Load(r->PowerStateDescriptors[i], kPowerStateFields, kPowerStateBase + kPowerStateSize * i, d);
  // The last 1024 bytes, 3072 up to 4096, are not in the field table and are loaded on their own.
  r->VendorSpecific = abd::Item(3072, 1024).NewLE();
  r->VendorSpecific.LoadData(d);
  r->DebugPrint();
  return r;
}

std::shared_ptr<IdentifyController> NewIdentifyController(const logx::ExecSource& execSource,
                                                          const std::string& deviceHandle) {
  // Checked before the command is built, as the tool runs under sudo and the path becomes one of
  // its arguments.
  if (!ValidHandle(deviceHandle)) {
    logx::Warning.Printf("NewIdentifyController returned an error; deviceHandle:%v, error:%s", deviceHandle,
                         "not an NVMe device path");
    // Decoding empty data still gives a record, which Devices::DevicesOnly relies on when it
    // dereferences the result.
    return DecodeIdentifyController(deviceHandle, {});
  }
  // The -b option asks for the block as raw bytes; the offset tables could not read the tool's
  // text output.
  auto res = execSource.LoggedExec(Command({"id-ctrl", "-b", deviceHandle}), {.raw = true});
  if (res.Err.ReturnCode != 0)
    logx::Warning.Printf("NewIdentifyController returned an error; deviceHandle:%v, error:%s", deviceHandle,
                         res.Err.Stderr);
  return DecodeIdentifyController(deviceHandle, std::move(res.Output));
}

std::string IdentifyController::String() const { return layout::Text(*this); }

void IdentifyController::DebugPrint() const {
  // Leaves early because String() would otherwise build the whole text before the logger could
  // drop it.
  if (!logx::Debug.Enabled()) return;
  logx::Debug.Printf("IdentifyController for :%v, data:\n%v", DeviceHandle, String());
}

// Compares the whole field, not one bit: a value of 6 also has bit 4 set but gives false.
// DevicesOnly uses the answer to tell endpoints from drives.
bool IdentifyController::SupportsNvmeMiSendReceive() const { return OACS.Uint64() == 4; }

}  // namespace veltrane::nvme
