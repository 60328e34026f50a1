#include "system/ipdiscovery.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <re2/re2.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <algorithm>
#include <cstdio>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <tuple>

#include "global/devicetype.h"
#include "global/servers.h"
#include "global/context.h"
#include "global/settings.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/address.h"
#include "libs/osx/hostname.h"
#include "platform/fmt/fmt.h"
#include "platform/sync/notices.h"

namespace veltrane::system {

namespace {

// Callers that arrive while a run is under way share the next run instead of
// each making its own after it: every caller still gets a run that started
// after it arrived, and a burst of doorbell requests costs two runs.
struct Flight {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t started = 0;   // runs started
  uint64_t finished = 0;  // the last run that finished
  bool running = false;
};

// What a run found depends on the host's addresses and on these inputs; a
// run is skipped while none of them changed since the last one.
struct Inputs {
  std::string docker;  // TIRN_DOCKER
  bool hides = false;  // the device type hides internal addresses
  bool operator==(const Inputs&) const = default;
};

bool HidesAddresses();

Inputs CurrentInputs() {
  const char* docker = getenv("TIRN_DOCKER");
  return {docker != nullptr ? docker : "", HidesAddresses()};
}

// The kernel's address and link notices, read without waiting: any notice
// (or a lost one) means the addresses may have changed. Opened before the
// first run reads the interfaces, so no change slips between them.
class AddressWatch {
 public:
  // Opens the socket when it is not open; false when there is none (every
  // run then reads the interfaces again). Under discoveryMu.
  bool Open() {
    if (fd_.load() >= 0) return true;
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return false;
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(fd);
      return false;
    }
    notice_ = sync::Notices::Host().Watch(fd);
    fd_.store(fd);
    return true;
  }
  // Under discoveryMu, with no caller inside Changed (tests).
  void Close() {
    const int fd = fd_.exchange(-1);
    if (fd < 0) return;
    sync::Notices::Host().Unwatch(fd, notice_);
    notice_ = -1;
    close(fd);
  }
  // Whether a notice came since the last call (true without a socket). The
  // socket is read only when the host's notices show it readable.
  bool Changed() {
    const int fd = fd_.load();
    if (fd < 0) return true;
    if (!sync::Notices::Host().Readable(notice_)) return false;
    bool changed = false;
    char buf[8192];
    for (;;) {
      const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0 || (n < 0 && errno == ENOBUFS)) {  // a notice, or notices lost
        changed = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return changed;
      return true;
    }
  }

 private:
  std::atomic<int> fd_{-1};
  int notice_ = -1;  // the socket's bit among the host's notices; set before fd_
};

// What host-address discovery keeps between runs: its lock and settings,
// the run in flight, the address watch and what the last run was made of.
struct IPDiscoveryState {
  // Serialises whole runs, so that both lists and the printed flag change together.
  std::mutex discoveryMu;
  bool urlsPrinted = false;
  Flight flight;
  AddressWatch addressWatch;
  // Set when a caller saw a notice (or the filters changed), cleared when a
  // run begins; while it is set every caller waits for a run of its own.
  std::atomic<bool> stale{true};
  // The inputs of the last run.
  std::shared_mutex inputsMu;
  Inputs lastInputs;

  // Set by DoInit.
  const logx::ExecSource* runner = nullptr;
  std::string addressFilter;
  std::string interfaceFilter;
  double multiplier = 1.0;
};
IPDiscoveryState ipd;

const RE2& HiddenPattern() {
  static const RE2 re(R"(^169\.254\.0\.|127\.0\.0\.[0-9]{1,3}|^::$|^::1$|^fe80:)");
  return re;
}

std::string LowerTrimmed(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  std::string out(s.substr(b, e - b + 1));
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool HidesAddresses() {
  switch (global::DeviceType) {
    case global::DeviceComputeN:
    case global::DeviceZantheProxyN:
    case global::DeviceZantheEMIN:
    case global::DeviceTollenCrestN:
    case global::DeviceSaranthStorageBladeN:
    case global::DeviceSaranthBMCBladeN:
    case global::DeviceTIRNN:
      return true;
    default:
      return false;
  }
}

}  // namespace

void DoInit(const logx::ExecSource* execSource, const std::string& ifaceIP, const std::string& ifaceName,
            double timeoutMultiplier) {
  std::lock_guard lock(ipd.discoveryMu);
  ipd.stale.store(true);
  ipd.runner = execSource;
  ipd.addressFilter = ifaceIP;
  ipd.interfaceFilter = ifaceName;
  ipd.multiplier = timeoutMultiplier;
}

double TimeoutMultiplier() {
  std::lock_guard lock(ipd.discoveryMu);
  return ipd.multiplier;
}

const logx::ExecSource* Runner() {
  std::lock_guard lock(ipd.discoveryMu);
  return ipd.runner;
}

std::vector<std::string> platformHostIPsFilter(std::vector<std::string>& addresses) {
  std::vector<std::string> removed;
  if (!HidesAddresses()) return removed;
  std::vector<std::string> kept;
  for (auto& a : addresses) {
    if (RE2::PartialMatch(LowerTrimmed(a), HiddenPattern())) {
      logx::Debug.Printf("Filtering IP: %s", a);
      removed.push_back(std::move(a));
    } else {
      logx::Debug.Printf("Not filtering IP: %s", a);
      kept.push_back(std::move(a));
    }
  }
  addresses = std::move(kept);
  return removed;
}

std::string AccessURLs(const std::vector<std::string>& addresses, const std::optional<int>& httpPort,
                       const std::optional<int>& httpsPort) {
  std::string out = "Veltrane API Resource Access URI(s) connection options:\n";
  for (const auto& a : addresses) {
    // IPv4, also in its IPv4-mapped IPv6 form, is written as it is.
    const bool v4 = netx::httpx::IsIPv4Address(a) &&
                    (a.find(':') == std::string::npos || LowerTrimmed(a).rfind("::ffff:", 0) == 0);
    const std::string host = v4 ? a : "[" + a + "]";
    if (httpPort) out += "    http://" + host + ":" + std::to_string(*httpPort) + "/Query/\n";
    if (httpsPort) out += "    https://" + host + ":" + std::to_string(*httpsPort) + "/Query/\n";
  }
  return out;
}

static void discoverOnce();

void IPDiscovery() {
  // Nothing changed since the last run: its lists stand.
  if (ipd.addressWatch.Changed()) ipd.stale.store(true);
  if (!ipd.stale.load()) {
    const Inputs now = CurrentInputs();
    std::shared_lock lock(ipd.inputsMu);
    if (!ipd.stale.load() && ipd.lastInputs == now) return;
  }
  std::unique_lock lk(ipd.flight.mu);
  const uint64_t need = ipd.flight.started + 1;
  for (;;) {
    if (ipd.flight.finished >= need) return;
    if (!ipd.flight.running) break;
    ipd.flight.cv.wait(lk);
  }
  ipd.flight.running = true;
  const uint64_t mine = ++ipd.flight.started;
  lk.unlock();
  try {
    discoverOnce();
  } catch (...) {
    lk.lock();
    ipd.flight.running = false;
    ipd.flight.cv.notify_all();
    throw;
  }
  lk.lock();
  ipd.flight.finished = mine;
  ipd.flight.running = false;
  ipd.flight.cv.notify_all();
}

static void discoverOnce() {
  std::lock_guard lock(ipd.discoveryMu);
  // A notice that comes while this run reads marks the next one stale.
  const bool watched = ipd.addressWatch.Open();
  ipd.stale.store(!watched);
  const Inputs inputs = CurrentInputs();
  {
    std::unique_lock in(ipd.inputsMu);
    ipd.lastInputs = inputs;
  }
  std::vector<std::string> list;
  const std::string& dockerValue = inputs.docker;
  if (dockerValue == "true") {
    logx::Debug.Print("TIRN Application is running in docker");
    if (!ipd.addressFilter.empty()) {
      logx::Info.Printf("Host IP Address %s", ipd.addressFilter);
      list.push_back(ipd.addressFilter);
    }
  } else if (!dockerValue.empty()) {
    // another container setting: no address of its own
  } else if (!ipd.addressFilter.empty() || !ipd.interfaceFilter.empty()) {
    logx::Info.Print("Explicit Interface IP or Interface Name or both, passed as arguments");
    Error err;
    std::tie(list, err) = osx::FindIP(ipd.addressFilter, ipd.interfaceFilter);
    if (err) {
      logx::Warning.Print("The IP specified with ifaceip was not found; binding to localhost.");
      list = {"localhost"};
    }
  } else {
    list = osx::FindIP(R"([a-fA-F0-9:\.]*)", ".*").first;
  }

  auto hidden = platformHostIPsFilter(list);
  if (!ipd.urlsPrinted) {
    std::optional<int> httpPort, httpsPort;
    {
      std::shared_lock settings(global::Ctx().settings.lock);
      httpPort = global::Ctx().servers.httpPort;
      httpsPort = global::Ctx().servers.httpsPort;
    }
    std::fputs(AccessURLs(list, httpPort, httpsPort).c_str(), stdout);
    std::fflush(stdout);
    ipd.urlsPrinted = true;
  }
  std::unique_lock settings(global::Ctx().settings.lock);
  global::Ctx().settings.hostHiddenIPs = std::move(hidden);
  global::Ctx().settings.hostIPs = std::move(list);
}

void ResetForTest() {
  std::lock_guard lock(ipd.discoveryMu);
  ipd.stale.store(true);
  ipd.addressWatch.Close();
  ipd.urlsPrinted = false;
}

}  // namespace veltrane::system
