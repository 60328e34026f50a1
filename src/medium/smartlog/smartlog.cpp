/*
 * Runs sg_inq on a valid handle and passes the drive to the reader whose protocol word turns up
 * first; a bad handle or a failed command returns an error and no document.
 */
#include "medium/smartlog/smartlog.h"

#include "libs/logx/log.h"
#include "medium/smartlog/ata/ata.h"
#include "medium/smartlog/nvme/nvme.h"
#include "medium/smartlog/scsi/scsi.h"

namespace veltrane::medium::smartlog {

Result SmartLog(std::string_view handle, const logx::ExecSource& runner, bool /*deviceInfo*/) {
  if (!ValidHandle(handle)) {
    logx::CmdError err = InvalidHandle(handle);
    logx::Warning.Printf("Calling device error:%s", err.Stderr);
    return {std::nullopt, std::move(err)};
  }
  logx::CmdResult inq = runner.LoggedExec({"sudo", "sg_inq", std::string(handle), "-e"});
  if (inq.Err.ReturnCode != 0) {
    logx::Warning.Printf("Calling device error:%s", inq.Err.Stderr);
    return {std::nullopt, std::move(inq.Err)};
  }
  const std::string& out = inq.Output;
  // The order of the tests decides: output that holds both "ATA" and "SCSI" goes to the ATA
  // reader.
  if (out.find("ATA") != std::string::npos) return ata::AtaSmartData(handle, runner);
  if (out.find("SCSI") != std::string::npos) return scsi::ScsiSmartData(handle, runner);
  // The excluded model falls through to the unsupported document below.
  if (out.find("NVM") != std::string::npos && out.find("Varnex Vessa24") == std::string::npos)
    return nvme::NvmeSmartData(handle, runner);

  logx::Debug.Printf("SMART Data Retrieval: No Protocol Matched %+v", handle);
  // The return code is 0 here, so this counts as a successful read.
  return {json::Marshal(SmartData{}), std::move(inq.Err)};
}

}  // namespace veltrane::medium::smartlog
