// Additional element status: the descriptors of device slots, expanders,
// SCSI ports and controller electronics, laid out beside their elements of
// the configuration and descriptor pages, and the look-ups that tie a drive
// to its slot.
#include <cctype>

#include "libs/netx/httpx/uri.h"
#include "libs/scsi/ses/internal.h"
#include "libs/scsi/spc/tables.h"

namespace veltrane::scsi::ses {

using namespace internal;

// Decodes the additional status descriptors with a cursor that moves through the page from byte 8,
// while the configuration headers say which kind of record comes next and how many. Device slots
// get a decoder of their own, which branches on the protocol into a list of SAS phys or PCIe
// ports; the other kinds decode themselves through init. The look-ups at the end search the array
// device slots by serial number or SAS address, so they depend on GetPage0A having filled the
// lists.
JSON_RECORD_DEFINE(PhyOrPortDescriptor)
JSON_RECORD_DEFINE(AdditionalDeviceSlot)

namespace {

constexpr uint64_t kProtocolFc = 0;
constexpr uint64_t kProtocolSas = 6;
constexpr uint64_t kProtocolPcie = 11;
// These strides must agree with the layouts below: the last field of LoadPhy covers bytes 21 to
// 27, and LoadPort ends at byte 7.
constexpr uint16_t kPhyDescriptorLength = 28;
constexpr uint16_t kPortDescriptorLength = 8;

void LoadPhy(PhyOrPortDescriptor& p, uint16_t at, std::string_view d) {
  Load(p.Reserved0007, at, 1, d, {0x80});
  Load(p.DeviceType, at, 1, d, {0x70});
  Load(p.Reserved0030, at, 1, d, {0x0F});
  Load(p.Reserved01, at + 1, 1, d);
  // Bytes 2 and 3 mirror each other: the same three protocol bits (SSP, STP, SMP) stand for the
  // initiator roles in the first and the target roles in the second.
  Load(p.Reserved0274, at + 2, 1, d, {0xF0});
  Load(p.SspInitiatorPort, at + 2, 1, d, {0x08});
  Load(p.StpInitiatorPort, at + 2, 1, d, {0x04});
  Load(p.SmpInitiatorPort, at + 2, 1, d, {0x02});
  Load(p.Reserved02, at + 2, 1, d, {0x01});
  Load(p.SataPortSelector, at + 3, 1, d, {0x80});
  Load(p.Reserved0364, at + 3, 1, d, {0x70});
  Load(p.SspTargetPort, at + 3, 1, d, {0x08});
  Load(p.StpTargetPort, at + 3, 1, d, {0x04});
  Load(p.SmpTargetPort, at + 3, 1, d, {0x02});
  Load(p.SataDevice, at + 3, 1, d, {0x01});
  Load(p.AttachedSASAddress, at + 4, 8, d);
  Load(p.SASAddress, at + 12, 8, d);
  Load(p.PhyIdentifier, at + 20, 1, d);
  Load(p.Reserved2127, at + 21, 7, d);
}

// Fills the same record type as LoadPhy but a different set of fields. SASAddress stays unset
// here, and the look-ups use that to tell ports from phys.
void LoadPort(PhyOrPortDescriptor& p, uint16_t at, std::string_view d) {
  Load(p.Reserved0073, at, 1, d, {0xF8});
  Load(p.PsnValid, at, 1, d, {0x04});
  Load(p.BdfValid, at, 1, d, {0x02});
  Load(p.CidValid, at, 1, d, {0x01});
  Load(p.ControllerID, at + 1, 2, d);
  Load(p.Reserved03, at + 3, 1, d);
  Load(p.BusNumber, at + 4, 1, d);
  // Device and function share a byte in the usual PCI way, five bits above three.
  Load(p.DeviceNumber, at + 5, 1, d, {0xF8});
  Load(p.FunctionNumber, at + 5, 1, d, {0x07});
  // The reserved bits are the top three of the second byte.
  Load(p.PhysicalSlotNumber, at + 6, 2, d, {0xFF, 0x1F});
  Load(p.Reserved0775, at + 7, 1, d, {0xE0});
}

// A device slot descriptor at the cursor; the cursor ends where the
// descriptor's length says the next one begins, whatever the layout read.
void LoadDeviceSlot(AdditionalDeviceSlot& slot, uint16_t& cursor, std::string_view d) {
  // Kept because the cursor moves while the descriptor is read, and the position of the next one
  // is worked out from this start.
  const uint16_t s = cursor;
  AdditionalElementHeader& h = slot;
  h.init(cursor, d);
  h.initIndex(cursor, d);
  const bool eip = h.HasEip();
  const uint16_t p = cursor;
  switch (const uint64_t protocol = h.ProtocolIdentifier->Uint64()) {
    case kProtocolSas: {
      Load(slot.NumberOfPhyDescriptors, p, 1, d);
      Load(slot.DescriptorType, p + 1, 1, d, {0xC0});
      Load(slot.Reserved0151, p + 1, 1, d, {0x3E});
      Load(slot.NotAllPhys, p + 1, 1, d, {0x01});
      cursor = static_cast<uint16_t>(p + 2);
      // With the flag set, two more bytes stand before the phy list, which then starts at p + 4
      // instead of p + 2. Without it the slot number stays unset.
      if (eip) {
        Load(slot.Reserved02, p + 2, 1, d);
        Load(slot.DeviceSlotNumber, p + 3, 1, d);
        cursor = static_cast<uint16_t>(p + 4);
      }
      // The list is set even for a count of 0, so a SAS slot without phys has an empty list, while
      // a slot of an unsupported protocol has none.
      auto& list = slot.PhyOrPortDescriptors.emplace(slot.NumberOfPhyDescriptors->Uint64());
      for (auto& phy : list) {
        LoadPhy(phy, cursor, d);
        cursor = static_cast<uint16_t>(cursor + kPhyDescriptorLength);
      }
      break;
    }
    case kProtocolPcie: {
      Load(slot.NumberOfPorts, p, 1, d);
      Load(slot.PcieProtocolType, p + 1, 1, d, {0xE0});
      Load(slot.Reserved0141, p + 1, 1, d, {0x1E});
      Load(slot.NotAllPorts, p + 1, 1, d, {0x01});
      Load(slot.Reserved02, p + 2, 1, d);
      Load(slot.DeviceSlotNumber, p + 3, 1, d);
      Load(slot.Reserved45, p + 4, 2, d);
      Load(slot.PcieVendorID, p + 6, 2, d);
      Load(slot.SerialNumber, p + 8, 20, d);
      Load(slot.ModelNumber, p + 28, 40, d);
      // The fixed part ends with the 40-byte model number at offset 28, so the ports start at p +
      // 68; two of them would end at p + 84.
      cursor = static_cast<uint16_t>(p + 68);
      auto& list = slot.PhyOrPortDescriptors.emplace(slot.NumberOfPorts->Uint64());
      for (auto& port : list) {
        LoadPort(port, cursor, d);
        cursor = static_cast<uint16_t>(cursor + kPortDescriptorLength);
      }
      break;
    }
    // Neither this case nor the default one reads any further fields. The slot keeps its header,
    // and the length below still carries the cursor past it.
    case kProtocolFc:
      logx::Warning.Print("Mirthane currently does not support AdditionalDeviceSlot with fibre channel");
      break;
    default:
      logx::Warning.Printf("Invalid protocol identifier in Page0A.AdditionalDeviceSlot,  protocol identifier:%v",
                           protocol);
  }
  // The length does not count the descriptor's first two bytes: one at 8 with length 34 ends at 8
  // + 34 + 2 = 44. This wins over the cursor left by the phy or port loop, so a descriptor longer
  // than the layout does not shift its successors.
  const auto next = static_cast<uint16_t>(s + h.AdditionalElementStatusDescriptorLength->Uint64() + 2);
  if (cursor != next) cursor = next;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Takes the first phy in page order that has an address set. Null covers a slot without a list, an
// empty list, and PCIe ports.
const PhyOrPortDescriptor* FirstPhyWithAddress(const AdditionalDeviceSlot& slot) {
  if (!slot.PhyOrPortDescriptors) return nullptr;
  for (const auto& phy : *slot.PhyOrPortDescriptors)
    if (phy.SASAddress) return &phy;
  return nullptr;
}

// Calls f with the list of Page0A that holds the descriptors of element
// type `code`; false for a type without additional status.
template <class F>
bool WithList0A(ses::Page0A& p, uint64_t code, F&& f) {
  // For a type without a case f is not called, so the cursor stays put: such elements take up no
  // bytes in this page, unlike in the status page.
  switch (code) {
    case SesElementCodeDeviceSlot: f(p.AdditionalDeviceSlots); return true;
    case SesElementCodeArrayDeviceSlot: f(p.AdditionalArrayDeviceSlots); return true;
    case SesElementCodeSASExpander: f(p.AdditionalExpanders); return true;
    case SesElementCodeSCSIInitiatorPort: f(p.AdditionalSCSIInitiatorPorts); return true;
    case SesElementCodeSCSITargetPort: f(p.AdditionalSCSITargetPorts); return true;
    case SesElementCodeEsce: f(p.AdditionalEsces); return true;
    default: return false;
  }
}

// Overload resolution prefers this plain function to the template below for device slots. Without
// it a slot would go through init alone and its phys or ports would not be read.
void LoadRecord(AdditionalDeviceSlot& slot, uint16_t& cursor, std::string_view d) {
  LoadDeviceSlot(slot, cursor, d);
}
void LoadRecord(auto& rec, uint16_t& cursor, std::string_view d) { rec.init(cursor, d); }

}  // namespace

Error Pages::GetPage0A(const logx::ExecSource* execSource) {
  return ReadPage(
      *this, Page0A, 0x0A, Needs::ConfigurationAndNames, execSource,
      [&](ses::Page0A& p, std::string_view d) {
        LoadHeader(p, &p.Reserved01);
        Load(p.GenerationCode, 4, 4, d);
        // The page length leaves out the first four bytes, so a length of 100 makes 103 the index
        // of the last byte. A length of 0 gives 3, below the starting cursor, and no descriptor is
        // read.
        const uint64_t lastByte = ValueOf(p.PageLength) + 3;
        uint16_t cursor = 8;
        const auto& headers = Page01->TypeDescriptorHeaders;
        for (std::size_t i = 0; i < headers.size(); ++i) {
          if (cursor >= lastByte) break;
          const uint64_t n = headers[i].NumberOfPossibleElements.Uint64();
          // The overall element has no descriptor here; the descriptors of a
          // type that several headers report follow one another in its list.
          WithList0A(p, headers[i].ElementType.Uint64(), [&](auto& list) {
            list.reserve(list.size() + n);
            // Counts from 1 because DescriptorString gives 0 to the overall element; j = 1 fetches
            // the name of the first individual one.
            for (uint64_t j = 1; j <= n; ++j) {
              auto& rec = list.emplace_back();
              LoadRecord(rec, cursor, d);
              rec.Description = Page07->DescriptorString(i, j, true);
            }
          });
        }
      },
      Failures::Appended);
}

// Searches the array device slots only and returns the index of the first match, or -1. Both the
// key and the serial numbers are put in lower case, so the case of a serial number does not
// matter; with asID both also go through MakeID, in that order.
int Page0A::ArrayDeviceSlotIndexForSnOrSASAddress(std::string_view snOrSAS, bool asID) const {
  const std::string key = asID ? netx::httpx::MakeID(Lower(snOrSAS)) : Lower(snOrSAS);
  for (std::size_t k = 0; k < AdditionalArrayDeviceSlots.size(); ++k) {
    const AdditionalDeviceSlot& slot = AdditionalArrayDeviceSlots[k];
    if (slot.SerialNumber) {
      const std::string sn = Lower(slot.SerialNumber->String());
      if ((asID ? netx::httpx::MakeID(sn) : sn) == key) return static_cast<int>(k);
      // A slot with a serial number is judged by that alone; its ports are not looked at.
      continue;
    }
    if (!slot.PhyOrPortDescriptors) continue;
    // Unlike FirstSASAddress, this tries every phy, so a drive is found by the address of its
    // second port as well.
    for (const auto& phy : *slot.PhyOrPortDescriptors)
      if (phy.SASAddress && phy.SASAddress->Hex() == key) return static_cast<int>(k);
  }
  return -1;
}

// At most one half of the pair is filled, and the serial number takes precedence. Both are empty
// for an index out of range or a slot with neither value.
std::pair<std::string, std::string> Page0A::SerialNumberOrSASAddress(std::size_t ads) const {
  if (ads >= AdditionalArrayDeviceSlots.size()) return {};
  const AdditionalDeviceSlot& slot = AdditionalArrayDeviceSlots[ads];
  if (slot.SerialNumber) return {std::string(slot.SerialNumber->String()), {}};
  return {{}, slot.FirstSASAddress()};
}

std::string AdditionalDeviceSlot::FirstSASAddress() const {
  const PhyOrPortDescriptor* phy = FirstPhyWithAddress(*this);
  return phy ? phy->SASAddress->Hex() : std::string();
}

// Picks the same phy as FirstSASAddress but returns the StringBytes form. The look-up by address
// compares the Hex form, so the two are not interchangeable as keys.
std::string AdditionalDeviceSlot::FirstSASAddressBytes() const {
  const PhyOrPortDescriptor* phy = FirstPhyWithAddress(*this);
  return phy ? phy->SASAddress->StringBytes() : std::string();
}

std::string Page0A::String() const { return TextOf(*this); }
void Page0A::DebugPrint() const { DebugPrintPage(*this); }

}  // namespace veltrane::scsi::ses
