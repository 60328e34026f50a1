// Element descriptors: a text per element, grouped like the configuration
// page's type headers; the names by which elements are known.
#include "libs/netx/httpx/uri.h"
#include "libs/scsi/ses/internal.h"

namespace veltrane::scsi::ses {

using namespace internal;

namespace {

// Positions a page cannot reach end the walk.
constexpr uint64_t kPage07End = 0x10000;

void LoadDescriptor(ses::ElementDescriptor& e, uint64_t pos, std::string_view d) {
  Load(e.Reserved00, pos, 2, d);
  // The length must be loaded before the text, whose size it gives.
  Load(e.DescriptorLength, pos + 2, 2, d);
  Load(e.Descriptor, pos + 4, e.DescriptorLength->Uint64(), d);
}

// Returns a view into s, valid only as long as the characters behind s. Text of nothing but white
// space gives an empty view.
std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace

Error Pages::GetPage07(const logx::ExecSource* execSource) {
  return ReadPage(*this, Page07, 0x07, Needs::Configuration, execSource, [&](ses::Page07& p, std::string_view d) {
    LoadHeader(p, &p.Reserved01);
    Load(p.GenerationCode, 4, 4, d);

    // Every announced element gets a descriptor, also past the end of a short
    // page (those stay empty).
    p.ElementDescriptorByTypeDescriptor.clear();
    p.ElementDescriptorByTypeDescriptor.reserve(Page01->TypeDescriptorHeaders.size());
    uint64_t pos = 8;
    for (const auto& h : Page01->TypeDescriptorHeaders) {
      // Stopping here leaves fewer groups than there are headers, which is why readers check the
      // type index against this list and not against Page01.
      if (pos >= kPage07End) break;
      auto& group = p.ElementDescriptorByTypeDescriptor.emplace_back();
      const uint64_t n = h.NumberOfPossibleElements.Uint64();
      group.ElementDescriptor.reserve(n);
      for (uint64_t j = 0; j <= n && pos < kPage07End; ++j) {
        // The overall descriptor is stored apart, so page element j lands at index j - 1 of the
        // list.
        ses::ElementDescriptor& e = j == 0 ? group.OverallDescriptor : group.ElementDescriptor.emplace_back();
        LoadDescriptor(e, pos, d);
        // Descriptors vary in size, so each position depends on all lengths before it. One at 8
        // with a text of 10 bytes is followed by the next at 8 + 10 + 4 = 22.
        pos += e.DescriptorLength->Uint64() + descriptorLengthBytes;
      }
    }
  });
}

// Numbers elements as the page does: 0 is the overall element, 1 the first individual one. An
// index out of range or an unset descriptor gives an empty string. With asID the text is trimmed
// first and then passed through MakeID.
std::string Page07::DescriptorString(std::size_t typeIndex, std::size_t elementIndex, bool asID) const {
  if (typeIndex >= ElementDescriptorByTypeDescriptor.size()) return {};
  const auto& group = ElementDescriptorByTypeDescriptor[typeIndex];
  const ses::ElementDescriptor* e = nullptr;
  if (elementIndex == 0) {
    e = &group.OverallDescriptor;
  } else if (elementIndex - 1 < group.ElementDescriptor.size()) {
    e = &group.ElementDescriptor[elementIndex - 1];
  }
  if (e == nullptr || !e->Descriptor) return {};
  const std::string_view text = Trim(e->Descriptor->String());
  return asID ? netx::httpx::MakeID(text) : std::string(text);
}

// Here elementIndex 0 is the first individual element, one lower than the numbering of
// DescriptorString. The overall descriptor cannot be reached this way, and an index out of range
// gives null.
const ses::ElementDescriptor* Page07::GetElementDescriptorByTypeDescriptor(std::size_t overallIndex,
                                                                         std::size_t elementIndex) const {
  if (overallIndex >= ElementDescriptorByTypeDescriptor.size()) return nullptr;
  const auto& list = ElementDescriptorByTypeDescriptor[overallIndex].ElementDescriptor;
  return elementIndex < list.size() ? &list[elementIndex] : nullptr;
}

std::string Page07::String() const { return TextOf(*this); }
void Page07::DebugPrint() const { DebugPrintPage(*this); }

}  // namespace veltrane::scsi::ses
