// The E6 log read of an I/O module: 257 vendor reads (operation E6h, page
// 03h) of the log at offsets 000000h to 100000h in steps of 1000h.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "libs/logx/exec.h"
#include "platform/error/error.h"

namespace veltrane::element::controller::e6log::scsi {

inline constexpr std::string_view sgRawCmd = "sg_raw";

// Receives each read's output, every byte as the tool wrote it, in offset
// order.
using Sink = std::function<Error(std::string_view)>;

// Runs the reads with `command` (sg_raw) on `handle`. The first failing
// read ends them and its outcome is returned; a sink failure ends them with
// return code 1 and the sink's error.
logx::CmdError sgCommand(std::string_view command, const std::string& handle, const logx::ExecSource& runner,
                         const Sink& sink);

}  // namespace veltrane::element::controller::e6log::scsi
