// The device-node listings of the local host made from its directories
// instead of by processes: what "sudo sg_map", "sudo ls -1 /dev/sg* 2>&1"
// and "sudo ls -1 /dev/nvme*" print, read from <root>/dev and
// <root>/sys/class/scsi_generic. sg_map opens every generic node (tens of
// milliseconds), ls costs a shell, sudo and ls; these read a few directory
// entries and open no device.
//
//   if (auto listed = logx::ListNodes("/", "sudo sg_map", false)) use(listed->Output);
//   else run the command
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "libs/logx/exec.h"

namespace veltrane::logx {

// The answer the listing `line` would give on the host whose file system is
// under `root` ("/" for this one): the output (ending in a line end only
// when `raw`) and the exit status. Empty when `line` is not one of the
// listings or the directories hold something whose listing the tool might
// print otherwise (the caller then runs the command).
std::optional<CmdResult> ListNodes(const std::string& root, std::string_view line, bool raw);

}  // namespace veltrane::logx
