// Threshold In.
#include "libs/scsi/ses/internal.h"

namespace veltrane::scsi::ses {

using namespace internal;

Error Pages::GetPage05(const logx::ExecSource* execSource) {
  logx::Debug.Printf("Calling GetPage05 for %v", DeviceHandle);
  ses::Page05& p = MakePage(Page05);
  std::string errText;
  if (!Page01) {
    Page01 = std::make_unique<ses::Page01>();
    if (Error err = GetPage01(execSource)) errText = err.Message();
  }
  std::string failure = Fetch(*this, p, 0x05, execSource);
  LoadHeader(p, nullptr);
  p.DebugPrint();
  if (!errText.empty()) return Error(std::move(errText));
  return failure.empty() ? Error() : Error(std::move(failure));
}

std::string Page05::String() const { return TextOf(*this); }
void Page05::DebugPrint() const { DebugPrintPage(*this); }

}  // namespace veltrane::scsi::ses
