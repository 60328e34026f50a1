// Threshold In: the limits of every element, grouped like the status page.
#include "libs/scsi/ses/internal.h"

namespace veltrane::scsi::ses {

using namespace internal;

// Reads four one-byte limits per element, walking the page by the element counts of the
// configuration headers, so Page01 has to be loaded first. The result has one group per header, in
// header order, with the overall element held apart from the individual ones. The look-ups below
// index into those groups.
Error Pages::GetPage05(const logx::ExecSource* execSource) {
  return ReadPage(*this, Page05, 0x05, Needs::Configuration, execSource, [&](ses::Page05& p, std::string_view d) {
    LoadHeader(p, &p.Reserved01);
    Load(p.GenerationCode, 4, 4, d);
    // Every type gets its entry, four bytes per element, whatever its code.
    const auto& headers = Page01->TypeDescriptorHeaders;
    p.ThresholdDescriptorByTypeDescriptor.reserve(headers.size());
    uint64_t pos = 8;
    for (const auto& h : headers) {
      auto& group = p.ThresholdDescriptorByTypeDescriptor.emplace_back();
      const uint64_t n = h.NumberOfPossibleElements.Uint64();
      group.ThresholdDescriptor.reserve(n);
      // With n = 2 the first type has its overall limits at byte 8 and its elements at 12 and 16;
      // the next type starts at 20.
      for (uint64_t j = 0; j <= n; ++j) {
        ses::ThresholdDescriptor& t = j == 0 ? group.OverallDescriptor : group.ThresholdDescriptor.emplace_back();
        Load(t.HighCriticalThreshold, pos, 1, d);
        Load(t.HighWarningThreshold, pos + 1, 1, d);
        Load(t.LowWarningThreshold, pos + 2, 1, d);
        Load(t.LowCriticalThreshold, pos + 3, 1, d);
        pos += descriptorLengthBytes;
      }
    }
  });
}

const ThresholdDescriptor* GetThresholdDescriptorByTypeDescriptor(const ses::Page05* page, std::size_t overallIndex,
                                                                  std::size_t elementIndex) {
  // elementIndex 0 is the first individual element, not the overall one. The returned pointer
  // refers into the page and is valid only while its lists stay unchanged.
  if (page == nullptr || overallIndex >= page->ThresholdDescriptorByTypeDescriptor.size()) return nullptr;
  const auto& list = page->ThresholdDescriptorByTypeDescriptor[overallIndex].ThresholdDescriptor;
  return elementIndex < list.size() ? &list[elementIndex] : nullptr;
}

const ThresholdDescriptor* Page05::GetThresholdDescriptorByTypeDescriptor(std::size_t overallIndex,
                                                                          std::size_t elementIndex) const {
  // The ses:: qualifier is needed: inside the class the plain name finds this member and hides the
  // free function.
  return ses::GetThresholdDescriptorByTypeDescriptor(this, overallIndex, elementIndex);
}

std::string Page05::String() const { return TextOf(*this); }
void Page05::DebugPrint() const { DebugPrintPage(*this); }

}  // namespace veltrane::scsi::ses
