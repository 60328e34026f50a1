// String In, and the vendor commands sent as String Out pages.
#include "libs/scsi/ses/internal.h"
#include "platform/fmt/fmt.h"

namespace veltrane::scsi::ses {

using namespace internal;

// Reads the String In page into its record and, in the other direction, sends power and reboot
// requests as four-byte payloads. The request methods choose a payload and hand it to
// ModifyPage04Item, which runs sg_ses. None of them changes the stored Page04; GetPage04 fills
// that.
Error Pages::GetPage04(const logx::ExecSource* execSource) {
  return ReadPage(*this, Page04, 0x04, Needs::Nothing, execSource, [](ses::Page04& p, std::string_view d) {
    LoadHeader(p, &p.Oblsolete);
    Load(p.PrimarySubenclosureStringIOData, 4, ValueOf(p.PageLength), d);
  });
}

std::string Page04::String() const { return TextOf(*this); }
void Page04::DebugPrint() const { DebugPrintPage(*this); }

logx::CmdError Pages::ModifyPage04Item(const std::string& deviceHandle, const std::string& newValue,
                                       const logx::ExecSource* execSource) const {
  logx::Debug.Printf("Item newValue:%+v", newValue);
  // Both checks come before the runner is used, so a refusal means that no command was started.
  if (!ValidDeviceHandle(deviceHandle))
    return Refused(fmt::Sprintf("SES String Out refused: device handle %q is not a device path", deviceHandle));
  if (execSource == nullptr) return Refused("SES String Out needs a command runner");
  return execSource
      ->LoggedExec({"sudo", "sg_ses", deviceHandle, "-p4", "--control", "--data=" + newValue})
      .Err;
}

logx::CmdError Pages::PowerModeEnclosure(const std::string& deviceHandle, const logx::ExecSource* execSource,
                                         int64_t powerState) const {
  constexpr int64_t kOn = 2;
  // Each power state other than 2 takes the second payload, 0 and negative values included.
  return ModifyPage04Item(deviceHandle, powerState == kOn ? "02,00,00,00" : "03,00,00,00", execSource);
}

logx::CmdError Pages::RebootEnclosure(const std::string& deviceHandle, const logx::ExecSource* execSource) const {
  return ModifyPage04Item(deviceHandle, "02,00,00,00", execSource);
}

// Matches the module name anywhere inside compID. The last payload byte selects the module, 00 for
// IOMA and 01 for IOMB; an ID with neither name sends nothing and returns ReturnCodeUnsupported.
logx::CmdError Pages::RebootIOM(const std::string& deviceHandle, const logx::ExecSource* execSource,
                                std::string_view compID) const {
  if (compID.find("ESCE_IOMA") != std::string_view::npos)
    return ModifyPage04Item(deviceHandle, "02,00,01,00", execSource);
  if (compID.find("ESCE_IOMB") != std::string_view::npos)
    return ModifyPage04Item(deviceHandle, "02,00,01,01", execSource);
  logx::Warning.Printf("RebootIOM: no I/O module for component %q; nothing sent", compID);
  return {fmt::Sprintf("RebootIOM: component %q is not an I/O module", compID), ReturnCodeUnsupported};
}

}  // namespace veltrane::scsi::ses
