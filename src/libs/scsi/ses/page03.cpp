// Help text.
#include "libs/scsi/ses/internal.h"

namespace veltrane::scsi::ses {

using namespace internal;

Error Pages::GetPage03(const logx::ExecSource* execSource) {
  logx::Info.Printf("Calling GetPage03 for %v", DeviceHandle);
  ses::Page03& p = MakePage(Page03);
  std::string failure = Fetch(*this, p, 0x03, execSource);
  LoadHeader(p, &p.Oblsolete);
  Load(p.PrimarySubenclosureHelpText, 4, ValueOf(p.PageLength), *p.Data);
  p.DebugPrint();
  return failure.empty() ? Error() : Error(std::move(failure));
}

std::string Page03::String() const { return TextOf(*this); }
void Page03::DebugPrint() const { DebugPrintPage(*this); }

}  // namespace veltrane::scsi::ses
