/*
 * Checks that the sg3_utils tools can be run by asking sg_inq for its version; any nonzero return
 * code yields a logged error.
 */
#include "libs/scsi/sgutils.h"

#include "libs/logx/log.h"

namespace veltrane::scsi {

Error SgutilsInstalled(const logx::ExecSource& execSource) {
  auto res = execSource.LoggedExec({"sg_inq", "--version"});
  if (res.Err.ReturnCode == 0) return {};
  Error err(
      "The sg_inq app is not installed or not on the path.Unexpected behavior, including app crashes, may result.");
  logx::Warning.Printf("%+v", err);
  return err;
}

}  // namespace veltrane::scsi
