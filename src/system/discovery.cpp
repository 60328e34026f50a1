/*
 * Finds other instances of the service, Redfish enclosures and resource-manager hosts on the
 * network, and reads their documents. ipNetMaskRangeGen sweeps the enabled netmasks with TCP
 * connects, sorts the answering addresses through three HEAD probes and stores one URL list for
 * each kind in the settings. The three query functions take their hosts from the request's Netmask
 * parameters, else from those stored lists when a netmask is enabled, else from the addresses
 * around this host, and then read them with GET. Limits are bounded before a batch starts, and a
 * stop token ends the work early. The settings lock is held to copy values in or out, not across
 * network calls.
 */
#include "system/discovery.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "device/device.h"
#include "global/devicetype.h"
#include "global/servers.h"
#include "global/context.h"
#include "global/settings.h"
#include "libs/cim/records.h"
#include "libs/fabric/spdk/records.h"
#include "libs/netx/httpx/requestlog.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/address.h"
#include "libs/netx/httpx/uri.h"
#include "libs/osx/hostname.h"
#include "libs/schema/document.h"
#include "platform/fmt/fmt.h"
#include "global/escredentials.h"
#include "libs/redfishclient/redfishclient.h"
#include "system/ipdiscovery.h"
#include "system/redfishquery.h"

namespace veltrane::system {

namespace httpx = netx::httpx;
using httpx::URLCollectionData;

namespace {

// In milliseconds. Atomic because the scan's worker threads read it in Connect while another
// thread may be storing a new value.
std::atomic<int64_t> connectTimeoutMs{5000};

// The title of the resource manager's start page (an en dash in the middle).
constexpr std::string_view kOBLNTitle = "<title>Quorvane Orbeline \xE2\x80\x93 Standard</title>";

// A function static, compiled once at first use. It is used with PartialMatch, so either name may
// stand anywhere in the Server header.
const RE2& ProductServer() {
  static const RE2 re("Varnex API|Veltrane API");
  return re;
}
const RE2& RedfishPoweredBy() {
  static const RE2 re("Express");
  return re;
}
// RE2 objects cannot be copied, so the list points at the function's own statics. The Apache
// pattern needs a space after the version: "Apache/2.4.6 (X)" matches, as the letters after the
// space may be none, while a bare "Apache/2.4.6" does not. The other two must end with their
// version.
const std::vector<const RE2*>& OBLNServerPatterns() {
  static const RE2 apache("(Apache/[0-9]+.[0-9]+.[0-9]+ ([a-zA-Z]*))");
  static const RE2 iis("Microsoft-IIS/[0-9]+.[0-9]+$");
  static const RE2 ilom("Oracle-ILOM-Web-Server/[0-9]+.[0-9]+$");
  static const std::vector<const RE2*> all{&apache, &iis, &ilom};
  return all;
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again: "a" to "aa" turns "aba" into "aabaa". An empty search text would match at
// each position without end, hence the early return.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  if (from.empty()) return s;
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// False both for an answer without a response and for a response without headers, so callers that
// must tell these apart test Response first.
bool HasHeaders(const URLCollectionData& d) { return d.Response && !d.Response->header.All().empty(); }

// The limits of one query.
struct Limits {
  int headTimeout = global::HTTPDiscoveryTimeoutSeconds;
  int getTimeout = global::HTTPQueryTimeoutSeconds;
  int threads = global::HTTPThreads;

  // No batch runs with fewer than one worker or a time-out under a second.
  void Bound() {
    // Must come last, after settings and request parameters are in, since ApplyParameters lets a 0
    // through: a time-out of 0 becomes 1 here and one of 5000 becomes 3600.
    headTimeout = std::clamp(headTimeout, 1, 3600);
    getTimeout = std::clamp(getTimeout, 1, 3600);
    threads = std::clamp(threads, 1, static_cast<int>(kMaxConnectionTests));
  }
};

// The settings are 64-bit. They are capped at 1 << 20 before the cast so that a huge value cannot
// wrap into a small or negative int; the real range is set later by Bound.
Limits SettingsLimits() {
  auto d = informationStructure::NewDiscovery();
  Limits l;
  l.headTimeout = static_cast<int>(std::min<int64_t>(extractHTTPDiscoveryTimeoutSeconds(*d), 1 << 20));
  l.getTimeout = static_cast<int>(std::min<int64_t>(extractHTTPQueryTimeoutSeconds(*d), 1 << 20));
  l.threads = static_cast<int>(std::min<int64_t>(extractHTTPThreads(*d), 1 << 20));
  return l;
}

// The request's "DiscoveryTimeout", "QueryTimeout" and "Threads" over
// `l` (each given once as an integer), logged under `who`'s name.
void ApplyParameters(const http::Request& r, std::string_view who, Limits& l) {
  // Clamped while still a long long, because the cast to int could otherwise change a large value.
  // The log line shows the number as it was asked for, not as it was clamped.
  if (auto v = httpx::GetIntegerQueryParam(r.requestURI, "DiscoveryTimeout")) {
    l.headTimeout = static_cast<int>(std::clamp<long long>(*v, 0, 3600));
    logx::Debug.Printf("%s overriding discovery timeout: %v", who, *v);
  }
  if (auto v = httpx::GetIntegerQueryParam(r.requestURI, "QueryTimeout")) {
    l.getTimeout = static_cast<int>(std::clamp<long long>(*v, 0, 3600));
    logx::Debug.Printf("getSystemQuery overriding query timeout: %v", *v);
  }
  if (auto v = httpx::GetIntegerQueryParam(r.requestURI, "Threads")) {
    // The cap here just makes the cast fit; Bound then lowers the count to kMaxConnectionTests.
    l.threads = static_cast<int>(std::clamp<long long>(*v, 0, 1 << 20));
    logx::Debug.Printf("%s overriding HTTP threads: %v", who, *v);
  }
}

// Copies the list of pointers under the shared lock, so callers can walk it and open connections
// without holding the lock. The entries themselves stay shared with the settings.
std::vector<std::shared_ptr<global::NetMaskInfo>> NetmaskCopy() {
  std::shared_lock lock(global::Ctx().settings.lock);
  return global::Ctx().settings.netmasks;
}

// One connection test: true when `ip`:`port` accepts a connection within
// the time-out; else the error text.
bool Connect(const httpx::IP& ip, int port, std::string& err, int64_t timeoutMs = -1, std::stop_token stop = {}) {
  // Large enough for either address family and zeroed, so the fields not set below are 0.
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (ip.IsIPv4()) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    // The address bytes are copied as they stand and so must already be in network order; the port
    // is a host integer and goes through htons.
    std::memcpy(&a->sin_addr, ip.bytes.data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&a->sin6_addr, ip.bytes.data(), 16);
    len = sizeof(sockaddr_in6);
  }
  // Non-blocking, so connect returns at once and the wait can be cut short by poll below.
  // Close-on-exec keeps the socket out of programs started while a scan runs.
  const int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    err = std::strerror(errno);
    return false;
  }
  bool ok = false;
  // A connect may finish at once. EINPROGRESS is the usual case and means wait; another error is
  // final.
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) {
    ok = true;
  } else if (errno != EINPROGRESS) {
    err = std::strerror(errno);
  } else {
    // In short slices, so that a stopped scan does not wait out the time-out.
    pollfd p{fd, POLLOUT, 0};
    // A negative time-out, the default, selects the shared one; 0 polls once without waiting.
    int64_t left = timeoutMs >= 0 ? timeoutMs : connectTimeoutMs.load();
    int n = 0;
    // With 500 ms the slices are 200, 200 and 100, and the loop ends when the remainder drops to
    // -100. A stop request is noticed after the running slice, leaves n at 0 and is therefore
    // reported as a time-out.
    while ((n = poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 200)))) == 0 && (left -= 200) > 0 &&
           !stop.stop_requested()) {
    }
    if (n == 0) {
      err = "i/o timeout";
    } else if (n < 0) {
      err = std::strerror(errno);
    } else {
      // A refused connection also wakes poll, so a ready socket does not yet mean success;
      // SO_ERROR holds the outcome of the connect.
      int soErr = 0;
      socklen_t sl = sizeof soErr;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &sl);
      if (soErr == 0) ok = true;
      else err = std::strerror(soErr);
    }
  }
  // The outcomes above all meet here, so the socket is closed once whichever way the test went.
  close(fd);
  return ok;
}

// Runs `task(i)` for i in [0, n) on at most kMaxConnectionTests threads
// (the calling one among them), until a stop is requested. When no more
// threads can be had, those started do the work.
template <class F>
void RunBounded(size_t n, F task, std::stop_token stop) {
  // Workers draw the next index from this shared counter, so an index goes to one worker alone and
  // a slow address holds up just the worker that drew it.
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < n && !stop.stop_requested(); i = next.fetch_add(1)) task(i);
  };
  const size_t workers = std::min(n, kMaxConnectionTests);
  // Declared after the counter and the lambda, which the threads use by reference: the pool is
  // destroyed first and its jthreads join then. When the function returns, no task is still
  // running.
  std::vector<std::jthread> pool;
  pool.reserve(workers);
  for (size_t w = 1; w < workers; ++w) {
    // Starting a thread throws when the system has none left. The count logged adds the calling
    // thread, so 5 started ones are reported as 6.
    try {
      pool.emplace_back(work);
    } catch (const std::system_error& e) {
      logx::Warning.Printf("The scan goes on with %d threads: %s", static_cast<int64_t>(pool.size() + 1), e.what());
      break;
    }
  }
  // The calling thread takes its share too, which is why the loop above starts at 1. With n at 0
  // there are no workers and nothing runs.
  if (workers > 0) work();
}

// A URL without "://" is logged and left out, so the result can be shorter than the input. Match
// answers to hosts by URL, not by position.
std::vector<httpclient::Request> HeadRequests(const std::vector<std::string>& urls) {
  std::vector<httpclient::Request> out;
  out.reserve(urls.size());
  for (const std::string& u : urls) {
    if (u.find("://") == std::string::npos) {
      logx::Error.Printf("Error creating http.Request:%+v", Error("parse \"" + u + "\": invalid URL"));
      continue;
    }
    out.push_back({.method = "HEAD", .url = u});
  }
  return out;
}

// Goes through HeadRequests so that both methods apply the same URL check, then changes just the
// method.
std::vector<httpclient::Request> GetRequests(const std::vector<std::string>& urls) {
  std::vector<httpclient::Request> out = HeadRequests(urls);
  for (auto& q : out) q.method = "GET";
  return out;
}

// The product URL of an address.
std::string ProductURL(std::string_view scheme, const std::string& address, const std::string& port) {
  // The scheme is joined as it stands and must bring its own "://"; HostPort adds the brackets an
  // IPv6 address needs.
  return std::string(scheme) + HostPort(address, port) + httpx::JoinURIs({"Query", "DataAndSchema"});
}

// The Go-like text of the request's query parameters.
std::string QueryText(const std::map<std::string, std::vector<std::string>>& q) { return fmt::Sprintf("%v", q); }

// Every address the "Netmask" parameters name, in order; false (nothing)
// when they name more than kMaxQueryAddresses together.
bool NetmaskParameterAddresses(const std::vector<std::string>& ranges, std::vector<httpx::IP>& out) {
  for (const std::string& cidr : ranges) {
    std::vector<httpx::IP> ips;
    // IPRange returns an error when it cannot read the text, so a malformed range is passed over
    // and the others still count.
    if (httpx::IPRange(cidr, ips)) continue;
    // Checked before the insert, so the list never grows past the limit. Going over it refuses the
    // whole request: ranges already taken are cleared, so that the caller does not probe a part of
    // what was asked for.
    if (out.size() + ips.size() > kMaxQueryAddresses) {
      logx::Error.Printf("The Netmask parameters name more than %d addresses; nothing is probed.",
                         static_cast<int64_t>(kMaxQueryAddresses));
      out.clear();
      return false;
    }
    out.insert(out.end(), ips.begin(), ips.end());
  }
  return true;
}

// The addresses around this host's own: the /24 of an IPv4 address, the
// /120 of an IPv6 one.
std::vector<httpx::IP> Neighbourhood(const std::vector<std::string>& own) {
  // Both prefixes leave 8 host bits (32 - 24 and 128 - 120), so one own address adds at most 256
  // addresses. Text that does not form a range is skipped.
  std::vector<httpx::IP> out;
  for (const std::string& ip : own) {
    logx::Debug.Printf("Adding IP to head collection list: %s", ip);
    std::vector<httpx::IP> ips;
    if (httpx::IPRange(ip + (httpx::IsIPv4Address(ip) ? "/24" : "/120"), ips)) continue;
    out.insert(out.end(), ips.begin(), ips.end());
  }
  return out;
}

// The HEAD probe of the product URLs: the confirmed ones.
std::vector<std::string> ProductProbe(const std::vector<std::string>& urls, const Limits& l, std::stop_token stop) {
  // Keeps the URLs whose HEAD answer carries a matching Server header. Failures are logged at
  // debug level and dropped, as most addresses in a range may well have no such service.
  std::vector<std::string> hadHead;
  for (const URLCollectionData& d : httpx::CollectRequests(HeadRequests(urls), l.headTimeout, l.threads, stop)) {
    if (d.Err) {
      logx::Debug.Printf("getSystemQuery received error from system:%+v", d.URL);
    } else if (!d.Response) {
      // Neither error nor response: passed over before the later branches read the header through
      // Response.
      continue;
    } else if (!HasHeaders(d)) {
      logx::Debug.Printf("getSystemQuery skipping system with no header system:%+v", d.URL);
    } else if (const std::string& server = d.Response->header.Get("Server");
               RE2::PartialMatch(server, ProductServer())) {
      logx::Info.Printf("getSystemQuery received HEAD from:%+v", d.URL);
      hadHead.push_back(d.URL);
    } else {
      // The header is the peer's own text and goes through LoggedEcho before it is written to the
      // log.
      logx::Debug.Printf("getSystemQuery skipping system with incorrect %s header:%+v, URL:%+v", "Server",
                         httpx::LoggedEcho(server), d.URL);
    }
  }
  return hadHead;
}

// The resource-manager HEAD probe: the addresses that pass.
std::vector<std::string> OBLNProbe(const std::vector<std::string>& urls, const Limits& l, std::stop_token stop) {
  // Takes the same steps as ProductProbe but judges by OBLNServerHeader. Passing is a first sift;
  // getSystemQueryOBLN still looks for the start page's title before it accepts a host.
  std::vector<std::string> kept;
  for (const URLCollectionData& d : httpx::CollectRequests(HeadRequests(urls), l.headTimeout, l.threads, stop)) {
    if (d.Err) {
      logx::Debug.Printf("getSystemQuery OBLN received error from system:%+v", d.URL);
    } else if (!d.Response) {
      continue;
    } else if (!HasHeaders(d)) {
      logx::Debug.Printf("getSystemQuery skipping OBLN system with no header system:%+v", d.URL);
    } else if (const std::string& server = d.Response->header.Get("Server"); OBLNServerHeader(server)) {
      logx::Debug.Printf("getSystemQuery OBLN received HEAD from:%+v", d.URL);
      kept.push_back(d.URL);
    } else {
      logx::Debug.Printf("getSystemQuery OBLN skipping system with incorrect %s header:%+v, URL:%+v", "Server",
                         httpx::LoggedEcho(server), d.URL);
    }
  }
  return kept;
}

// A null list reads as empty, which is the state after ipNetMaskRangeGen resets the lists. The
// callers hold the settings lock, since the pointer may be replaced by Store at the same time.
std::vector<std::string> ListCopy(const std::shared_ptr<std::vector<std::string>>& list) {
  return list ? *list : std::vector<std::string>{};
}

// The pointer to member picks which list is replaced. A new vector is put in place and the old one
// is left as it was, so a holder of the old pointer keeps an unchanged list.
void Store(std::shared_ptr<std::vector<std::string>> global::URLList::*which, std::vector<std::string> list) {
  std::unique_lock lock(global::Ctx().settings.lock);
  global::Ctx().settings.urlList.*which = std::make_shared<std::vector<std::string>>(std::move(list));
}

}  // namespace

// One mutex for the whole process, made at first use. It is timed so that a waiter can give up
// after a while. The scans in this file do not take it themselves.
std::timed_mutex& ScanMutex() {
  static std::timed_mutex mu;
  return mu;
}

// Starts a watcher thread that requests a stop when the time is up or the client has gone. The
// thread uses the request by reference, so the request must outlive this object.
ScanBudget::ScanBudget(const http::Request& r, std::chrono::steady_clock::duration limit) {
  // Measured on the steady clock, so a change of the system time neither shortens nor extends the
  // budget.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  watcher_ = std::jthread([this, &r, deadline](std::stop_token end) {
    std::unique_lock lk(mu_);
    while (!end.stop_requested()) {
      // The deadline is tested first: when both conditions hold in the same round, the scan counts
      // as expired and not as left. Either way the watcher ends after one stop request.
      if (std::chrono::steady_clock::now() >= deadline) {
        expired_ = true;
        stop_.request_stop();
        return;
      }
      if (r.ClientGone()) {
        left_ = true;
        stop_.request_stop();
        return;
      }
      // The predicate stays false, so the wait ends after 100 ms or as soon as the thread itself
      // is told to stop. That second case lets the destructor return without waiting out the
      // slice.
      cv_.wait_for(lk, end, std::chrono::milliseconds(100), [] { return false; });
    }
  });
}

// Joined here by hand, before the members the thread uses begin to be destroyed.
ScanBudget::~ScanBudget() {
  watcher_.request_stop();
  if (watcher_.joinable()) watcher_.join();
}

// A span of time written with its unit, as "1.5s" or "250ms".
std::string DurationText(std::chrono::steady_clock::duration d) {
  // The largest unit that gives at least 1 is chosen: 1500 ns is written "1.5µs", while 999 ns
  // stays "999ns".
  const double ns = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  if (ns >= 1e9) return fmt::Sprintf("%gs", ns / 1e9);
  if (ns >= 1e6) return fmt::Sprintf("%gms", ns / 1e6);
  if (ns >= 1e3) return fmt::Sprintf("%gµs", ns / 1e3);
  return fmt::Sprintf("%gns", ns);
}

// Takes literal addresses and resolves no names. A negative time-out falls back to the shared
// default, as in Connect, and the test cannot be stopped early because no stop token is passed.
bool ConnectTest(const std::string& address, int port, std::chrono::milliseconds timeout, std::string& err) {
  httpx::IP ip;
  if (!httpx::ParseIP(address, ip)) {
    err = "not an IP address";
    return false;
  }
  return Connect(ip, port, err, timeout.count());
}

void SetConnectTimeoutForTest(std::chrono::milliseconds d) { connectTimeoutMs.store(d.count()); }

// Decides whether the query functions use the stored lists instead of probing. A null entry or an
// unset Enabled counts as not enabled.
bool NetmaskEnabledOrNot() {
  for (const auto& n : NetmaskCopy()) {
    if (n && n->Enabled.value_or(false)) return true;
  }
  return false;
}

// Multiplied as a double so that a fractional multiplier has its effect, then cut to whole
// seconds: 5 seconds at 1.5 give 7. A result of 0 is raised to 1 later by Limits::Bound.
int64_t extractHTTPDiscoveryTimeoutSeconds(const informationStructure::Discovery& d) {
  return static_cast<int64_t>(static_cast<double>(d.DiscoveryTimeout.value_or(global::HTTPDiscoveryTimeoutSeconds)) *
                              TimeoutMultiplier());
}
int64_t extractHTTPQueryTimeoutSeconds(const informationStructure::Discovery& d) {
  return static_cast<int64_t>(static_cast<double>(d.QueryTimeout.value_or(global::HTTPQueryTimeoutSeconds)) *
                              TimeoutMultiplier());
}
// A count and not a time, so the time-out multiplier is not applied.
int64_t extractHTTPThreads(const informationStructure::Discovery& d) {
  return static_cast<int64_t>(d.Threads.value_or(global::HTTPThreads));
}

// Gives the bare address without scheme, port, path or brackets. ipExtractor and the credential
// map use the result as a key, so it has to come out the same for each URL of one host.
std::string HostOfURL(std::string_view url) {
  if (auto s = url.find("//"); s != std::string_view::npos) url.remove_prefix(s + 2);
  url = url.substr(0, url.find('/'));
  if (url.starts_with('[')) {
    auto close = url.find(']');
    // The length is close - 1 because the opening bracket is skipped: in "[a::b]:443" the closing
    // one is at 5, and 4 characters from 1 give "a::b". Without a closing bracket the rest is
    // taken.
    return std::string(url.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  // Cuts at the first colon, so an IPv6 address must come in brackets to survive.
  return std::string(url.substr(0, url.find(':')));
}

// A colon marks an IPv6 address, which needs brackets to keep its own colons apart from the
// port's: "a::b" and "443" give "[a::b]:443". Pass the address without brackets, or it gets a
// second pair.
std::string HostPort(std::string_view address, std::string_view port) {
  std::string out;
  if (address.find(':') != std::string_view::npos) {
    out.append("[").append(address).append("]");
  } else {
    out.append(address);
  }
  return out.append(":").append(port);
}

void ipExtractor(std::string_view urlS, const std::map<std::string, std::string>& mapipURL,
                 std::vector<std::string>& headIPs) {
  // Leads from a probed URL back to the host's base URL, from which the next probe is formed. An
  // unknown host adds an empty string, which the callers filter out before they build URLs.
  auto it = mapipURL.find(HostOfURL(urlS));
  headIPs.push_back(it == mapipURL.end() ? std::string() : it->second);
}

bool OBLNServerHeader(std::string_view server) {
  // The value is looked for inside the fixed text, not the other way round.
  constexpr std::string_view known = "Apache OpenSSL/1.1.1k|IIS";
  // A value that is a piece of the fixed text passes, such as "Apache" or "IIS" alone, and so does
  // an empty one. Fuller values with a version are left to the patterns below.
  if (known.find(server) != std::string_view::npos) return true;
  for (const RE2* re : OBLNServerPatterns()) {
    if (RE2::PartialMatch(server, *re)) return true;
  }
  return false;
}

std::string OBLNOSType(std::string_view server) {
  return std::string_view("IIS").find(server) != std::string_view::npos ? "Winnt" : "Linux";
}

// Each stage hands on the addresses it refuses: what is not an instance of the service is tried as
// a Redfish enclosure, and what is not that either as a resource-manager host. A stop cuts the
// stages short, and the lists are still stored with what was found by then.
void ipNetMaskRangeGen(const http::Request& r, std::stop_token stop) {
  const auto start = std::chrono::steady_clock::now();
  {
    std::unique_lock lock(global::Ctx().settings.lock);
    // Emptied before the sweep, so results of an earlier run are not mixed with new ones. Until
    // its stage has ended, a list reads as empty.
    global::Ctx().settings.urlList = {};
  }
  // From bare address to the host's base URL ending in the Query path. The later stages replace
  // "Query" in it with the path they probe.
  std::map<std::string, std::string> mapipURL;

  const std::string_view scheme = r.tls ? "https://" : "http://";
  std::optional<int> port, otherPort;
  {
    // Both ports are copied under one lock, so the sweep works with one consistent pair even if
    // the settings change meanwhile.
    std::shared_lock lock(global::Ctx().settings.lock);
    port = r.tls ? global::Ctx().servers.httpsPort : global::Ctx().servers.httpPort;
    otherPort = r.tls ? global::Ctx().servers.httpPort : global::Ctx().servers.httpsPort;
  }
  const std::string portText = port ? std::to_string(*port) : std::string("0");

  Limits limits = SettingsLimits();
  // The connect sweep has its own thread limit in RunBounded; these limits apply to the HEAD
  // batches after it.
  limits.Bound();
  const auto connectStart = std::chrono::steady_clock::now();

  std::vector<std::string> answering;
  uint64_t tried = 0;
  // Raised by several workers at once, hence atomic; the count of tried addresses is changed by
  // this thread alone.
  std::atomic<uint64_t> responded{0};
  for (const auto& n : NetmaskCopy()) {
    if (stop.stop_requested()) break;
    if (!n || !n->Enabled.value_or(false) || !n->Netmask) continue;
    std::vector<httpx::IP> ips;
    // A netmask that cannot be read is passed over, and the sweep goes on with the next.
    if (httpx::IPRange(*n->Netmask, ips)) continue;
    tried += ips.size();
    // Guards the list while the workers append to it. RunBounded returns after its threads have
    // joined, so the list can be read below without the lock.
    std::mutex reportMu;
    std::vector<std::string> reported;
    reported.reserve(ips.size());
    RunBounded(ips.size(), [&](size_t i) {
      const std::string addr = ips[i].String();
      std::string err;
      // A missing port fails the test without a connect, and the other scheme's port is then tried
      // on its own.
      bool ok = port && Connect(ips[i], *port, err, -1, stop);
      if (ok) {
        logx::Debug.Printf("%s %s %s\n", addr, "responding on port:", portText);
      } else {
        if (!port) err = "no port";
        // Logged before the second connect, since that one writes its own text into err.
        logx::Debug.Printf("%s %s %s\n", addr, "not responding", err);
        // The stop is checked again so that a stopped sweep does not begin a second wait for the
        // same address.
        if (otherPort && !stop.stop_requested() && Connect(ips[i], *otherPort, err, -1, stop)) {
          logx::Debug.Printf("%s %s %s\n", addr, "responding on port:", std::to_string(*otherPort));
          ok = true;
        }
      }
      if (!ok) return;
      responded.fetch_add(1);
      std::lock_guard lock(reportMu);
      reported.push_back(addr);
    }, stop);
    // Addresses arrive in the order they answered, not in address order.
    answering.insert(answering.end(), reported.begin(), reported.end());
  }
  logx::Debug.Printf("Time taken for the IPrange ping : %s", DurationText(std::chrono::steady_clock::now() - connectStart));
  logx::Debug.Printf("Total number of IPs that are scanned : %d", tried);
  logx::Debug.Printf("Total number of IPs that responded to tcp Dial : %d", responded.load());

  std::vector<std::string> productURLs;
  for (const std::string& addr : answering) {
    // The base URL for the later stages uses https on port 443, whichever port answered the
    // connect; the product URL uses the scheme and port this service itself runs on.
    mapipURL[addr] = "https://" + HostPort(addr, "443") + httpx::JoinURIs({"Query"});
    productURLs.push_back(ProductURL(scheme, addr, portText));
  }

  // Instances of the service.
  std::vector<std::string> products, redfishCandidates;
  for (const URLCollectionData& d :
       httpx::CollectRequests(HeadRequests(productURLs), limits.headTimeout, limits.threads, stop)) {
    if (d.Err) {
      logx::Debug.Printf("getSystemQuery received error from system:%+v", d.URL);
      // A failed product probe does not rule the host out: it answered a connect, so it moves on
      // to the Redfish stage. The same goes for the missing headers and the foreign Server value
      // below.
      ipExtractor(d.URL, mapipURL, redfishCandidates);
    } else if (!d.Response) {
      continue;
    } else if (!HasHeaders(d)) {
      logx::Debug.Printf("getSystemQuery skipping system with no header system:%+v", d.URL);
      ipExtractor(d.URL, mapipURL, redfishCandidates);
    } else if (const std::string& server = d.Response->header.Get("Server");
               RE2::PartialMatch(server, ProductServer())) {
      logx::Info.Printf("getSystemQuery received HEAD from:%+v", d.URL);
      products.push_back(d.URL);
    } else {
      logx::Debug.Printf("getSystemQuery skipping system with incorrect %s header:%+v, URL:%+v", "Server",
                         httpx::LoggedEcho(server), d.URL);
      ipExtractor(d.URL, mapipURL, redfishCandidates);
    }
  }
  // Stored before the next stage starts, so queries can use the found instances while the rest of
  // the sweep is still running.
  Store(&global::URLList::URLVarnexList, std::move(products));

  // Redfish enclosures.
  std::vector<std::string> redfishURLs, redfish, oblnCandidates;
  for (const std::string& c : redfishCandidates) {
    // The empty strings that ipExtractor adds for unknown hosts are dropped here.
    if (!c.empty()) redfishURLs.push_back(ReplaceAll(c, "Query", "redfish/v1/Chassis/Enclosure"));
  }
  for (const URLCollectionData& d :
       httpx::CollectRequests(HeadRequests(redfishURLs), limits.headTimeout, limits.threads, stop)) {
    if (d.Err) {
      logx::Debug.Printf("getSystemQuery Redfish received error from system:%+v", d.URL);
      // What is no enclosure is passed on to the last stage, again through its base URL.
      ipExtractor(d.URL, mapipURL, oblnCandidates);
    } else if (!d.Response) {
      continue;
    } else if (!HasHeaders(d)) {
      logx::Debug.Printf("getSystemQuery skipping Redfish system with no header system:%+v", d.URL);
      ipExtractor(d.URL, mapipURL, oblnCandidates);
    } else if (const std::string& powered = d.Response->header.Get("X-Powered-By");
               RE2::PartialMatch(powered, RedfishPoweredBy())) {
      logx::Debug.Printf("getSystemQuery Redfish received HEAD from:%+v", d.URL);
      redfish.push_back(d.URL);
    } else {
      logx::Debug.Printf("getSystemQuery Redfish skipping system with incorrect %s header:%+v, URL:%+v",
                         "X-Powered-By", httpx::LoggedEcho(powered), d.URL);
      ipExtractor(d.URL, mapipURL, oblnCandidates);
    }
  }
  Store(&global::URLList::URLRedFishList, std::move(redfish));

  // Resource-manager hosts.
  std::vector<std::string> oblnURLs;
  for (const std::string& c : oblnCandidates) {
    // Gives the same URL form as probeAddress in getSystemQueryOBLN, so stored and freshly probed
    // hosts look alike to the code that reads them.
    if (!c.empty()) oblnURLs.push_back(ReplaceAll(c, "Query", "#"));
  }
  Store(&global::URLList::URLOBLNList, OBLNProbe(oblnURLs, limits, stop));

  logx::Debug.Printf("Time taken for  ipNetMaskRangeGen() : %s", DurationText(std::chrono::steady_clock::now() - start));
}

// Works in three steps: choose the addresses, keep those whose HEAD answer names the service, then
// GET their documents. With `each` set, the answers are handed over as they come and the returned
// list stays empty; without it they are collected in the list.
std::vector<URLCollectionData> getSystemQuery(http::Request& r, std::stop_token stop, const AnswerEach& each) {
  const auto& query = r.Query();
  if (query.empty()) logx::Debug.Print("getSystemQuery no query string provided.");
  else logx::Debug.Printf("getSystemQuery got query string:%+v", QueryText(query));

  // Settings: the compute node's are fixed; every other type takes the
  // discovery settings, the access server also the request's parameters.
  Limits limits;
  if (global::DeviceType == global::DeviceComputeN) {
    // These values replace the discovery settings, multiplier included; one thread is enough, as
    // this type asks a single address below.
    limits = {.headTimeout = 60, .getTimeout = 300, .threads = 1};
  } else {
    limits = SettingsLimits();
  }
  if (global::DeviceType == global::DeviceTIRNN) ApplyParameters(r, "getSystemQuery", limits);
  limits.Bound();

  // Scheme and port.
  const std::string_view scheme = httpx::Protocol(r);
  // The port is the one this service listens on for the request's scheme; peers are expected on
  // the same one. Without it no URL can be formed and the result is empty.
  std::optional<int> port;
  {
    std::shared_lock lock(global::Ctx().settings.lock);
    port = r.tls ? global::Ctx().servers.httpsPort : global::Ctx().servers.httpPort;
  }
  if (!port) {
    logx::Error.Print("Cannot run getSystemQuery, no valid port.");
    return {};
  }
  const std::string portText = std::to_string(*port);
  // Maps a blade's internal address to its forwarded port, given as text. The port less its base
  // is the index that is compared with this device's own below.
  const auto& forwardTable = r.tls ? global::SaranthForwardHTTPSIPToPortMap : global::SaranthForwardHTTPIPToPortMap;
  const int forwardBase = r.tls ? global::SaranthForwardHTTPSIPToPortBase : global::SaranthForwardHTTPIPToPortBase;

  std::vector<std::string> urls;
  bool forwardPorts = false, callerWasPortForwarded = false;
  const bool blade =
      global::DeviceType == global::DeviceSaranthStorageBladeN || global::DeviceType == global::DeviceSaranthBMCBladeN;
  if (blade) {
    logx::Debug.Printf("Using port forward list:%+v", forwardTable);
    // -1 means that no entry is skipped, which is also what remains when the blade cannot name its
    // slot.
    int skipIndex = -1;
    if (global::DeviceType == global::DeviceSaranthBMCBladeN) {
      skipIndex = 0;
    } else {
      fabric::spdk::BladeOutcome b = fabric::spdk::TmqGetBlade();
      // Index 0 belongs to the BMC, so blades follow one behind their slot number: slot 3 has
      // index 4 and its forwarded port is the base plus 4.
      if (b.Ok() && b.Blade.SlotNumber) skipIndex = static_cast<int>(*b.Blade.SlotNumber) + 1;
    }
    for (const auto& [addr, fwd] : forwardTable) {
      int fwdPort = 0;
      bool read = true;
      // stoi throws on text that is no number but accepts trailing characters, so "80a" would read
      // as 80; comparing the used length catches that. An entry with an unreadable port is still
      // asked, it just cannot be recognised as this device's own.
      try {
        size_t used = 0;
        fwdPort = std::stoi(fwd, &used);
        read = used == fwd.size();
      } catch (...) {
        read = false;
      }
      if (!read) logx::Error.Print("Error converting port number to integer.");
      if (read && skipIndex >= 0 && skipIndex == fwdPort - forwardBase) {
        logx::Debug.Printf("Skipping port %s, which is the port for this device.", fwd);
        continue;
      }
      urls.push_back(ProductURL(scheme, addr, portText));
      if (r.host.find(":" + fwd) != std::string::npos) callerWasPortForwarded = true;
    }
    // Turns on the rewriting of the answers below, which blades need whatever source their
    // addresses came from.
    forwardPorts = true;
  }

  std::vector<std::string> netmaskParams;
  if (auto it = r.Query().find("Netmask"); it != r.Query().end()) netmaskParams = it->second;

  // This type asks one address, its own as named by the request's host. The /32 set at the end
  // replaces the Netmask parameters of the request, so a caller cannot widen the range.
  if (global::DeviceType == global::DeviceComputeN) {
    std::string address;
    if (httpx::IsIPv4Address(r.host)) {
      address = r.host;
      logx::Debug.Printf("getSystemQuery: Compute Proxy: Using IP Address: %s", address);
    } else {
      const logx::ExecSource* runner = Runner();
      // The lookup needs a runner to execute it; without one the address stays empty and the query
      // ends with the error below.
      address = runner ? osx::LookupIPAddressFromHostname(*runner, r.host) : std::string();
      if (address.empty()) {
        logx::Error.Print(
            "System Query cannot determine IP Address scan range based on Hostname with no DNS lookup IP Address "
            "available. Check if nslookup is able to determine an IP Address. ");
        return {};
      }
      logx::Debug.Printf("getSystemQuery: Compute Proxy: Looked up IP Address for Hostname %s: IPAddress: %s", r.host,
                         address);
    }
    netmaskParams = {fmt::Sprintf("%s/32", address)};
  }

  std::vector<std::string> hadHead;
  bool probe = true;
  // The sources in order of precedence: ranges named by the request, the lists of the last sweep,
  // then the neighbourhood. Addresses from the first and last join those a blade has already put
  // in `urls`.
  if (!netmaskParams.empty()) {
    std::vector<httpx::IP> ips;
    if (!NetmaskParameterAddresses(netmaskParams, ips)) return {};
    for (const httpx::IP& ip : ips) urls.push_back(ProductURL(scheme, ip.String(), portText));
  } else if (NetmaskEnabledOrNot()) {
    std::shared_lock lock(global::Ctx().settings.lock);
    hadHead = ListCopy(global::Ctx().settings.urlList.URLVarnexList);
    // The stored URLs passed the HEAD probe during the sweep, so they go straight to the GET.
    probe = false;
  } else {
    std::vector<std::string> own;
    if (global::DeviceType == global::DeviceZantheProxyN) {
      const logx::ExecSource* runner = Runner();
      std::string address = runner ? osx::LookupIPAddressFromHostname(*runner, r.host) : std::string();
      if (address.empty()) {
        // The host text of the request stands in when the lookup finds nothing, unlike the compute
        // node above, which gives up.
        address = r.host;
        logx::Debug.Printf("getSystemQuery: Compute Proxy: Using IP Address: %s", address);
      } else {
        logx::Debug.Printf("getSystemQuery: Compute Proxy: Looked up IP Address for Hostname %s: IPAddress: %s",
                           r.host, address);
      }
      own.push_back(address);
    } else {
      own = global::HostIPCopy();
    }
    for (const httpx::IP& ip : Neighbourhood(own)) urls.push_back(ProductURL(scheme, ip.String(), portText));
  }

  if (probe) hadHead = ProductProbe(urls, limits, stop);
  // A stop during the probe discards the hosts found so far.
  if (hadHead.empty() || stop.stop_requested()) return {};

  // A forwarded blade's answer names this device's front door instead of
  // the blade's internal address; a hidden address's answer is dropped.
  std::string front;
  std::vector<std::string> hidden;
  if (forwardPorts) {
    front = httpx::ProtocolHost(r);
    // The port is appended directly behind the front address, so a trailing slash would end up in
    // the middle of the new URL.
    if (front.ends_with('/')) front.pop_back();
    // Copied under the lock because the rewriting runs later, while answers come in.
    std::shared_lock lock(global::Ctx().settings.lock);
    hidden = global::Ctx().settings.hostHiddenIPs;
  }
  // Returns false when the answer must be dropped. The first table entry whose address stands in
  // the URL settles the matter; an answer that matches none is kept unchanged.
  auto rewrite = [&](URLCollectionData& d) {
    if (!forwardPorts) return true;
    for (const auto& [addr, fwd] : forwardTable) {
      // The slashes on both sides make the match exact: "/a:80/" is found neither in "//ba:80/"
      // nor in "//a:8080/".
      const std::string hostPort = HostPort(addr, portText);
      if (d.URL.find("/" + hostPort + "/") == std::string::npos) continue;
      if (std::find(hidden.begin(), hidden.end(), addr) != hidden.end()) {
        logx::Debug.Printf("Skipping hidden IP:%+v", addr);
        return false;
      }
      const std::string from = std::string(scheme) + hostPort + "/";
      const std::string to = front + ":" + fwd + "/";
      // The body is rewritten along with the URL so that links inside the document lead through
      // the front door too, and the error text because it can quote the internal URL.
      d.URL = ReplaceAll(std::move(d.URL), from, to);
      d.Byte = ReplaceAll(std::move(d.Byte), from, to);
      if (d.Err) d.Err = Error(ReplaceAll(d.Err.Message(), from, to));
      break;
    }
    return true;
  };

  std::vector<URLCollectionData> out;
  httpx::CollectEach(
      GetRequests(hadHead), limits.getTimeout, limits.threads, stop, httpx::DiscoveryBudget(),
      [&](URLCollectionData& d, json::Hold& hold) {
        // Runs before the answer is handed on, so neither the callback nor the list sees an
        // internal address that the table covers. Failed reads are handed on as well, with Err
        // set.
        if (!rewrite(d)) return;
        if (each) each(d, hold);
        else out.push_back(std::move(d));
      },
      true, httpx::kServiceAnswerBytes);

  // The caller came in through a forwarded port, so this device's own document is added, built in
  // memory instead of fetched. Its Response is null, which readers of the answers must allow for.
  if (callerWasPortForwarded) {
    auto q = NewQuery(r);
    URLCollectionData own{.URL = r.host, .Byte = schema::Document(q).DataAndSchema(), .Response = nullptr, .Err = {}};
    if (each) {
      // This document did not come through CollectEach, so it gets a hold of its own on the same
      // discovery budget.
      json::Hold hold(httpx::DiscoveryBudget());
      each(own, hold);
    } else {
      out.push_back(std::move(own));
    }
  }
  return out;
}

// Tells whether a query is to be kept, and changes things on the way: it merges duplicate devices
// inside the query and notes its Self in `seen`. The test for an empty list comes first, so a
// document without devices does not claim a Self and push out a fuller one that follows.
bool FirstOfItsSelf(const std::shared_ptr<Query>& q, std::map<std::string, bool>& seen) {
  // A peer that lists no device is left out (a list without members is
  // not sent: an empty one reads as none).
  if (!q || !q->Devices || q->Devices->Members.empty()) return false;
  // Done in place, so other holders of the same query see the merged list too.
  q->Devices->Members = device::AggregateDuplicateDeviceIdentifier(q->Devices->Members);
  // A document without Self has nothing to key it by: kept as it is.
  if (q->Self && !seen.emplace(*q->Self, true).second) {
    logx::Info.Printf("Removing duplicate query, id:%v", httpx::LoggedEcho(*q->Self));
    return false;
  }
  return true;
}

// Keeps the first query for each Self, in input order. The results share their objects with the
// input, whose device lists may have been merged.
std::vector<std::shared_ptr<Query>> aggregateDuplicateQueries(const std::vector<std::shared_ptr<Query>>& queries) {
  std::vector<std::shared_ptr<Query>> out;
  std::map<std::string, bool> seen;
  for (const auto& q : queries)
    if (FirstOfItsSelf(q, seen)) out.push_back(q);
  return out;
}

namespace {

// The Query document of one resource-manager host.
std::string OBLNQuery(http::Request& r, const std::string& url, const std::string& host, std::string_view server) {
  // Such a host serves no document of this API, so one is made up from its address, its reverse
  // name and its Server header. The summary for an unknown device supplies the fields that are not
  // set below.
  device::DevicePtr dv = device::UnknownDeviceSummary();
  dv->Self = url;
  dv->ID = host;
  // The short form of the reverse name; a host without one is named by its
  // whole address.
  const std::string name = osx::LookupHostNameFromIPAddress(host);
  // "node7.lab" gives "node7"; a name without a dot is kept whole, as find then returns npos.
  dv->Name = name.empty() ? host : name.substr(0, name.find('.'));
  dv->SystemType = global::NewSystemType(global::SystemTypeComputeN);
  dv->OperatingSystem =
      cim::NewOperatingSystem("", "Orbeline Standard Edition", "1.3.x", OBLNOSType(server), false);
  dv->OperatingSystem->Self.reset();
  dv->Model = "Orbeline Standard Edition";
  dv->Manufacturer = "TMQ";
  dv->SerialNumber = "";
  dv->Capabilities = cim::NewCapabilities({cim::NewCapability(14)});
  dv->Status = cim::NewStatus(cim::SystemStateInServiceN, cim::HealthOkN);
  dv->IPAddresses = device::NewIPAddresses({host});
  // Called after the fields above are filled, so that a write-only value set among them does not
  // reach the answer.
  dv->SetWriteOnlyToNil();

  auto q = std::make_shared<Query>();
  q->Self = url;
  q->Devices = device::NewDevices();
  q->Devices->Members.push_back(dv);
  q->HTTPInformationSchema = QueryHTTPInformationSchema();
  q->InformationStructure = informationStructure::New(r, "/Compute/Devices/" + host, false);
  // The structure is first made as for this service. The texts are then changed to describe the
  // found host, and settings that belong to this service, such as threads, log level and
  // discovery, are removed.
  auto& info = *q->InformationStructure;
  info.Name = "OBLN converted to Veltrane API (DRALT)";
  info.OwningOrganization = "Veltrane API standards group";
  info.URI = "/Query/ for DRALT";
  info.StructureDescription = "This document describes a TMQ OBLN host found by Veltrane API discovery.";
  info.Version = informationStructure::APIVersionText;
  info.HTTPPort = 0;
  info.Self.reset();
  info.MaximumThreads.reset();
  info.TimeoutMultiplier.reset();
  info.LogLevel.reset();
  info.Orchestration.reset();
  info.Discovery.reset();
  info.LDAPSettings.reset();
  return schema::Document(q).DataAndSchema();
}

}  // namespace

// Sifts the addresses by HEAD, then reads each host's start page and turns those with the right
// title into Query documents. The request's parameters apply on each device type here, while
// getSystemQuery takes them on one type.
std::vector<URLCollectionData> getSystemQueryOBLN(http::Request& r, std::stop_token stop) {
  const auto& query = r.Query();
  if (query.empty()) logx::Debug.Print("getSystemQuery no query string provided.");
  else logx::Debug.Printf("getSystemQuery got query string:%+v", QueryText(query));

  Limits limits = SettingsLimits();
  ApplyParameters(r, "getSystemQueryOBLN", limits);
  limits.Bound();

  {
    std::shared_lock lock(global::Ctx().settings.lock);
    // A TLS request is content with either port, a plain one needs the HTTP port. The value is not
    // used further, since the probes below go to port 443.
    if (!(r.tls && global::Ctx().servers.httpsPort) && !global::Ctx().servers.httpPort) {
      // Released early so that the log is not written while the settings are locked.
      lock.unlock();
      logx::Error.Print("Cannot run getSystemQuery, no valid port.");
      return {};
    }
  }

  auto probeAddress = [](const std::string& address) {
    return ReplaceAll("https://" + HostPort(address, "443") + httpx::JoinURIs({"Query"}), "Query", "#");
  };
  std::vector<std::string> kept;
  // A Netmask parameter given without values counts as not given and leads on to the next source.
  if (auto it = query.find("Netmask"); it != query.end() && !it->second.empty()) {
    std::vector<httpx::IP> ips;
    if (!NetmaskParameterAddresses(it->second, ips)) return {};
    std::vector<std::string> urls;
    for (const httpx::IP& ip : ips) urls.push_back(probeAddress(ip.String()));
    kept = OBLNProbe(urls, limits, stop);
  } else if (NetmaskEnabledOrNot()) {
    std::shared_lock lock(global::Ctx().settings.lock);
    kept = ListCopy(global::Ctx().settings.urlList.URLOBLNList);
  } else {
    std::vector<std::string> urls;
    for (const httpx::IP& ip : Neighbourhood(global::HostIPCopy())) urls.push_back(probeAddress(ip.String()));
    kept = OBLNProbe(urls, limits, stop);
  }
  if (kept.empty() || stop.stop_requested()) return {};

  // The hosts' pages are read within the budget of the discovery reads and
  // dropped once looked at; only the documents made of them are kept.
  std::vector<URLCollectionData> out;
  httpx::CollectEach(
      GetRequests(kept), limits.getTimeout, limits.threads, stop, httpx::DiscoveryBudget(),
      [&](URLCollectionData& d, json::Hold&) {
        // The title decides, because the Server header alone also fits ordinary web servers. It is
        // compared byte for byte, the UTF-8 dash included.
        if (d.Byte.find(kOBLNTitle) == std::string::npos) return;
        const std::string server = d.Response ? d.Response->header.Get("Server") : std::string();
        out.push_back(
            {.URL = d.URL, .Byte = OBLNQuery(r, d.URL, HostOfURL(d.URL), server), .Response = nullptr, .Err = {}});
      },
      false, httpx::kHostPageBytes);
  return out;
}


// Runs in a fixed order: find the enclosures, look up a credential for each address, read the
// chassis answers, read six module answers, then convert. The conversion comes last because it
// joins each chassis with the module answers.
std::vector<URLCollectionData> getSystemQueryRedfish(http::Request& r, std::stop_token stop) {
  const auto& query = r.Query();
  if (query.empty()) logx::Debug.Print("getSystemQuery no query string provided.");
  else logx::Debug.Printf("getSystemQuery got query string:%+v", QueryText(query));

  Limits limits = SettingsLimits();
  ApplyParameters(r, "getSystemQueryRedfish", limits);
  limits.Bound();
  {
    std::shared_lock lock(global::Ctx().settings.lock);
    if (!(r.tls && global::Ctx().servers.httpsPort) && !global::Ctx().servers.httpPort) {
      lock.unlock();
      logx::Error.Print("Cannot run getSystemQuery, no valid port.");
      return {};
    }
  }

  constexpr std::string_view kEnclosure = "redfish/v1/Chassis/Enclosure";
  auto probeURL = [](const std::string& address) {
    return "https://" + HostPort(address, "443") + httpx::JoinURIs({"Query"});
  };
  // `probes` holds base URLs that still need the HEAD check, `enclosures` the URLs that passed it.
  // The stored list is already of the second kind and skips the probe.
  std::vector<std::string> probes, enclosures;
  bool probe = true;
  if (auto it = query.find("Netmask"); it != query.end() && !it->second.empty()) {
    std::vector<httpx::IP> ips;
    if (!NetmaskParameterAddresses(it->second, ips)) return {};
    for (const httpx::IP& ip : ips) probes.push_back(probeURL(ip.String()));
  } else if (NetmaskEnabledOrNot()) {
    std::shared_lock lock(global::Ctx().settings.lock);
    enclosures = ListCopy(global::Ctx().settings.urlList.URLRedFishList);
    probe = false;
  } else {
    for (const httpx::IP& ip : Neighbourhood(global::HostIPCopy())) probes.push_back(probeURL(ip.String()));
  }

  if (probe) {
    std::vector<std::string> heads;
    heads.reserve(probes.size());
    // The path swapped in here is the one `read` later looks for, so the two must stay the same
    // text.
    for (const std::string& p : probes) heads.push_back(ReplaceAll(p, "Query", kEnclosure));
    for (const URLCollectionData& d :
         httpx::CollectRequests(HeadRequests(heads), limits.headTimeout, limits.threads, stop)) {
      if (d.Err) {
        logx::Debug.Printf("getSystemQuery Redfish received error from system:%+v", d.URL);
      } else if (!d.Response) {
        continue;
      } else if (!HasHeaders(d)) {
        logx::Debug.Printf("getSystemQuery skipping Redfish system with no header system:%+v", d.URL);
      } else if (const std::string& powered = d.Response->header.Get("X-Powered-By");
                 RE2::PartialMatch(powered, RedfishPoweredBy())) {
        logx::Debug.Printf("getSystemQuery Redfish received HEAD from:%+v", d.URL);
        enclosures.push_back(d.URL);
      } else {
        logx::Debug.Printf("getSystemQuery Redfish skipping system with incorrect %s header:%+v, URL:%+v",
                           "X-Powered-By", httpx::LoggedEcho(powered), d.URL);
      }
    }
  }
  if (enclosures.empty() || stop.stop_requested()) return {};

  // The credential of each address, looked up once per run: a stored one
  // or the default, only for an address inside an enabled netmask or held
  // by the assets index; an address known from a parameter alone is read
  // without one.
  redfishclient::Credentials creds = global::RedfishCredentials();
  redfishclient::Credentials netmasksOnly = creds;
  // Cleared so that KnownDevice below does not consult the stored accounts again, which have been
  // asked for this host by then.
  netmasksOnly.storedAccount = nullptr;
  std::map<std::string, std::string> authorization;
  for (const std::string& u : enclosures) {
    if (stop.stop_requested()) return {};  // each lookup may ask the search engine
    const std::string host = HostOfURL(u);
    // One lookup for each host, even when its address occurs more than once.
    if (authorization.contains(host)) continue;
    std::string value;
    auto [user, password] =
        creds.storedAccount ? creds.storedAccount(host) : std::pair<std::string, std::string>{};
    // A stored account counts only with both parts present; otherwise the default is considered.
    if (!user.empty() && !password.empty()) {
      value = httpclient::BasicAuth(user, password);
    } else if (!creds.defaultCredential.empty() && redfishclient::KnownDevice(netmasksOnly, host)) {
      // The default is joined as it stands, so it must already be in encoded form, while a stored
      // account is encoded by BasicAuth.
      value = "Basic " + creds.defaultCredential;
    }
    // An empty value is stored too: it marks the host as looked up and makes `read` send no
    // Authorization header.
    authorization[host] = std::move(value);
  }

  // Each answer is read into its record and dropped, all of them within the
  // budget of the discovery reads: the scan's memory does not grow with the
  // number of addresses.
  auto read = [&](std::string_view path, int timeout,
                  const std::function<void(URLCollectionData&, json::Hold&)>& each) {
    std::vector<std::string> urls;
    urls.reserve(enclosures.size());
    // Swaps the enclosure path for the wanted one and leaves the host alone, so the credential
    // lookup by host still fits. For the chassis read the path is replaced by itself.
    for (const std::string& u : enclosures) urls.push_back(ReplaceAll(u, kEnclosure, path));
    std::vector<httpclient::Request> reqs = GetRequests(urls);
    for (auto& q : reqs) {
      const std::string& auth = authorization[HostOfURL(q.url)];
      if (!auth.empty()) q.header.Set("Authorization", auth);
    }
    httpx::CollectEach(reqs, timeout, limits.threads, stop, httpx::DiscoveryBudget(), each, true,
                       httpx::kEnclosureAnswerBytes);
  };
  // A throw while one address's answers are read or converted costs that
  // address's entry alone (no memory to be had ends the scan).
  auto alone = [](const std::string& url, const char* what, const auto& step) {
    // bad_alloc is itself a std::exception, so its handler must stand first; the general one would
    // otherwise swallow it and the scan would go on.
    try {
      step();
      return true;
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      logx::Error.Printf("getSystemQuery Redfish dropped the %s of %s: %s", what, url, e.what());
      return false;
    }
  };
  std::vector<URLCollectionData> chassis;
  read(kEnclosure, limits.getTimeout, [&](URLCollectionData& d, json::Hold& hold) {
    // Reduced before it is moved into the list, and added only if that did not throw.
    if (alone(d.URL, "chassis answer", [&] { ReduceRedfishChassis(d, hold); })) chassis.push_back(std::move(d));
  });
  // Filled by the six reads below, each answer filed under its kind, so that the conversion can
  // find the parts of an enclosure.
  RedfishModuleAnswers modules;
  const std::pair<RedfishModuleAnswers::Kind, std::string_view> moduleReads[] = {
      {RedfishModuleAnswers::kHealthA, "redfish/v1/Chassis/IOModuleAFRU"},
      {RedfishModuleAnswers::kHealthB, "redfish/v1/Chassis/IOModuleBFRU"},
      {RedfishModuleAnswers::kInterfaceA, "redfish/v1/Systems/Self/EthernetInterfaces/IOModuleAFRU"},
      {RedfishModuleAnswers::kInterfaceB, "redfish/v1/Systems/Self/EthernetInterfaces/IOModuleBFRU"},
      {RedfishModuleAnswers::kFirmwareA, "redfish/v1/UpdateService/FirmwareInventory/IOModuleA_OOBM"},
      {RedfishModuleAnswers::kFirmwareB, "redfish/v1/UpdateService/FirmwareInventory/IOModuleB_OOBM"}};
  for (const auto& [kind, path] : moduleReads) {
    // A stop between two reads returns nothing, even though chassis answers are at hand: an
    // enclosure without its module answers would be incomplete.
    if (stop.stop_requested()) return {};
    // Module reads use the discovery time-out and not the query one. A failed one costs that
    // module answer, and the chassis stays in the list.
    read(path, limits.headTimeout, [&, kind = kind](URLCollectionData& d, json::Hold& hold) {
      alone(d.URL, "module answer", [&] { modules.Add(kind, d, &hold); });
    });
  }
  std::vector<URLCollectionData> out;
  for (const URLCollectionData& d : chassis)
    alone(d.URL, "conversion", [&] {
      // An enclosure that yields no entry is left out, and a throw here drops that one enclosure
      // while the loop goes on.
      if (auto entry = convertRedfishEnclosure(r, d, modules)) out.push_back(std::move(*entry));
    });
  return out;
}

}  // namespace veltrane::system
