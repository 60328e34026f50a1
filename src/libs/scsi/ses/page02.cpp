// Enclosure status: the summary flags and one record per status element,
// named after the element descriptors.
#include <array>
#include <map>
#include <unordered_map>

#include "libs/scsi/ses/internal.h"
#include "platform/fmt/fmt.h"

namespace veltrane::scsi::ses {

using namespace internal;

namespace {

// Calls f with the list that holds elements of type `code`; false for a
// code without a record type.
template <class F>
bool WithList(ses::Page02& p, uint64_t code, F&& f) {
  // The callers pass generic lambdas, so the lists need not share a record type. A type without a
  // case here still takes up its bytes in the page, but GetPage02 keeps no record of it.
  switch (code) {
    case SesElementCodeUnspecified: f(p.ElementUnspecifieds); return true;
    case SesElementCodeDeviceSlot: f(p.ElementDeviceSlots); return true;
    case SesElementCodePowerSupply: f(p.ElementPowerSupplies); return true;
    case SesElementCodeFan: f(p.ElementFans); return true;
    case SesElementCodeTemperatureSensor: f(p.ElementTemperatureSensors); return true;
    case SesElementCodeDoor: f(p.ElementDoors); return true;
    case SesElementCodeAudibleAlarm: f(p.ElementAudibleAlarms); return true;
    case SesElementCodeEsce: f(p.ElementEsces); return true;
    case SesElementCodeSccControllerElectronics: f(p.ElementSccControllerElectronics); return true;
    case SesElementCodeNonvolatileCache: f(p.ElementNonvolatileCaches); return true;
    case SesElementCodeInvalidOperationReason: f(p.ElementInvalidOperationReasons); return true;
    case SesElementCodeUninterruptiblePowerSupply: f(p.ElementUninterruptiblePowerSupplies); return true;
    case SesElementCodeDisplay: f(p.ElementDisplays); return true;
    case SesElementCodeKeyEntryPad: f(p.ElementKeyPadEntries); return true;
    case SesElementCodeEnclosure: f(p.ElementEnclosures); return true;
    case SesElementCodeSCSIPortTransciever: f(p.ElementSCSIPorts); return true;
    case SesElementCodeLanguage: f(p.ElementLanguages); return true;
    case SesElementCodeCommunicationPort: f(p.ElementCommunicationPorts); return true;
    case SesElementCodeVoltageSensor: f(p.ElementVoltageSensors); return true;
    case SesElementCodeCurrentSensor: f(p.ElementCurrentSensors); return true;
    case SesElementCodeSCSITargetPort: f(p.ElementSCSITargetPorts); return true;
    case SesElementCodeSCSIInitiatorPort: f(p.ElementSCSIInitiatorPorts); return true;
    case SesElementCodeSimpleSubenclosure: f(p.ElementSimpleSubenclosures); return true;
    case SesElementCodeArrayDeviceSlot: f(p.ElementArrayDeviceSlots); return true;
    case SesElementCodeSASExpander: f(p.ElementSASExpanders); return true;
    case SesElementCodeSASConnector: f(p.ElementSASConnectors); return true;
    case SesElementCodeNic: f(p.ElementNics); return true;
    default: return false;
  }
}

// Status elements a page can hold: the walk ends where no page reaches.
constexpr uint32_t kPageEnd = 0x10000;

}  // namespace

// Walks the status elements in the order of the configuration headers, because the elements
// themselves carry no type code that this code reads. The lambda dereferences Page01 and Page07,
// so both must be present before it runs; Needs::ConfigurationAndNames asks for them.
Error Pages::GetPage02(const logx::ExecSource* execSource) {
  return ReadPage(*this, Page02, 0x02, Needs::ConfigurationAndNames, execSource,
                  [&](ses::Page02& p, std::string_view d) {
    Load(p.PageCode, 0, 1, d);
    // The six masks on byte 1 do not overlap and together cover all eight bits.
    Load(p.Reserved01, 1, 1, d, {0xE0});
    Load(p.Invop, 1, 1, d, {0x10});
    Load(p.Info, 1, 1, d, {0x08});
    Load(p.NonCrit, 1, 1, d, {0x04});
    Load(p.Crit, 1, 1, d, {0x02});
    Load(p.Unrecov, 1, 1, d, {0x01});
    Load(p.PageLength, 2, 2, d);
    Load(p.GenerationCode, 4, 4, d);

    // The lists of the types this configuration names start afresh, with room
    // for every element of every header of the type.
    const auto& headers = Page01->TypeDescriptorHeaders;
    // Sums per type code, since several headers may report the same type. The extra one is the
    // overall element: two headers with 12 and 4 possible elements need 13 + 5 = 18 records.
    std::array<uint32_t, 256> counts{};
    for (const auto& h : headers)
      counts[h.ElementType.Uint64() & 0xFF] += static_cast<uint32_t>(h.NumberOfPossibleElements.Uint64()) + 1;
    // Clearing has to finish before the filling loop starts. Done inside that loop, a second
    // header of the same type would erase the records of the first; here a repeated clear meets an
    // empty list.
    for (const auto& h : headers) {
      const uint64_t c = h.ElementType.Uint64();
      WithList(p, c, [&](auto& list) {
        list.clear();
        list.reserve(counts[c & 0xFF]);
      });
    }

    // Names are made unique within each type: the first keeps the descriptor
    // text, the next ones get _01, _02 and so on.
    std::map<uint64_t, std::unordered_map<std::string, int>> seen;
    uint32_t pos = 8;
    // The bound keeps pos below 0x10000 whenever an element is read, so the narrowing to uint16_t
    // further down loses nothing.
    for (std::size_t t = 0; t < headers.size() && pos + descriptorLengthBytes <= kPageEnd; ++t) {
      const uint64_t c = headers[t].ElementType.Uint64();
      const uint64_t n = headers[t].NumberOfPossibleElements.Uint64();
      // Keyed by type code and not by header index, so the numbering carries on when a later
      // header reports the same type.
      auto& names = seen[c];
      // Runs to n inclusive: slot 0 is the overall element and the n possible elements follow it.
      // A header with n = 0 still takes up one slot.
      for (uint64_t j = 0; j <= n && pos + descriptorLengthBytes <= kPageEnd; ++j) {
        // DescriptorString uses the same numbering, 0 for the overall element, so j goes in
        // unchanged.
        std::string name = Page07->DescriptorString(t, j, true);
        auto [it, fresh] = names.try_emplace(name, 0);
        // The number is built on the stored key, which is the plain text. Elements without a
        // descriptor share the empty name: the first keeps it, the next become _01 and _02.
        if (!fresh) name = fmt::Sprintf("%v_%02d", it->first, ++it->second);
        // A separate variable for init: the walk is stepped by pos alone, in equal strides,
        // whatever happens to this copy.
        uint16_t recordIndex = static_cast<uint16_t>(pos);
        const bool known = WithList(p, c, [&](auto& list) {
          auto& rec = list.emplace_back();
          rec.init(recordIndex, d);
          rec.Description = std::move(name);
          rec.Overall = j == 0;
        });
        // The element is decoded into a temporary that is dropped at the end of the block. The
        // step below still happens, so the elements of later types are read from their proper
        // positions.
        if (!known) {
          logx::Warning.Printf("SesPage02 processing unknown element type:%v", c);
          ElementUnknown unknown;
          unknown.init(recordIndex, d);
        }
        pos += descriptorLengthBytes;
      }
    }
  });
}

std::string Page02::String() const { return TextOf(*this); }
void Page02::DebugPrint() const { DebugPrintPage(*this); }

}  // namespace veltrane::scsi::ses
