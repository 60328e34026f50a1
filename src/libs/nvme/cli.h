// How the package reaches NVMe controllers: only through the NVMe
// command-line tool, run by the shared command runner with argument lists.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "libs/logx/exec.h"
#include "platform/error/error.h"

namespace veltrane::nvme {

// The prefix of every NVMe command; each command is a new list made of it,
// the sub-command and its arguments.
extern const std::vector<std::string> NvmeCliCmd;

// True for a controller ("/dev/nvme3") or namespace ("/dev/nvme3n1") device
// path: the only handles the package hands to the tool.
bool ValidHandle(std::string_view handle);

// NvmeCliCmd followed by `args`.
std::vector<std::string> Command(std::initializer_list<std::string_view> args);

// No error when the NVMe tool runs ("nvme --version"); else the error (also
// logged as a warning).
Error CliAppInstalled(const logx::ExecSource& execSource);

}  // namespace veltrane::nvme
