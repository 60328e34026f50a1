/*
 * Runs a periodic device scan on a detached thread, stores each uncut result in Elasticsearch and
 * at intervals starts a deeper inventory of the members found. StartDeviceDiscovery reads the
 * settings and enters RunLoop, which paces the ticks; DiscoveryTick gathers and stores, then
 * EndOfTick decides whether fullInvFunc is started on a thread of its own. LoopState stays with
 * the loop thread, so it needs no lock, while inventories share a const Gathered and a slot
 * counter guarded by its mutex. The links an inventory follows come out of the peers' own
 * documents, so FollowedLink has to accept them before any request is made.
 */
#include "system/discoveryloop.h"

#include <re2/re2.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "device/device.h"
#include "global/deployment.h"
#include "global/devicetype.h"
#include "global/escredentials.h"
#include "global/servers.h"
#include "global/context.h"
#include "global/settings.h"
#include "informationStructure/informationstructure.h"
#include "libs/es/es.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/address.h"
#include "libs/netx/httpx/collect.h"
#include "libs/netx/httpx/requestlog.h"
#include "libs/netx/httpx/uri.h"
#include "libs/redfishclient/redfishclient.h"
#include "libs/schema/document.h"
#include "platform/fmt/fmt.h"
#include "redfish/enclosure.h"
#include "system/discovery.h"
#include "system/ipdiscovery.h"

namespace veltrane::system {

namespace httpx = netx::httpx;

namespace {

// Inventories run detached and may outlast several ticks, so without this bound slow peers would
// let them pile up.
constexpr int64_t kMaxFullInventories = 10;
// The full inventories running now, at most kMaxFullInventories.
struct FullInventories {
  // Guards fic; the test against the maximum and the increment must happen under one hold of it.
  std::mutex fullCounterMutex;
  int64_t fic = 0;
};
FullInventories fullInventories;

// Uses the steady clock, so setting the wall clock neither hurries nor holds back a tick.
class RealClock : public LoopClock {
 public:
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
  // Returns true only when t was reached without a stop. The mutex and condition variable are
  // local and nobody notifies them: only the time or the stop token ends the wait, which is why
  // the predicate is constantly false.
  bool WaitUntil(std::chrono::steady_clock::time_point t, std::stop_token stop) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The largest time point means no end at all, so this wait has no time-out and returns on a
    // stop alone.
    if (t == std::chrono::steady_clock::time_point::max()) {
      cv.wait(lock, stop, [] { return false; });
      return false;
    }
    return !cv.wait_until(lock, stop, t, [] { return false; }) && !stop.stop_requested();
  }
};

const RE2& ProxySelf() {
  static const RE2 re("https?://.*IPAddress=");
  return re;
}
// Matches any http(s) URL with "redfish" somewhere after the scheme, which can include a proxied
// Self; fullInvFunc therefore tests ProxySelf first.
const RE2& RedfishSelf() {
  static const RE2 re("https?://.*redfish.*");
  return re;
}
const RE2& InstanceSelf() {
  static const RE2 re("https?://.*Query/");
  return re;
}

// "scheme://host:port" of an URL, the scheme's port added when it has none.
std::string Origin(std::string_view url) {
  const auto schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return {};
  const std::string scheme(url.substr(0, schemeEnd));
  std::string_view rest = url.substr(schemeEnd + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string out = scheme + "://" + std::string(authority);
  const bool hasPort = authority.starts_with('[') ? authority.find("]:") != std::string_view::npos
                                                  : authority.find(':') != std::string_view::npos;
  if (!hasPort) out += scheme == "https" ? ":443" : ":80";
  return out;
}

// An IPv4 address written inside IPv6 (::ffff:a.b.c.d) as that IPv4.
httpx::IP Unmapped(const httpx::IP& ip) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip.len != 16 || !std::equal(kPrefix, kPrefix + 12, ip.bytes.begin())) return ip;
  httpx::IP v4;
  v4.len = 4;
  std::copy(ip.bytes.begin() + 12, ip.bytes.begin() + 16, v4.bytes.begin());
  return v4;
}

// 127.0.0.0/8, ::1 and the unspecified addresses: this host whatever its
// interfaces.
bool LoopbackOrUnspecified(const httpx::IP& ip) {
  const auto end = ip.bytes.begin() + ip.len;
  if (ip.IsIPv4()) return ip.bytes[0] == 127 || std::all_of(ip.bytes.begin(), end, [](uint8_t b) { return b == 0; });
  // Fifteen zero bytes followed by 0 or 1 are exactly :: and ::1.
  const bool zeroes = std::all_of(ip.bytes.begin(), end - 1, [](uint8_t b) { return b == 0; });
  return zeroes && (ip.bytes[15] == 0 || ip.bytes[15] == 1);
}

std::string LowerText(std::string s) {
  // std::tolower is undefined for negative values, hence the step through unsigned char for bytes
  // above 127.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The port of an URL's authority ("" when it names none).
std::string PortOf(std::string_view url) {
  if (auto s = url.find("://"); s != std::string_view::npos) url.remove_prefix(s + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  auto colon = url.rfind(':');
  // In "[fe80::1]" the last colon lies before the closing bracket and is part of the address, so
  // no port is reported.
  if (colon == std::string_view::npos || (url.starts_with('[') && url.find(']') > colon)) return {};
  return std::string(url.substr(colon + 1));
}

// A device without a model matches nothing, and a pattern that did not compile is passed over
// instead of failing the inventory.
bool Matches(const std::vector<std::unique_ptr<RE2>>& patterns, const std::optional<std::string>& model) {
  if (!model) return false;
  for (const auto& re : patterns)
    if (re->ok() && RE2::PartialMatch(*model, *re)) return true;
  return false;
}

bool HasCapability(const device::Device& d, int64_t id) {
  if (!d.Capabilities) return false;
  for (const auto& c : d.Capabilities->Members)
    if (c && c->ID == id) return true;
  return false;
}

}  // namespace

LoopClock& SystemClock() {
  static RealClock clock;
  return clock;
}

// Gives the number of ticks between full inventories. Without a configured multiple it aims at one
// a day: every 60 minutes gives 1440 / 60 = 24. A frequency above 1440 divides to 0, which makes
// EndOfTick start one on each stored tick that does not follow an overrun. The first test also
// keeps the division from meeting zero.
int64_t FullInventoryMultiple(int64_t frequency, int64_t multiple) {
  if (frequency < 1) return 0;
  if (multiple >= 1) return multiple;
  return 1440 / frequency;
}

// Decides after a tick whether an inventory starts. The delay flag read here was set by the
// previous stored tick; this tick's own duration changes it only in the last line, so the order of
// the steps matters.
void EndOfTick(LoopState& s, bool stored, size_t members, std::chrono::steady_clock::duration elapsed,
               int64_t frequency, const std::function<void()>& startInventory) {
  ++s.ticks;
  // A tick that stored nothing has still been counted but leaves the delay flags alone, so an
  // inventory that came due waits for the next stored tick.
  if (!stored) return;
  // After an overrun the tick count is not consulted: a stored tick with members starts an
  // inventory at once. The count is not reset here either, so the regular inventory may be due as
  // soon as the overruns end.
  if (s.delay) {
    logx::Debug.Print(
        "Delay in the system query processing, more than the user provided interval due to huge system query scan");
    if (members > 0) {
      startInventory();
      s.firstDelay = false;
    }
  }
  if (!s.delay && s.ticks >= s.multiple) {
    startInventory();
    s.ticks = 0;
  }
  logx::Debug.Print("End of the loop: " + global::GetTimestamp());
  logx::Debug.Printf("Time taken for one system query scan: %s", DurationText(elapsed));
  // Whole minutes, cut off: with a frequency of 5, a scan of 5 min 59 s counts as 5 and is no
  // overrun, while one of 6 min is.
  const int64_t minutes = std::chrono::duration_cast<std::chrono::minutes>(elapsed).count();
  // The first overrun starts an inventory right away; firstDelay stays set until a later delayed
  // tick with members clears it.
  if (frequency < minutes && s.firstDelay) startInventory();
  s.delay = frequency < minutes;
}

// Runs the ticks one after another on the calling thread, the first one a full period after the
// start. Returns only on a stop.
void RunLoop(LoopClock& clock, int64_t frequency, const std::function<void()>& tick, std::stop_token stop) {
  if (frequency < 1) {
    // No period: nothing is ever discovered.
    clock.WaitUntil(std::chrono::steady_clock::time_point::max(), stop);
    return;
  }
  auto last = clock.Now();
  // A period the clock cannot count from now would never end: nothing is
  // discovered (the sum would overflow the clock and tick without pause).
  if (frequency > (std::chrono::steady_clock::time_point::max() - last) / std::chrono::minutes(1)) {
    logx::Error.Printf("Discovery interval of %d minutes is longer than the clock counts; nothing is discovered",
                       frequency);
    clock.WaitUntil(std::chrono::steady_clock::time_point::max(), stop);
    return;
  }
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::minutes(frequency));
  for (;;) {
    const auto next = last + period;
    const auto now = clock.Now();
    // With a period of 10 minutes and a tick that ran from minute 10 to 45, next is 20, so last
    // moves from 10 to 40: one tick runs now and the following one is due at 50, still on the
    // original grid.
    if (next <= now) {
      // One pending tick comes at once; the other missed ones are dropped.
      last += period * ((now - last) / period);
    } else {
      if (!clock.WaitUntil(next, stop)) return;
      last = next;
    }
    // Needed for the catch-up path above, which never waits and so would not notice a stop.
    if (stop.stop_requested()) return;
    // A failing tick is logged and the loop goes on with the next period; an exception leaving the
    // loop's thread would end the process.
    try {
      tick();
    } catch (const std::exception& e) {
      logx::Error.Printf("Panic : %s\n%s", e.what(), global::PanicConcealInfo(http::CurrentStack()));
    } catch (...) {
      logx::Error.Printf("Panic : %s\n%s", "unknown failure", global::PanicConcealInfo(http::CurrentStack()));
    }
  }
}

// Returns true when the maximum is reached and no slot was taken, false when one was. Only after
// false may decreaseFullCounter be called, or another inventory's slot would be given back.
bool increaseFullCounter() {
  std::lock_guard lock(fullInventories.fullCounterMutex);
  if (fullInventories.fic >= kMaxFullInventories) {
    logx::Debug.Printf("Maximum number of full inventories running: %d", fullInventories.fic);
    return true;
  }
  ++fullInventories.fic;
  logx::Debug.Printf("Full inventories running: %d", fullInventories.fic);
  return false;
}

void decreaseFullCounter() {
  std::lock_guard lock(fullInventories.fullCounterMutex);
  if (fullInventories.fic > 0) --fullInventories.fic;
  logx::Debug.Printf("Full inventories running: %d", fullInventories.fic);
}

// The value may be outdated as soon as the lock is released, so it is no basis for deciding
// whether a slot is free.
int64_t FullCounter() {
  std::lock_guard lock(fullInventories.fullCounterMutex);
  return fullInventories.fic;
}

bool FollowedLink(std::string_view link, std::string_view source) {
  const std::string origin = LowerText(Origin(link));
  if (origin.empty() || origin != LowerText(Origin(source))) return false;
  const std::string host = HostOfURL(link);
  httpx::IP ip;
  if (!httpx::ParseIP(host, ip)) return true;  // a name: the peer's own, as it was asked by it
  ip = Unmapped(ip);
  if (LoopbackOrUnspecified(ip)) return false;
  std::vector<std::string> own = global::HostIPCopy();
  {
    // The hidden addresses are copied under the shared lock, so that parsing and comparing happen
    // without holding up writers of the settings.
    std::shared_lock lock(global::Ctx().settings.lock);
    own.insert(own.end(), global::Ctx().settings.hostHiddenIPs.begin(), global::Ctx().settings.hostHiddenIPs.end());
  }
  for (const std::string& a : own) {
    httpx::IP mine;
    if (httpx::ParseIP(a, mine) && Unmapped(mine) == ip) return false;
  }
  return true;
}

// Fetches one device document and stores it again from its decoded form. Failures are logged and
// end only this device, so the caller goes on with the next.
void varnexfullDeviceDiscovery(const std::string& url, bool isRedfish) {
  if (!global::Elastic) {
    logx::Debug.Print("Error with Elasticsearch. Varnex full inventory data not inserted.");
    return;
  }
  httpclient::Request req{.method = "GET", .url = url};
  const std::string& peer = global::Deployment().PeerCredential;
  // The peer credential goes out over HTTPS only; over plain HTTP it would be readable on the
  // network.
  if (!peer.empty() && url.starts_with("https://")) req.header.Set("Authorization", "Basic " + peer);
  const auto d = informationStructure::NewDiscovery();
  // The configured time-out can work out to less than a second, so at least one is passed on.
  const int timeout = std::max<int>(1, static_cast<int>(extractHTTPQueryTimeoutSeconds(*d)));
  httpclient::Result res = httpx::CollectURL(timeout, req);
  if (res.err) {
    logx::Error.Printf("Error collecting URL for varnex full inventory, error:%+v", res.err);
    return;
  }
  device::Device dv;
  // json::Unmarshal returns an error, so a true result here means the body did not decode.
  if (!res.response || res.response->statusCode != 200 || json::Unmarshal(res.body, dv)) {
    logx::Debug.Printf("Device document not stored, url:%v, status:%d", httpx::LoggedEcho(url),
                       res.response ? res.response->statusCode : 0);
    return;
  }
  es::Storage store(global::Elastic, "metric-collection", true, {}, std::chrono::seconds(2));
  if (Error err = store.InsertIntoDataStream(json::Marshal(dv), global::DataStreamDocTypeMap.at(isRedfish ? 2 : 1)))
    logx::Debug.Print("ES error: " + err.Message());
  else
    logx::Debug.Print("No issue with the insert");
}

namespace {

// The member's document, or none when its text no longer decodes.
std::shared_ptr<Query> MemberQuery(const StoredMember& m) {
  auto q = std::make_shared<Query>();
  if (json::Unmarshal(m.text, *q)) return nullptr;
  return q;
}

// FollowedLink, a refusal logged.
bool Follow(std::string_view link, const StoredMember& m) {
  if (FollowedLink(link, m.source)) return true;
  logx::Warning.Printf("Full inventory does not follow %v: it is not on the origin of the peer that named it (%v)",
                       httpx::LoggedEcho(link), httpx::LoggedEcho(m.source));
  return false;
}

// The enclosure a proxied Self names (its IPAddress, which the enclosure
// discovery asks itself, the link's origin aside) is the sender's own
// address, as the Redfish Self's enclosure is; a refusal logged.
bool EnclosureOfSender(const std::string& link, const StoredMember& m) {
  http::Request r = http::Request::Make("GET", link);
  const std::string named = redfishclient::RedfishAddress(r);
  std::string_view address = named;
  if (address.starts_with('[')) {
    address = address.substr(1, address.find(']') == std::string_view::npos ? 0 : address.find(']') - 1);
  } else if (const auto colon = address.find(':');
             colon != std::string_view::npos && address.find(':', colon + 1) == std::string_view::npos) {
    address = address.substr(0, colon);
  }
  httpx::IP target, sender;
  // Both sides must be IP literals; a host name on either side is refused, because it is not
  // resolved here.
  if (httpx::ParseIP(address, target) && httpx::ParseIP(HostOfURL(m.source), sender) &&
      Unmapped(target) == Unmapped(sender))
    return true;
  logx::Warning.Printf("Full inventory does not follow %v: its enclosure is not the address of the peer that named it "
                       "(%v)",
                       httpx::LoggedEcho(link), httpx::LoggedEcho(m.source));
  return false;
}

}  // namespace

// Works in two passes over the members: the first learns which enclosures are reachable through a
// proxied Self, the second makes the requests and uses that to avoid reading an enclosure twice.
// Returns without work when nothing was found or the slots are all taken.
void fullInvFunc(const std::shared_ptr<const Gathered>& result, const TickOrigin& tick) {
  const auto start = std::chrono::steady_clock::now();
  if (!result || result->members.empty()) return;
  if (increaseFullCounter()) return;
  // Gives the slot back on every way out, exceptions included. It must stand after the refusal
  // above, which took no slot.
  struct Slot {
    ~Slot() { decreaseFullCounter(); }
  } slot;
  try {
    std::vector<std::unique_ptr<RE2>> patterns;
    for (const std::string& p : global::Deployment().RedfishEnclosureModelPatterns)
      patterns.push_back(std::make_unique<RE2>(p, RE2::Quiet));

    std::map<std::string, bool> oob;
    for (const StoredMember& m : result->members) {
      const auto q = MemberQuery(m);
      if (!q || !q->Devices) continue;
      for (const auto& d : q->Devices->Members) {
        if (!d || !d->ID || !Matches(patterns, d->Model)) continue;
        // One proxied Self is enough to mark the ID: true overwrites an earlier false, and
        // try_emplace never replaces a true, so the order of the members does not matter.
        if (d->Self && RE2::PartialMatch(*d->Self, ProxySelf())) oob[*d->ID] = true;
        else oob.try_emplace(*d->ID, false);
      }
    }
    logx::Debug.Printf("Map of redfish devices indentifying whether OOB or INB: %v",
                       httpx::LoggedEcho(fmt::Sprintf("%v", oob)));

    // Each document is decoded anew rather than kept from the first pass, so only one decoded
    // member is held at a time.
    for (const StoredMember& m : result->members) {
      const auto q = MemberQuery(m);
      if (!q) continue;
      const std::string self = q->Self.value_or("");
      logx::Debug.Print(httpx::LoggedEcho(self));
      if (RE2::PartialMatch(self, ProxySelf())) {
        const auto first = self.find('?');
        if (first == std::string::npos || !Follow(self, m)) continue;
        const auto second = self.find('?', first + 1);
        const std::string link = self.substr(0, first) + "Full?" +
                                 self.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
        logx::Debug.Print("Redfish URL: " + httpx::LoggedEcho(link));
        if (!EnclosureOfSender(link, m)) continue;
        redfish::RedfishEnclosureDiscovery(link);
      } else if (RE2::PartialMatch(self, RedfishSelf())) {
        if (!Follow(self, m)) continue;
        const std::string link = std::string(tick.tls ? "https://" : "http://") + HostOfURL("//" + tick.host) + ":" +
                                 PortOf(self) + "/Storage/Devices/Unknown/Full?IPAddress=" + HostOfURL(self);
        logx::Debug.Print("Constructed URL with Unknown ID : " + httpx::LoggedEcho(link));
        redfish::RedfishEnclosureDiscovery(link);
      } else if (RE2::PartialMatch(self, InstanceSelf())) {
        if (!q->Devices) continue;
        for (const auto& d : q->Devices->Members) {
          if (!d) continue;
          const bool compute = d->SystemType && d->SystemType->ID == global::SystemTypeComputeN;
          // Both parts must hold: a compute node with neither capability is still read, and so is
          // another system type that has one.
          if (compute && (HasCapability(*d, 9) || HasCapability(*d, 47104))) {
            logx::Debug.Print("Skipping TIRN or Varnex proxy compute node " + httpx::LoggedEcho(d->ID.value_or("")));
            continue;
          }
          // A device without Self yields just "Full", which has no origin, so Follow refuses it.
          const std::string link = d->Self.value_or("") + "Full";
          logx::Debug.Printf("Varnex URL: %s", httpx::LoggedEcho(link));
          if (!Follow(link, m)) continue;
          if (Matches(patterns, d->Model)) {
            // An enclosure marked in the first pass is left to the proxied branch; only one never
            // seen that way is read through the instance.
            if (!oob[d->ID.value_or("")]) varnexfullDeviceDiscovery(link, true);
          } else {
            varnexfullDeviceDiscovery(link, false);
          }
        }
      }
    }
  } catch (const std::exception& e) {
    logx::Error.Printf("Panic : %s\n%s", e.what(), global::PanicConcealInfo(http::CurrentStack()));
  }
  logx::Debug.Printf("Time taken for one full scan to complete : %s", DurationText(std::chrono::steady_clock::now() - start));
}

// Tries this host's addresses in order and returns the first that accepts a connection on the
// port, or an empty text. Each silent address can cost a second.
std::string getOnePingableIPFromHostIPs(int port) {
  for (const std::string& ip : global::HostIPCopy()) {
    std::string err;
    if (ConnectTest(ip, port, std::chrono::seconds(1), err)) {
      logx::Info.Printf("%s %s %s\n", ip, "responding on port:", std::to_string(port));
      return ip;
    }
    logx::Debug.Printf("%s %s %s\n", ip, "not responding", err);
  }
  return {};
}

// One pass of the loop: describe this host as a request, scan within the deadline, store the
// result, then let EndOfTick decide about an inventory.
void DiscoveryTick(LoopState& s) {
  logx::Debug.Print("Start of the loop: " + global::GetTimestamp());
  const auto start = std::chrono::steady_clock::now();

  // Over HTTPS when that server is on, else HTTP; the links carry the port.
  std::optional<int> https, plain;
  {
    std::shared_lock lock(global::Ctx().settings.lock);
    https = global::Ctx().servers.httpsPort;
    plain = global::Ctx().servers.httpPort;
  }
  // The scan functions take their scheme and host from a request; no client exists here, so one is
  // made up that looks like this host calling itself.
  http::Request r = http::Request::Make("GET", "/");
  r.tls = https.has_value();
  const int port = https ? *https : plain.value_or(80);
  const std::string address = getOnePingableIPFromHostIPs(port);
  r.host = address.empty() ? std::string() : HostPort(address, std::to_string(port));
  r.remoteAddr = r.host;
  r.remoteIP = address;

  auto container = newContainer(r);
  const auto limit = global::SystemQueryDeadline();
  Gathered g;
  bool cut = false;
  try {
    ScanBudget budget(r, limit);
    g = GatherMembers(r, false, "DeviceDiscovery", budget.Token());
    cut = budget.Stopped();
  } catch (const std::system_error& e) {
    // The budget's watcher thread could not be started. The tick counts as cut, so nothing is
    // stored and the loop lives on.
    logx::Error.Printf("DeviceDiscovery could not start its scan: %s", e.what());
    cut = true;
  } catch (const std::bad_alloc& e) {
    logx::Error.Printf("DeviceDiscovery scan stopped: no memory to be had (%s)", e.what());
    // Drops the partial result to free its memory before the steps below.
    g = {};
    cut = true;
  }
  if (cut) logx::Error.Printf("DeviceDiscovery scan cut short (limit %d seconds); nothing stored", static_cast<int64_t>(limit.count()));
  const std::string body = ResultText(container->Self.value_or(""), g);

  bool stored = false;
  // A cut scan is never stored, since its shorter list would look as if devices had disappeared.
  if (global::Elastic && !cut) {
    es::Storage store(global::Elastic, "metric-collection", true, {}, std::chrono::seconds(2));
    if (Error err = store.InsertIntoDataStream(body, global::DataStreamDocTypeMap.at(0))) {
      logx::Debug.Print("ES error: " + err.Message());
    } else {
      logx::Debug.Print("No issue with the insert");
      stored = true;
    }
  }
  int64_t frequency;
  {
    std::shared_lock lock(global::Ctx().settings.lock);
    // Read afresh on each tick, so a changed setting affects what counts as an overrun, while
    // RunLoop keeps the period it was started with.
    frequency = global::Ctx().settings.discoveryInvFrequency;
  }
  // Taken before the move in the next statement empties g.
  const size_t members = g.members.size();
  auto result = std::make_shared<const Gathered>(std::move(g));
  const TickOrigin origin{r.tls, r.host};
  // The callback may run twice in one call, when a regular inventory and a first overrun coincide;
  // both threads then share the same const result and hold their own copy of the origin.
  EndOfTick(s, stored, members, std::chrono::steady_clock::now() - start, frequency, [result, origin] {
    // Outlives the tick on purpose: the next tick must not wait for the
    // inventories; the slot counter bounds how many run, and the process
    // ends without waiting for one (each holds what it reads).
    try {
      std::thread([result, origin] { fullInvFunc(result, origin); }).detach();
    } catch (const std::system_error& e) {
      logx::Error.Printf("DeviceDiscovery could not start the full inventory: %s", e.what());
    }
  });
}

void StartDeviceDiscovery() {
  // Ticks for as long as the process runs: nothing stops the loop, and the
  // process ends without waiting for a tick.
  std::thread([] {
    int64_t frequency, multiple;
    {
      std::shared_lock lock(global::Ctx().settings.lock);
      frequency = global::Ctx().settings.discoveryInvFrequency;
      multiple = global::Ctx().settings.discoveryFullInvMultiple;
    }
    // Lives on this thread's stack, and the tick may refer to it because RunLoop does not return
    // while ticks are running.
    LoopState s;
    s.multiple = FullInventoryMultiple(frequency, multiple);
    RunLoop(SystemClock(), frequency, [&s] { DiscoveryTick(s); }, {});
  }).detach();
}

}  // namespace veltrane::system
