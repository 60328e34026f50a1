// Help text.
#include "libs/scsi/ses/internal.h"

namespace veltrane::scsi::ses {

using namespace internal;

// Fills the help-text record: the common header is loaded first, since its page length says how
// many bytes of text follow from byte 4.
Error Pages::GetPage03(const logx::ExecSource* execSource) {
  return ReadPage(*this, Page03, 0x03, Needs::Nothing, execSource, [&](ses::Page03& p, std::string_view d) {
    LoadHeader(p, &p.Oblsolete);
    Load(p.PrimarySubenclosureHelpText, 4, ValueOf(p.PageLength), d);
  });
}

std::string Page03::String() const { return TextOf(*this); }
void Page03::DebugPrint() const { DebugPrintPage(*this); }

}  // namespace veltrane::scsi::ses
