// String In.
#include "libs/scsi/ses/internal.h"

namespace veltrane::scsi::ses {

using namespace internal;

Error Pages::GetPage04(const logx::ExecSource* execSource) {
  logx::Debug.Printf("Calling GetPage04 for %v", DeviceHandle);
  ses::Page04& p = MakePage(Page04);
  std::string failure = Fetch(*this, p, 0x04, execSource);
  LoadHeader(p, nullptr);
  p.DebugPrint();
  return failure.empty() ? Error() : Error(std::move(failure));
}

std::string Page04::String() const { return TextOf(*this); }
void Page04::DebugPrint() const { DebugPrintPage(*this); }

}  // namespace veltrane::scsi::ses
