// Supported diagnostic pages.
#include "libs/scsi/ses/internal.h"

namespace veltrane::scsi::ses {

using namespace internal;

// Fills the supported-pages record: the common header comes first, because the list at byte 4
// takes its size from the page length just read.
Error Pages::GetPage00(const logx::ExecSource* execSource) {
  return ReadPage(*this, Page00, 0x00, Needs::Nothing, execSource, [&](ses::Page00& p, std::string_view d) {
    LoadHeader(p, &p.Reserved01);
    Load(p.SupportedPageList, 4, ValueOf(p.PageLength), d);
  });
}

std::string Page00::String() const { return TextOf(*this); }
void Page00::DebugPrint() const { DebugPrintPage(*this); }

}  // namespace veltrane::scsi::ses
