/*
 * Builds argument lists for the NVMe command-line tool, each argument an element of its own, and
 * checks device paths and the tool's presence.
 */
#include "libs/nvme/cli.h"

#include <re2/re2.h>

#include "libs/logx/log.h"

namespace veltrane::nvme {

const std::vector<std::string> NvmeCliCmd = {"sudo", "nvme"};

bool ValidHandle(std::string_view handle) {
  // The namespace part is optional and nothing may follow it: "/dev/nvme0n1" passes,
  // "/dev/nvme0n1p2" does not.
  static const RE2 re(R"(^/dev/nvme[0-9]+(n[0-9]+)?$)");
  return RE2::FullMatch(re2::StringPiece(handle.data(), handle.size()), re);
}

std::vector<std::string> Command(std::initializer_list<std::string_view> args) {
  std::vector<std::string> cmd;
  cmd.reserve(NvmeCliCmd.size() + args.size());
  cmd.insert(cmd.end(), NvmeCliCmd.begin(), NvmeCliCmd.end());
  for (std::string_view a : args) cmd.emplace_back(a);
  return cmd;
}

Error CliAppInstalled(const logx::ExecSource& execSource) {
  auto res = execSource.LoggedExec({"sudo", "nvme", "--version"});
  // Only the exit code decides; the printed version is not looked at.
  if (res.Err.ReturnCode == 0) return {};
  Error err(
      "The nvme cli app is not installed or not on the path.Unexpected behavior, including app crashes, may result.");
  logx::Warning.Printf("%+v", err);
  return err;
}

}  // namespace veltrane::nvme
