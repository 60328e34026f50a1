/*
 * Answers questions about one network interface: its speed, link state, cable, default gateway and
 * whether it uses DHCP. Each public function first puts the name through CheckName, because the
 * name is later pasted into shell lines and paths. When ReadsKernel allows it, facts can come
 * straight from files under /sys and /proc; otherwise they are parsed out of commands run through
 * the caller's runner. IsDhcp works differently: it asks several configuration sources in turn and
 * takes the first that answers without an error.
 */
#include "libs/osx/netif.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <algorithm>
#include <vector>

#include "libs/logx/log.h"
#include "libs/osx/hostfacts.h"
#include "libs/osx/ifname.h"
#include "libs/osx/kernelfiles.h"
#include "libs/osx/textutil.h"
#include "platform/error/oserror.h"
#include "platform/file/file.h"
#include "platform/fmt/fmt.h"

namespace veltrane::osx {

// Both paths are plain variables read on every check without a lock, so they must not be changed
// while a check may be running.
std::string NetworkInterfacesFilePath = "/etc/network/interfaces";
std::string NetplanDirectory = "/etc/netplan";

namespace {

bool CheckName(const std::string& iface) {
  if (ValidInterfaceName(iface)) return true;
  logx::Warning.Printf("Invalid interface name:%q", iface);
  return false;
}

int64_t Atoi(std::string_view s) { return ParseInt64(s).first; }

// For a regular expression: the name with its dots taken literally.
std::string LiteralName(const std::string& iface) {
  // "eth0.100" becomes "eth0\.100". The dot is the only character CheckName lets through that has
  // a special meaning in a grep -E pattern at this place.
  std::string out;
  for (char c : iface) {
    if (c == '.') out += '\\';
    out += c;
  }
  return out;
}

// True unless reading the file fails because it does not exist.
bool fileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// A missing or unreadable file is an error, not a "no": IsDhcp stops at the first answer without
// an error, so a plain false here would keep it from asking netplan and nmcli.
std::pair<bool, Error> checkInterfaces() {
  if (!fileExists(NetworkInterfacesFilePath)) return {false, Error(NetworkInterfacesFilePath + " not found")};
  std::string text;
  if (Error err = file::Read(NetworkInterfacesFilePath, text)) return {false, err};
  // Any interface configured for DHCP counts, whichever it is.
  return {Contains(text, "dhcp"), {}};
}

std::pair<bool, Error> checkNetplan(const std::string& iface) {
  DIR* dir = opendir(NetplanDirectory.c_str());
  if (dir == nullptr) return {false, PathError("open", NetplanDirectory, errno)};
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  closedir(dir);
  // readdir gives names in no fixed order; sorting makes the same file answer each time when
  // several name the interface.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::string path = NetplanDirectory + "/" + name;
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    std::string text;
    // One unreadable file ends the whole check, even if a later file names the interface; IsDhcp
    // then goes on to nmcli.
    if (Error err = file::Read(path, text)) return {false, err};
    // The first file that names the interface answers (the name may stand
    // inside a longer one).
    if (Contains(text, iface)) return {Contains(text, "dhcp4: true") || Contains(text, "dhcp6: true"), {}};
  }
  return {false, Error("no valid netplan configuration found")};
}

// True when an executable `name` stands in a directory of PATH.
bool OnPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (true) {
    const size_t colon = dirs.find(':');
    const std::string dir(dirs.substr(0, colon));
    // An empty PATH entry stands for the current directory, as in the shell.
    const std::string file = (dir.empty() ? std::string(".") : dir) + "/" + std::string(name);
    if (::access(file.c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    dirs.remove_prefix(colon + 1);
  }
}

std::pair<bool, Error> checkNmcli(const logx::ExecSource& execSource, const std::string& iface) {
  // Without the tool on this machine the shell would only report it
  // missing: the same answer without starting one.
  if (ReadsKernel(execSource) && !OnPath("nmcli")) {
    Error err = fmt::Errorf("IsDhcp returned an error:%s", "exit status 127");
    logx::Warning.Printf("%v", err);
    return {false, err};
  }
  auto res = execSource.LoggedShell("sudo nmcli connection show " + logx::ShellQuote(iface));
  if (res.Err.ReturnCode != 0) {
    Error err = fmt::Errorf("IsDhcp returned an error:%s", res.Err.Stderr);
    logx::Warning.Printf("%v", err);
    return {false, err};
  }
  size_t pos = 0;
  const std::string& out = res.Output;
  while (pos <= out.size()) {
    size_t eol = out.find('\n', pos);
    if (eol == std::string::npos) eol = out.size();
    const std::string_view line = std::string_view(out).substr(pos, eol - pos);
    // The colon belongs to the match: it keeps out longer keys such as
    // connection.autoconnect-priority. The first matching line that holds yes or no decides;
    // without one the result is the error below.
    if (Contains(line, ".autoconnect:")) {
      if (Contains(line, "yes")) return {true, {}};
      if (Contains(line, "no")) return {false, {}};
    }
    pos = eol + 1;
  }
  Error err("IsDhcp via nmcli is Unknown");
  logx::Warning.Printf("%v", err);
  return {false, err};
}

}  // namespace

int64_t NetworkSpeed(const logx::ExecSource& execSource, const std::string& iface, bool switchPorts) {
  if (!CheckName(iface)) return 0;
  if (!switchPorts && ReadsKernel(execSource)) {
    std::string text;
    ReadKernelFile("/sys/class/net/" + iface + "/speed", text);
    // The kernel gives megabits per second, so "25000" becomes 25000000000.
    return Atoi(TrimSpace(text)) * 1000000;
  }
  auto res = execSource.LoggedShell("sudo grep . /sys/class/net/" + iface + "/speed");
  // Without switchPorts the result ends here, even after a failed grep. With it, a failure or
  // empty output leads on to the database.
  if ((!res.Output.empty() && res.Err.ReturnCode == 0) || !switchPorts) return Atoi(TrimSpace(res.Output)) * 1000000;

  // Switch ports without a speed file: the speed of the port's entry in the
  // configuration database.
  res = execSource.LoggedShell("redis-dump -d 4 -k  \"PORT|" + iface +
                               "\" -y  | grep \"speed\" | awk '{print $2}'");
  if (res.Err.ReturnCode != 0 || res.Output.size() < 3) {
    logx::Debug.Printf("Error getting speed: %s", res.Err.Stderr);
    return 0;
  }
  std::string v;
  for (char c : res.Output)
    if (c != '"') v += c;
  // An entry printed as "40000", with its quotes and comma has lost the quotes by now. White space
  // goes first, so that the comma is the last character when it is tested; 40000 then gives
  // 40000000000.
  std::string_view t = TrimSpace(v);
  if (!t.empty() && t.back() == ',') t.remove_suffix(1);  // a member before others
  return Atoi(t) * 1000000;
}

bool NetworkLinkStatus(const logx::ExecSource& execSource, const std::string& iface) {
  if (!CheckName(iface)) return false;
  // The state word `ip link` prints is the kernel's operational state.
  if (ReadsKernel(execSource)) {
    std::string state;
    ReadKernelFile("/sys/class/net/" + iface + "/operstate", state);
    // Just "up" counts. States such as "unknown", which the loopback device usually shows, give
    // false.
    return TrimSpace(state) == "up";
  }
  // In "2: eth0: <...> mtu 1500 qdisc mq state UP" the ninth word is the state.
  auto res = execSource.LoggedShell("sudo ip link show " + iface + " | awk ' {print $9}'");
  if (res.Err.ReturnCode != 0) {
    logx::Debug.Printf("Error getting link status: %s", res.Err.Stderr);
    return false;
  }
  if (res.Output == "UP") return true;
  if (res.Output == "DOWN") return false;
  // With a master device named on the line the state stands two words on.
  res = execSource.LoggedShell("sudo ip link show " + iface + " | awk ' {print $11}'");
  if (res.Err.ReturnCode != 0) logx::Debug.Printf("Error getting link status: %s", res.Err.Stderr);
  return res.Output == "UP";
}

bool NetworkCablePresent(const logx::ExecSource& execSource, const std::string& iface) {
  if (!CheckName(iface)) return false;
  if (ReadsKernel(execSource)) {
    std::string carrier;
    ReadKernelFile("/sys/class/net/" + iface + "/carrier", carrier);
    // The kernel refuses to read carrier while the interface is administratively down; the text
    // then stays empty and the answer is false.
    return TrimSpace(carrier) == "1";
  }
  auto res = execSource.LoggedShell("sudo grep . /sys/class/net/" + iface + "/carrier");
  // Status 1 is grep's "no line found". Other failing statuses fall through to the last line,
  // which gives false for them too, without a log entry.
  if (res.Err.ReturnCode == 1) {
    logx::Debug.Printf("Error getting cable present: %s", res.Err.Stderr);
    return false;
  }
  return res.Err.ReturnCode == 0 && TrimSpace(res.Output) == "1";
}

std::string IPGateway(const logx::ExecSource& execSource, const std::string& ifaceName, const std::string& inet,
                      const std::string& /*addr*/) {
  if (!CheckName(ifaceName)) return "";
  // Only the exact text "inet6" selects IPv6, here and in the command below; anything else means
  // IPv4.
  if (ReadsKernel(execSource)) return DefaultGateway(ifaceName, inet == "inet6");
  // The route's device is matched as a whole word: eth1 does not take the
  // default route of eth10.
  const std::string pattern = "^default.* dev " + LiteralName(ifaceName) + "( |$)";
  const std::string line =
      std::string(inet == "inet6" ? "ip -6 route" : "ip route") + " | grep -E " + logx::ShellQuote(pattern);
  auto res = execSource.LoggedShell(line);
  if (res.Err.ReturnCode != 0) {
    logx::Debug.Printf("%s", res.Err.Stderr);
    return "";
  }
  // "default via ADDRESS dev ..." (the first line when there are several).
  std::vector<std::string_view> pieces;
  std::string_view out = res.Output;
  for (size_t pos = 0; pieces.size() < 3;) {
    const size_t sp = out.find(' ', pos);
    pieces.push_back(out.substr(pos, sp == std::string_view::npos ? std::string_view::npos : sp - pos));
    if (sp == std::string_view::npos) break;
    pos = sp + 1;
  }
  if (pieces.size() > 2 && pieces[1] == "via") return std::string(pieces[2]);
  return "";
}

// The order of the sources matters: a "no" without an error is final and later ones are not asked.
// So when the interfaces file can be read it settles the answer alone, and nmcli is run only after
// both file checks have failed.
std::pair<bool, Error> IsDhcp(const logx::ExecSource& execSource, const std::string& iface,
                              const std::string& /*inet*/, const HostFacts& host) {
  if (!CheckName(iface)) return {false, fmt::Errorf("Invalid interface name:%q", iface)};
  if (auto [dhcp, err] = checkInterfaces(); !err) return {dhcp, {}};
  if (auto [dhcp, err] = checkNetplan(iface); !err) return {dhcp, {}};
  auto [dhcp, nmcliErr] = checkNmcli(execSource, iface);
  if (!nmcliErr) return {dhcp, {}};

  // GetOSFacts returns a copy, which can be lowered here without touching the shared facts; the
  // match below thus ignores case.
  std::string version = host.GetOSFacts().OSVersion;
  for (char& c : version)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (Contains(version, "centos") || Contains(version, "rhel")) {
    // The name stands unquoted in this path; that relies on the CheckName call at the top, which
    // lets no space, slash or quote through.
    auto res = execSource.LoggedShell("cat /etc/sysconfig/network-scripts/ifcfg-" + iface + " | grep \"BOOTPROTO\"");
    if (res.Err.ReturnCode != 0) {
      Error err = fmt::Errorf("IsDhcp returned an error:%s", res.Err.Stderr);
      logx::Warning.Printf("%v", err);
      return {false, Error(res.Err.Stderr)};
    }
    return {Contains(res.Output, "dhcp"), {}};
  }
  logx::Warning.Printf("IsDhcp could not be determined: %s", nmcliErr.Message());
  // When no source could answer, the caller gets the error from nmcli; those of the two file
  // checks are dropped.
  return {false, nmcliErr};
}

}  // namespace veltrane::osx
