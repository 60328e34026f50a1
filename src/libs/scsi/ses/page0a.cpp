// Additional element status.
#include "libs/scsi/ses/internal.h"

namespace veltrane::scsi::ses {

using namespace internal;

Error Pages::GetPage0A(const logx::ExecSource* execSource) {
  logx::Debug.Printf("Calling GetPage0A for %v", DeviceHandle);
  ses::Page0A& p = MakePage(Page0A);
  std::string errText;
  if (!Page01) {
    Page01 = std::make_unique<ses::Page01>();
    if (Error err = GetPage01(execSource)) errText = err.Message();
  }
  if (!Page07) {
    Page07 = std::make_unique<ses::Page07>();
    if (Error err = GetPage07(execSource)) errText += err.Message();
  }
  std::string failure = Fetch(*this, p, 0x0A, execSource);
  LoadHeader(p, nullptr);
  p.DebugPrint();
  if (!errText.empty()) return Error(std::move(errText));
  return failure.empty() ? Error() : Error(std::move(failure));
}

std::string Page0A::String() const { return TextOf(*this); }
void Page0A::DebugPrint() const { DebugPrintPage(*this); }

}  // namespace veltrane::scsi::ses
