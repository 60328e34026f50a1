/*
 * Turns shell commands into yes-or-no answers about the host's tools, with a warning when the
 * answer is no. The version checks go by the exit status alone. The module checks go through
 * Module, which hands the command's text and exit status to ModuleDocumented for the decision.
 */
#include "libs/orchestration/orchestration.h"

#include <string>

#include "libs/logx/log.h"
#include "platform/error/error.h"

namespace veltrane::orchestration {

namespace {

constexpr const char* kMayResult = "Unexpected behavior, including app crashes, may result.";

// `what` opens the logged sentence, so callers pass a subject such as "The Python 3".
void Missing(const std::string& what) {
  logx::Warning.Printf("%+v", Error(what + " is not installed or not on the path. " + kMayResult));
}

bool ExitsZero(const logx::ExecSource& exs, const std::string& line, const std::string& what) {
  auto [out, err] = exs.LoggedShell(line);
  if (err.ReturnCode == 0) return true;
  Missing(what);
  return false;
}

std::string Upper(std::string s) {
  // toupper accepts only unsigned char values and EOF, so a char that is negative (a byte of
  // non-ASCII text) has to be cast first.
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

bool Module(const logx::ExecSource& exs, const std::string& name) {
  // ansible-doc exits 0 for a module it does not know and says so on its
  // standard error only: the documentation on standard output decides.
  auto [out, err] = exs.LoggedShell("sudo ansible-doc " + name);
  if (ModuleDocumented(name, out, err.ReturnCode)) return true;
  Missing("The TMQ " + name + " for Ansible module");
  return false;
}

}  // namespace

bool ModuleDocumented(const std::string& name, const std::string& out, int rc) {
  if (rc != 0) return false;
  // This warning contains the module's name, so without this test the search below would take it
  // for documentation.
  if (out.find("[WARNING]: module " + name + " not found in") != std::string::npos) return false;
  return Upper(out).find(Upper(name)) != std::string::npos;
}

bool AnsibleInstalled(const logx::ExecSource& exs) {
  // A command that could not start (-1) is no control node either.
  return ExitsZero(exs, "sudo ansible --version", "The Ansible Control Node");
}

bool Python3Installed(const logx::ExecSource& exs) {
  return ExitsZero(exs, "sudo python3 --version", "The Python 3");
}

bool TMQInfoModule(const logx::ExecSource& exs) {
  return Module(exs, "community.general.tmq_redfish_info") && Module(exs, "community.general.dralt_info");
}

bool TMQCommandModule(const logx::ExecSource& exs) {
  return Module(exs, "community.general.tmq_redfish_command") && Module(exs, "community.general.dralt_command");
}

bool NslookupInstalled(const logx::ExecSource& exs) {
  auto [out, err] = exs.LoggedShell("sudo nslookup -version");
  if (err.ReturnCode == 0) return true;
  logx::Warning.Printf("%+v", Error(std::string("nslookup is not installed or not on the path. ") + kMayResult));
  return false;
}

}  // namespace veltrane::orchestration
