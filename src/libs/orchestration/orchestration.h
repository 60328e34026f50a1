// The checks, made once at start-up of the access server, that the tools of
// the group operations can be run: the Ansible control node, Python 3, the
// maker's Ansible information and command modules, and nslookup. Each runs
// its command(s) through the shared runner and answers true or false,
// logging a warning for a missing tool; none stops start-up.
#pragma once

#include "libs/logx/exec.h"

namespace veltrane::orchestration {

// "sudo ansible --version" exits 0.
bool AnsibleInstalled(const logx::ExecSource& exs);
// "sudo python3 --version" exits 0.
bool Python3Installed(const logx::ExecSource& exs);
// "sudo ansible-doc" documents community.general.tmq_redfish_info and then
// community.general.dralt_info (the second is not asked for when the first
// is missing).
bool TMQInfoModule(const logx::ExecSource& exs);
// The same for community.general.tmq_redfish_command and
// community.general.dralt_command.
bool TMQCommandModule(const logx::ExecSource& exs);
// "sudo nslookup -version" exits 0.
bool NslookupInstalled(const logx::ExecSource& exs);

// Whether ansible-doc's standard output `out` (exit status `rc`) documents
// module `name`: a zero exit, no "not found" warning for it, and its name
// (in any letter case) in the text.
bool ModuleDocumented(const std::string& name, const std::string& out, int rc);

}  // namespace veltrane::orchestration
