// Configuration: the subenclosures, and the element types whose order lays
// out the status, threshold and descriptor pages.
#include "libs/scsi/ses/internal.h"
#include "platform/fmt/fmt.h"

namespace veltrane::scsi::ses {

using namespace internal;

// Parses the configuration page with one running offset through three back-to-back sections:
// enclosure descriptors from byte 8, the four-byte type headers they announce, and one text per
// header. No section stores its own start, so the loops must keep this order.
// ElementTypeDescriptorIndex then searches the headers by type code.
Error Pages::GetPage01(const logx::ExecSource* execSource) {
  return ReadPage(*this, Page01, 0x01, Needs::Nothing, execSource, [](ses::Page01& p, std::string_view d) {
    p.EnclosureDescriptors.clear();
    p.TypeDescriptorHeaders.clear();
    p.TypeDescriptorTexts.clear();

    Load(p.PageCode, 0, 1, d);
    Load(p.NumberOfSecondarySubenclosures, 1, 1, d);
    Load(p.PageLength, 2, 2, d);
    Load(p.GenerationCode, 4, 4, d);

    uint64_t pos = 8;
    if (p.NumberOfSecondarySubenclosures->HasValue()) {
      // The byte counts secondary subenclosures only; the primary one adds one, so a value of 0
      // still yields one descriptor.
      const uint64_t count = p.NumberOfSecondarySubenclosures->Uint64() + 1;
      for (uint64_t k = 0; k < count; ++k) {
        const uint64_t s = pos;
        EnclosureDescriptor e;
        Load(e.RelativeEnclosureServicesProcessIdentifier, s, 1, d, {0x70});
        Load(e.NumberOfEnclosureServicesProcesses, s, 1, d, {0x07});
        Load(e.SubenclosureIdentifier, s + 1, 1, d);
        Load(e.NumberOfTypeDescriptorHeaders, s + 2, 1, d);
        Load(e.EnclosureDescriptorLength, s + 3, 1, d);
        // Without its length byte the descriptor cannot be placed, nor what
        // follows it: the list ends here.
        if (!e.EnclosureDescriptorLength->HasValue()) break;
        const uint64_t length = e.EnclosureDescriptorLength->Uint64();
        Load(e.EnclosureLogicalIdentifier, s + 4, 8, d);
        Load(e.EnclosureVendorIdentification, s + 12, 8, d);
        Load(e.ProductIdentification, s + 20, 16, d);
        Load(e.ProductRevisionLevel, s + 36, 4, d);
        // The length counts from byte 4, so the fixed fields up to byte 39 account for 36. A
        // length of 40 leaves four vendor bytes; the test also keeps the unsigned subtraction from
        // wrapping.
        if (length > 36) Load(e.VendorSpecificEnclosureInformation, s + 40, length - 36, d);
        p.EnclosureDescriptors.push_back(std::move(e));
        // The length leaves out the four bytes that end with the length byte itself: a descriptor
        // at 8 with length 36 puts the next one at 48.
        pos = s + length + 4;
      }
    }

    // Headers past the end of the page hold nothing; none are made there.
    for (const auto& e : p.EnclosureDescriptors) {
      const uint64_t n = ValueOf(e.NumberOfTypeDescriptorHeaders);
      for (uint64_t k = 0; k < n && pos < d.size(); ++k) {
        TypeDescriptorHeader& h = p.TypeDescriptorHeaders.emplace_back();
        Load(h.ElementType, pos, 1, d);
        Load(h.NumberOfPossibleElements, pos + 1, 1, d);
        Load(h.SubenclosureIdentifier, pos + 2, 1, d);
        Load(h.TypeDescriptorTextLength, pos + 3, 1, d);
        pos += 4;
      }
    }

    p.TypeDescriptorTexts.reserve(p.TypeDescriptorHeaders.size());
    // Texts are packed in header order. A zero length still adds an entry, so text i stays paired
    // with header i.
    for (auto& h : p.TypeDescriptorHeaders) {
      const uint64_t length = h.TypeDescriptorTextLength.Uint64();
      abd::Item& text = p.TypeDescriptorTexts.emplace_back();
      Load(text, pos, length, d);
      pos += length;
      h.Description.assign(text.String());
    }
  });
}

// Returns the first match when several headers share a type. The 0 returned on failure is also a
// valid index, so test the Error first.
std::pair<uint64_t, Error> Page01::ElementTypeDescriptorIndex(ElementCodeValuesN elementType) const {
  for (std::size_t i = 0; i < TypeDescriptorHeaders.size(); ++i)
    if (TypeDescriptorHeaders[i].ElementType.Uint64() == elementType) return {i, {}};
  std::string text = fmt::Sprintf("No TypeDescriptorHeaders for elementType:%v", elementType);
  logx::Warning.Print(text);
  return {0, Error(std::move(text))};
}

std::string Page01::String() const { return TextOf(*this); }
void Page01::DebugPrint() const { DebugPrintPage(*this); }

}  // namespace veltrane::scsi::ses
