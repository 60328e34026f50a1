// Supported diagnostic pages.
#include "libs/scsi/ses/internal.h"

namespace veltrane::scsi::ses {

using namespace internal;

Error Pages::GetPage00(const logx::ExecSource* execSource) {
  logx::Debug.Printf("Calling GetPage00 for %v", DeviceHandle);
  ses::Page00& p = MakePage(Page00);
  std::string failure = Fetch(*this, p, 0x00, execSource);
  LoadHeader(p, &p.Reserved01);
  Load(p.SupportedPageList, 4, ValueOf(p.PageLength), *p.Data);
  p.DebugPrint();
  return failure.empty() ? Error() : Error(std::move(failure));
}

std::string Page00::String() const { return TextOf(*this); }
void Page00::DebugPrint() const { DebugPrintPage(*this); }

}  // namespace veltrane::scsi::ses
