// The SCSI generic utilities (sg3_utils) that every SCSI command and SES
// page of the service goes through; the service opens no device node itself.
#pragma once

#include "libs/logx/exec.h"
#include "platform/error/error.h"

namespace veltrane::scsi {

// An error (also logged as a warning) when sg_inq cannot be run.
Error SgutilsInstalled(const logx::ExecSource& execSource);

}  // namespace veltrane::scsi
