// Additional element status: the descriptors of slots, expanders, SCSI
// ports and controller electronics, placed beside their elements, and the
// look-ups that tie a drive to its slot.
#include <algorithm>

#include "libs/netx/httpx/uri.h"
#include "libs/scsi/ses/internal.h"

namespace veltrane::scsi::ses {

using namespace internal;

namespace {

// Calls f with the list that holds the descriptors of element type `code`;
// false for a type without additional status.
template <class F>
bool WithList(ses::Page0A& p, uint64_t code, F&& f) {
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

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The SAS address of the slot's first phy that has one, in lower-case hex.
std::string SlotSASAddress(const AdditionalDeviceSlot& slot) {
  if (!slot.PhyOrPortDescriptors) return {};
  for (const auto& d : *slot.PhyOrPortDescriptors)
    if (d.SAS) return d.SAS->SASAddress.Hex();
  return {};
}

}  // namespace

Error Pages::GetPage0A(const logx::ExecSource* execSource) {
  return ReadPage(
      *this, Page0A, 0x0A, Needs::ConfigurationAndNames, execSource,
      [&](ses::Page0A& p, std::string_view d) {
        LoadHeader(p, &p.Reserved01);
        Load(p.GenerationCode, 4, 4, d);
        const uint64_t last = ValueOf(p.PageLength) + 3;
        const auto& headers = Page01->TypeDescriptorHeaders;
        uint16_t recordIndex = 8;
        for (std::size_t i = 0; i < headers.size(); ++i) {
          if (recordIndex >= last) break;
          const uint64_t code = headers[i].ElementType.Uint64();
          const uint64_t n = headers[i].NumberOfPossibleElements.Uint64();
          // The overall element has no descriptor here; a type reported by
          // several headers keeps the descriptors of its last one.
          WithList(p, code, [&](auto& list) {
            list.clear();
            list.reserve(n + 1);
            for (uint64_t j = 1; j <= n; ++j) {
              std::string name = Page07->DescriptorString(i, j, true);
              auto& rec = list.emplace_back();
              rec.init(recordIndex, d);
              rec.Description = std::move(name);
            }
          });
        }
      },
      Failures::Appended);
}

int Page0A::ArrayDeviceSlotIndexForSnOrSASAddress(std::string_view snOrSAS, bool asID) const {
  std::string key = Lower(snOrSAS);
  if (asID) key = netx::httpx::MakeID(key);
  for (std::size_t k = 0; k < AdditionalArrayDeviceSlots.size(); ++k) {
    const auto& slot = AdditionalArrayDeviceSlots[k];
    if (slot.SerialNumber) {
      std::string sn = Lower(slot.SerialNumber->String());
      if (asID) sn = netx::httpx::MakeID(sn);
      if (sn == key) return static_cast<int>(k);
      continue;
    }
    if (!slot.PhyOrPortDescriptors) continue;
    for (const auto& phy : *slot.PhyOrPortDescriptors)
      if (phy.SAS && phy.SAS->SASAddress.Hex() == key) return static_cast<int>(k);
  }
  return -1;
}

std::pair<std::string, std::string> Page0A::SerialNumberOrSASAddress(std::size_t ads) const {
  if (ads >= AdditionalArrayDeviceSlots.size()) return {};
  const auto& slot = AdditionalArrayDeviceSlots[ads];
  if (slot.SerialNumber) return {std::string(slot.SerialNumber->String()), {}};
  return {{}, SlotSASAddress(slot)};
}

std::string Page0A::String() const { return TextOf(*this); }
void Page0A::DebugPrint() const { DebugPrintPage(*this); }

}  // namespace veltrane::scsi::ses
