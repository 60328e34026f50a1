/*
 * Collects a switch's OS name, port bandwidth and queue counters by running command-line tools
 * through the runner and picking values out of their text or JSON. The three entry points are
 * independent of each other: one stores its result in the host facts, one returns totals, one
 * writes the file that the statistics sampler reads. The two that read JSON share small lookup
 * helpers that turn a missing or odd member into a null pointer or empty text, so a lookup chain
 * needs few checks.
 */
#include "libs/osx/switchstats.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "libs/logx/log.h"
#include "libs/logx/stats.h"
#include "libs/osx/hostfacts.h"
#include "libs/osx/ifname.h"
#include "libs/osx/textutil.h"
#include "platform/file/file.h"
#include "platform/fmt/fmt.h"
#include "platform/json/dump.h"
#include "platform/json/parse.h"

namespace veltrane::osx {

namespace {

using Json = nlohmann::json;

// A redis-dump answer (-y): one member per key, its fields in "value".
Json ParseDump(std::string_view text) { return json::ParseOrDiscarded(text); }

// The result points into `obj`, which must outlive it. Anything but an object, discarded JSON
// included, counts as lacking the member.
const Json* Member(const Json& obj, const std::string& key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The "value" object of a key's member, or nullptr.
const Json* Value(const Json& dump, const std::string& key) {
  const Json* m = Member(dump, key);
  const Json* v = m ? Member(*m, "value") : nullptr;
  return v && v->is_object() ? v : nullptr;
}

// A field as text: a string as it is, a number in its JSON form.
std::string Text(const Json* v) {
  if (v == nullptr || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  return json::Dump(*v);
}

// A utilisation text such as "10.00%" as a number.
bool Percent(const Json* v, double& out) {
  // False for missing, empty or non-numeric text such as "N/A"; `out` is meaningful only after
  // true.
  std::string t;
  for (char c : Text(v))
    if (c != '%') t += c;
  const std::string_view s = TrimSpace(t);
  if (s.empty()) return false;
  const std::string str(s);
  char* end = nullptr;
  out = std::strtod(str.c_str(), &end);
  // strtod stops at the first character it cannot use, so the end check rejects "12abc". Infinity
  // and NaN are rejected too, because the caller converts its result to an integer.
  return end == str.c_str() + str.size() && std::isfinite(out);
}

std::string CmdErrorText(const logx::CmdError& e) {
  return fmt::Sprintf("{Stderr:%s ReturnCode:%d}", e.Stderr, e.ReturnCode);
}

}  // namespace

void GetSonicOS(const logx::ExecSource& execSource, HostFacts& host) {
  // The pipeline's status is grep's, so output without a SONiC line also lands in the warning
  // branch and leaves the host facts as they were.
  auto res = execSource.LoggedShell("sudo show version |  grep 'SONiC'");
  if (res.Err.ReturnCode != 0) {
    logx::Warning.Printf(
        "Check for SONiC Network OS returned an error, will use Compute OS info as default:%s", res.Err.Stderr);
    return;
  }
  // "SONiC Software Version: SONiC.<branch>.<build>": the first line only,
  // later lines name other versions.
  const std::string_view first = std::string_view(res.Output).substr(0, res.Output.find('\n'));
  // The text between the first colon and the next one, if any, is split at dots: "
  // SONiC.master.42" gives " SONiC", "master" and "42".
  const size_t colon = first.find(':');
  std::vector<std::string_view> pieces;
  if (colon != std::string_view::npos) {
    std::string_view rest = first.substr(colon + 1);
    rest = rest.substr(0, rest.find(':'));
    for (size_t start = 0;;) {
      const size_t dot = rest.find('.', start);
      pieces.push_back(rest.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
  }
  if (pieces.size() < 3) {
    logx::Warning.Printf(
        "Check for SONiC Network OS returned an error, will use Compute OS info as default:%s",
        fmt::Sprintf("unexpected version text %q", std::string(first)));
    return;
  }
  OSFacts facts;
  facts.OSName = std::string(TrimSpace(pieces[0]));
  // The name and the third piece, without the branch: "SONiC 42" for the example above.
  facts.OSVersion = std::string(TrimSpace(std::string(pieces[0]) + " " + std::string(pieces[2])));
  facts.OSDescription = std::string(TrimSpace(
      fmt::Sprintf("%s: Software for Open Networking in the Cloud - Network Switch OS ", std::string(pieces[0]))));
  host.SetOSFacts(std::move(facts));
}

// Returns the summed port speed and the part of it not in use, both in bits per second. Ports are
// asked for their load one after the other, so the run time grows with their number.
std::pair<int64_t, int64_t> GetBandwidth(const logx::ExecSource& execSource) {
  int64_t total = 0, used = 0;
  auto res = execSource.LoggedShell("redis-dump -d 4 -k  \"PORT|Ethernet*\" -y");
  if (res.Err.ReturnCode != 0) {
    logx::Warning.Printf("GetBandwidth port table returned an error:%s", res.Err.Stderr);
    return {0, 0};
  }
  const Json ports = ParseDump(res.Output);
  if (!ports.is_object()) {
    logx::Warning.Printf("GetBandwidth port table is not a JSON object:%q", res.Output);
    return {0, 0};
  }
  for (const auto& [key, entry] : ports.items()) {
    const size_t bar = key.find('|');
    if (bar == std::string::npos) continue;
    // Without a second '|' the length wraps to a huge value, which substr cuts at the end of the
    // key: "PORT|Ethernet0" gives "Ethernet0".
    const std::string port = key.substr(bar + 1, key.find('|', bar + 1) - bar - 1);
    const Json* value = Value(ports, key);
    auto [mbps, perr] = ParseInt64(Text(value ? Member(*value, "speed") : nullptr));
    int64_t speed = 0;
    // The speed is scaled by a million, so "100000" becomes 100000000000. A missing speed arrives
    // here as empty text, and the built-in reports a product that does not fit in 64 bits.
    if (perr || __builtin_mul_overflow(mbps, int64_t{1000000}, &speed) || !ValidInterfaceName(port)) {
      logx::Warning.Printf("GetBandwidth skipping port %q without a usable speed or name", key);
      continue;
    }
    // Added before the load is known: a port whose utilisation cannot be read still counts in the
    // total and adds nothing to the used part.
    total += speed;

    auto load = execSource.LoggedShell("portstat -r -j -i " + logx::ShellQuote(port));
    if (load.Err.ReturnCode != 0) {
      logx::Error.Printf("Retrieve Port Load Percentage error: %+v", CmdErrorText(load.Err));
      // One failed load query ends the scan: the total covers the ports up to and including this
      // one, and the available part is 0.
      return {total, 0};
    }
    const Json stats = ParseDump(load.Output);
    const Json* mine = Member(stats, port);
    double rx = 0, tx = 0;
    // Dividing by 200 averages the two directions and turns percent into a fraction: at
    // 100000000000 with 10 received and 30 sent, 40/200 makes 20000000000 used. Both must parse,
    // or neither counts.
    if (mine && Percent(Member(*mine, "RX_UTIL"), rx) && Percent(Member(*mine, "TX_UTIL"), tx))
      used += static_cast<int64_t>(std::trunc(static_cast<double>(speed) * (rx + tx) / 200));
  }
  return {total, total - used};
}

bool GetPerformance(const logx::ExecSource& execSource) {
  auto portMap = execSource.LoggedShell("redis-dump -d 2 -k  \"COUNTERS_PORT_NAME_MAP\" -y");
  if (portMap.Err.ReturnCode != 0) {
    logx::Warning.Printf("GetPerformanceQueueStats get Counters Port Name Map returned an error:%s",
                         portMap.Err.Stderr);
    return false;
  }
  auto queueMap = execSource.LoggedShell("redis-dump -d 2 -k  \"COUNTERS_QUEUE_NAME_MAP\" -y");
  // An empty dump is a failure here, since without queue names no counter could be found.
  if (queueMap.Err.ReturnCode != 0 || queueMap.Output == "{}") {
    logx::Warning.Printf("GetPerformanceQueueStats get Counters Queue Name Map returned an error:%s",
                         queueMap.Err.Stderr);
    return false;
  }
  auto counters = execSource.LoggedShell("redis-dump -d 2 -k  \"COUNTERS:oid:0x15*\" -y");
  if (counters.Err.ReturnCode != 0) {
    logx::Warning.Printf("GetPerformanceQueueStats get Counters Data returned an error:%s", counters.Err.Stderr);
    return false;
  }

  const Json portsDump = ParseDump(portMap.Output);
  const Json queuesDump = ParseDump(queueMap.Output);
  const Json countersDump = ParseDump(counters.Output);
  // Stands in for a missing map so that the code below needs no null checks. It is static because
  // the pointers refer to it.
  static const Json kEmpty = Json::object();
  const Json* ports = Value(portsDump, "COUNTERS_PORT_NAME_MAP");
  const Json* queues = Value(queuesDump, "COUNTERS_QUEUE_NAME_MAP");
  if (ports == nullptr) ports = &kEmpty;
  if (queues == nullptr) queues = &kEmpty;

  // The counters of a queue: bytes, packets, dropped packets (empty texts
  // when the queue has none).
  struct Counters {
    std::string bytes, packets, dropped;
  };
  auto queueCounters = [&](const std::string& queue, Counters& c) {
    const Json* oid = Member(*queues, queue);
    if (oid == nullptr) return;
    // Two lookups lead to the counters: the name map turns a queue such as "Ethernet0:7" into an
    // object id, and that id completes the key in the counters dump.
    const Json* v = Value(countersDump, "COUNTERS:" + Text(oid));
    if (v == nullptr) return;
    c.bytes = Text(Member(*v, "SAI_QUEUE_STAT_BYTES"));
    c.packets = Text(Member(*v, "SAI_QUEUE_STAT_PACKETS"));
    c.dropped = Text(Member(*v, "SAI_QUEUE_STAT_DROPPED_PACKETS"));
  };

  // Ports in byte order (the map's member order); queue 0 counts what the
  // port receives, queue 7 what it sends.
  std::string text;
  int n = -1;
  for (const auto& [port, unused] : ports->items()) {
    // Counted before the name check, so a skipped port still uses up its number and the ports
    // after it keep theirs.
    ++n;
    if (!ValidInterfaceName(port)) {
      logx::Warning.Printf("GetPerformanceQueueStats skipping port %q", port);
      continue;
    }
    Counters rx, tx;
    queueCounters(port + ":0", rx);
    queueCounters(port + ":7", tx);
    // Fifteen columns per port. Port 0 with 5 packets, 640 bytes and 1 drop received, and 7
    // packets, 900 bytes and no drops sent, gives "0 0 Ethernet0 5 640 0 1 0 0 7 900 0 0 0 0".
    fmt::Appendf(text, "0 %d %s %s %s 0 %s 0 0 %s %s 0 %s 0 0\n", n, port, rx.packets, rx.bytes, rx.dropped,
                 tx.packets, tx.bytes, tx.dropped);
  }

  // The sampler reads the file every interval: it is replaced whole.
  const std::string& path = logx::statsPaths.netSource;
  const size_t slash = path.rfind('/');
  // Creates just the last directory of the path. The result is ignored because the directory
  // usually exists already; if it is really missing, the write below reports it.
  if (slash != std::string::npos && slash > 0) mkdir(path.substr(0, slash).c_str(), 0755);
  if (Error err = file::WriteAtomic(path, text, 0644)) {
    logx::Error.Printf("GetPerformanceQueueStats could not write %s:%v", path, err);
    return false;
  }
  return true;
}

}  // namespace veltrane::osx
