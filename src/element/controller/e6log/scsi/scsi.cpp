/*
 * Reads the log piece by piece, handing each piece to the sink before the next read starts, so
 * nothing is gathered here.
 */
#include "element/controller/e6log/scsi/scsi.h"

#include "platform/fmt/fmt.h"

namespace veltrane::element::controller::e6log::scsi {

logx::CmdError sgCommand(std::string_view command, const std::string& handle, const logx::ExecSource& runner,
                         const Sink& sink) {
  std::vector<std::string> args{"sudo", std::string(command), handle, "-b", "-r", "0x2000", "E6", "00", "03",
                                "", "", "", "00", "20", "10", "00"};
  for (unsigned offset = 0; offset <= 0x100000; offset += 0x1000) {
    // Arguments 9 to 11 carry the offset, high byte first, as two hex digits each: 0x12000 becomes
    // "01", "20", "00".
    args[9] = fmt::Sprintf("%02x", (offset >> 16) & 0xff);
    args[10] = fmt::Sprintf("%02x", (offset >> 8) & 0xff);
    args[11] = fmt::Sprintf("%02x", offset & 0xff);
    logx::CmdResult res = runner.LoggedExec(args, {.raw = true});
    if (res.Err.ReturnCode != 0) return res.Err;
    if (Error err = sink(res.Output)) return {err.Message(), 1};
  }
  return {};
}

}  // namespace veltrane::element::controller::e6log::scsi
