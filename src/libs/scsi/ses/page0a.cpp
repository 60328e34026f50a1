// Additional element status.
#include "libs/scsi/ses/internal.h"

namespace veltrane::scsi::ses {

using namespace internal;

Error Pages::GetPage0A(const logx::ExecSource* execSource) {
  logx::Debug.Printf("Calling GetPage0A for %v", DeviceHandle);
  ses::Page0A& p = MakePage(Page0A);
  std::string errText = ReadConfigurationAndNames(*this, execSource);
  std::string failure = Fetch(*this, p, 0x0A, execSource);
  LoadHeader(p, nullptr);
  p.DebugPrint();
  if (!errText.empty()) return Error(std::move(errText));
  return failure.empty() ? Error() : Error(std::move(failure));
}

std::string Page0A::String() const { return TextOf(*this); }
void Page0A::DebugPrint() const { DebugPrintPage(*this); }

}  // namespace veltrane::scsi::ses
