#include "libs/osx/hostname.h"

#include <sys/utsname.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>
#include <optional>

#include <re2/re2.h>

#include "libs/logx/log.h"
#include "libs/netx/interfaces.h"
#include "libs/osx/kernelfiles.h"
#include "libs/osx/textutil.h"
#include "platform/error/oserror.h"
#include "platform/file/file.h"
#include "platform/fmt/fmt.h"

namespace veltrane::osx {

namespace {

std::mutex hostMutex;

constexpr std::string_view kHostnameChars = "[^a-zA-Z0-9-\\.]";

Error LocalHostname(std::string& out) {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf) != 0) return Error(std::string("gethostname: ") + strerror(errno));
  out = TrimSpace(buf);
  return {};
}

void LookAtKernelNameAgain();

Error SetLocalHostname(std::string_view name) {
  if (sethostname(name.data(), name.size()) != 0) return Error(std::string("sethostname: ") + strerror(errno));
  LookAtKernelNameAgain();
  return {};
}

// Replaces a host file whole through a temporary file and a rename. Where
// the file is a mount point of its own (as /etc/hosts and /etc/hostname are
// in containers) the rename cannot replace it, and it is rewritten in place:
// the new bytes over the old ones, then cut to their length.
Error WriteHostFile(const std::string& path, std::string_view data, mode_t mode) {
  Error err = file::WriteAtomic(path, data, mode);
  if (!err || !file::Exists(path)) return err;
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  int e = 0;
  for (size_t off = 0; e == 0 && off < data.size();) {
    const ssize_t n = pwrite(fd, data.data() + off, data.size() - off, static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) e = n < 0 ? errno : EIO;
    else off += static_cast<size_t>(n);
  }
  if (e == 0 && ftruncate(fd, static_cast<off_t>(data.size())) != 0) e = errno;
  if (e == 0 && fchmod(fd, mode) != 0) e = errno;
  if (e == 0 && fsync(fd) != 0) e = errno;
  if (close(fd) != 0 && e == 0) e = errno;
  return e == 0 ? Error() : PathError("write", path, e);
}

// The name column entry `word` renamed from `from` to `to`: the name
// itself, and a full name whose first label is the old name ("web1.lab.example"
// becomes "web2.lab.example"; a new name that is itself a full name replaces
// it whole). Any other entry ("web10", "web1-bmc") is none of the host's own.
std::optional<std::string> Renamed(std::string_view word, std::string_view from, std::string_view to) {
  if (word == from) return std::string(to);
  if (from.empty() || word.size() <= from.size() || !word.starts_with(from) || word[from.size()] != '.')
    return std::nullopt;
  if (to.find('.') != std::string_view::npos) return std::string(to);
  std::string out(to);
  out += word.substr(from.size());
  return out;
}

// /etc/hosts with every name column entry of the host's own name renamed
// (Renamed); addresses, comments, other names and the layout stay as they
// were.
std::string ReplaceHostName(std::string_view hosts, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(hosts.size() + 64);
  size_t pos = 0;
  while (pos < hosts.size()) {
    size_t eol = hosts.find('\n', pos);
    if (eol == std::string_view::npos) eol = hosts.size();
    const std::string_view line = hosts.substr(pos, eol - pos);
    const size_t hash = line.find('#');
    const size_t end = hash == std::string_view::npos ? line.size() : hash;
    size_t i = 0;
    int column = 0;
    while (i < end) {
      if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
        out += line[i++];
        continue;
      }
      size_t j = i;
      while (j < end && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
      const std::string_view word = line.substr(i, j - i);
      std::optional<std::string> renamed = column > 0 ? Renamed(word, from, to) : std::nullopt;
      out += renamed ? std::string_view(*renamed) : word;
      ++column;
      i = j;
    }
    out += line.substr(end);
    if (eol < hosts.size()) out += '\n';
    pos = eol + 1;
  }
  return out;
}

}  // namespace

namespace {

std::string ReadHostname(const logx::ExecSource& execSource) {
  auto res = execSource.LoggedExec({"hostname"});
  if (res.Err.ReturnCode != 0) {
    logx::Warning.Printf("Name returned an error:%s", res.Err.Stderr);
    return "";
  }
  return std::string(TrimSpace(res.Output));
}

// The tool's answer kept with the kernel's name it was read under: asked
// again only when the kernel's name changed since. The kernel's name is
// looked at once a second at most.
struct KeptName {
  std::mutex mu;
  std::string kernelName;
  std::string answer;
  bool valid = false;
  int64_t lookedAt = -1;  // the second of the coarse monotonic clock
};
KeptName& Kept() {
  static KeptName* k = new KeptName();
  return *k;
}

// The name changed here is seen by the next request.
void LookAtKernelNameAgain() {
  KeptName& k = Kept();
  std::lock_guard lock(k.mu);
  k.lookedAt = -1;
}

}  // namespace

std::string OSHostname(const logx::ExecSource& execSource) {
  if (!ReadsKernel(execSource)) return ReadHostname(execSource);
  KeptName& k = Kept();
  timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  std::lock_guard lock(k.mu);
  if (k.valid && k.lookedAt == now.tv_sec) return k.answer;
  utsname u{};
  if (::uname(&u) != 0) return ReadHostname(execSource);
  const std::string_view kernelName = u.nodename;
  k.lookedAt = now.tv_sec;
  if (!k.valid || k.kernelName != kernelName) {
    k.answer = ReadHostname(execSource);
    k.kernelName = std::string(kernelName);
    // A failed read is asked again next time.
    k.valid = !k.answer.empty();
  }
  return k.answer;
}

Error ValidateHostname(const std::string& hostname) {
  static const RE2 bad{std::string(kHostnameChars)};
  Error err;
  if (hostname.empty()) {
    err = Error("hostname is empty. \n");
  } else if (hostname[0] == '-' || hostname[0] == '.') {
    err = fmt::Errorf("hostname started with invalid character, requested hostname:%s", hostname);
  } else if (RE2::PartialMatch(hostname, bad)) {
    err = fmt::Errorf("hostname included characters other than:%s, requested hostname:%s", kHostnameChars,
                      hostname);
  } else {
    size_t start = 0;
    for (;;) {
      const size_t dot = hostname.find('.', start);
      const std::string_view label =
          std::string_view(hostname).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      if (label.size() >= 64) {
        err = fmt::Errorf("hostname segment too long:%s, requested hostname:%s", label, hostname);
        break;
      }
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
  }
  if (err) logx::Error.Printf("%+v", err);
  return err;
}

Error SetOSHostname(const logx::ExecSource& /*execSource*/, const std::string& hostname) {
  std::lock_guard lock(hostMutex);
  // The change is made on the host the service runs on, so the name it
  // replaces is read there too (not on an exec host).
  std::string current;
  if (Error err = LocalHostname(current); err || current.empty()) {
    Error e("Could not get hostname");
    logx::Error.Printf("%+v", e);
    return e;
  }
  if (Error err = ValidateHostname(hostname)) return err;
  const std::string name(TrimSpace(hostname));

  if (Error err = SetLocalHostname(name)) {
    logx::Error.Printf("syscall.Sethostname resulted in error:%+v", err);
    return err;
  }
  if (Error err = WriteHostFile(HostnameFilePath, name + "\n", 0644)) {
    if (Error back = SetLocalHostname(current)) {
      logx::Error.Printf("Reseting to starting hostname resulted in error:%+v", back);
      return back;
    }
    logx::Error.Printf("Error writing %s file, hostname NOT changed, error:%+v", HostnameFilePath, err);
    return err;
  }

  std::string hosts;
  if (Error err = file::Read(HostsFilePath, hosts)) {
    logx::Error.Printf("Could not read %s, error:%+v", HostsFilePath, err);
    return err;
  }
  if (Error err = WriteHostFile(HostsFilePath, ReplaceHostName(hosts, current, name), 0644)) {
    logx::Error.Printf("Error writing %s file, hostname changed but hosts file not updated, error:%+v",
                       HostsFilePath, err);
    return err;
  }
  logx::Info.Printf("Hostname changed from:%s to:%s", current, name);
  return {};
}

std::pair<std::vector<std::string>, Error> FindIP(const std::string& filterIP, const std::string& filterIface) {
  std::unique_ptr<RE2> ipRe, ifaceRe;
  for (auto [text, re] : {std::pair{&filterIP, &ipRe}, std::pair{&filterIface, &ifaceRe}}) {
    if (text->empty()) continue;
    *re = std::make_unique<RE2>(*text, RE2::Quiet);
    if (!(*re)->ok()) {
      Error err = fmt::Errorf("Invalid address filter %q: %s", *text, (*re)->error());
      logx::Error.Printf("%v", err);
      return {{}, err};
    }
  }
  // A non-empty leftmost match, as the filters of the start-up flags mean.
  auto finds = [](const RE2& re, const std::string& s) {
    re2::StringPiece m;
    return re.Match(s, 0, s.size(), RE2::UNANCHORED, &m, 1) && !m.empty();
  };

  const netx::Interfaces ifaces = netx::NewInterfaces("");
  if (logx::Debug.Enabled()) {
    std::vector<std::string> names;
    for (const auto& i : ifaces) names.push_back(i->Name);
    logx::Debug.Printf("ifaces:%+v", names);
  }
  std::vector<std::string> out;
  for (const auto& iface : ifaces) {
    if (ifaceRe && !finds(*ifaceRe, iface->Name)) {
      logx::Debug.Printf("Skipped interface that did not meet filter; if:%+v", iface->Name);
      continue;
    }
    if (iface->IPAddresses.empty()) {
      logx::Debug.Printf("Skipping interface with no IP addresses, interface:%+v", iface->Name);
      continue;
    }
    for (const std::string& cidr : iface->IPAddresses) {
      if (ipRe && !finds(*ipRe, cidr)) {
        logx::Debug.Printf("Skipped IP that did not meet filter; ip:%v", cidr);
        continue;
      }
      std::string ip = cidr.substr(0, cidr.find('/'));
      if (std::find(out.begin(), out.end(), ip) != out.end()) continue;
      logx::Info.Printf("Found network interface:%+v @ %+v", iface->Name, ip);
      out.push_back(std::move(ip));
    }
  }
  if (out.empty()) return {out, Error("No valid IP address found for host matching:" + filterIP + " " + filterIface)};
  return {out, {}};
}

std::string LookupHostNameFromIPAddress(const std::string& ipAddress) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, ipAddress.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, ipAddress.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    len = sizeof *v6;
  }
  char host[NI_MAXHOST] = {};
  if (len == 0 || getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0 ||
      host[0] == 0) {
    logx::Debug.Printf("nslookup could not find a hostname for %s", ipAddress);
    return "";
  }
  return host;
}

std::string LookupIPAddressFromHostname(const logx::ExecSource& execSource, const std::string& hostname) {
  static const RE2 name("[A-Za-z0-9_][A-Za-z0-9_.-]{0,252}");
  if (!RE2::FullMatch(hostname, name)) {
    logx::Warning.Printf("nslookup failed, error:%s \n", fmt::Sprintf("not a host name:%q", hostname));
    return "";
  }
  // nslookup names its server on the first Address line; the second holds
  // the name's first address.
  const std::string line =
      "sudo nslookup " + logx::ShellQuote(hostname) + " | awk '/Address/ {n++; if (n == 2) print $2}'";
  auto res = execSource.LoggedShell(line);
  if (res.Err.ReturnCode != 0) {
    logx::Warning.Printf("nslookup failed, error:%s \n", res.Err.Stderr);
    return "";
  }
  return std::string(TrimSpace(res.Output));
}

}  // namespace veltrane::osx
