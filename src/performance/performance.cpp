/*
 * Builds and serves a device's statistics document from ring logs that are handed over once at
 * start-up. DoInit stores the rings and the runner in a process-wide record, and New reads them
 * from there, so DoInit has to come first. New picks the disk or the network ring by device type,
 * copies the latest records out and, for disks, matches each record's handle against drives, pools
 * and volumes. Handler then hands the finished document to the shared resource code. A missing or
 * unreadable ring is not an error to the caller: the document simply has no records.
 */
#include "performance/performance.h"

#include <mutex>

#include "component/base/call.h"
#include "component/base/resource.h"
#include "global/devicetype.h"
#include "global/uri.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/uri.h"
#include "libs/netx/httpx/writer.h"
#include "libs/osx/switchstats.h"
#include "libs/schema/usage.h"
#include "medium/media.h"
#include "pool/pool.h"
#include "volume/volume.h"

namespace veltrane::performance {

namespace httpx = netx::httpx;
namespace base = component::base;

JSON_RECORD_DEFINE(Performance)

namespace {

// Written by DoInit and read by New without a lock, so it must be filled before requests are
// served on other threads.
struct Package {
  // Not owned: the runner must outlive each later call of New on a switch.
  const logx::ExecSource* exs = nullptr;
  std::optional<logx::CircularLog> disk;
  std::optional<logx::CircularLog> net;
};
Package& pkg() {
  static Package* p = new Package();
  return *p;
}

// Built once and shared by all documents and by the handler's target, so a change through one
// pointer would show in all of them.
std::shared_ptr<schema::HTTPInformationSchema> Methods() {
  static const auto m = schema::NewHTTPInformationSchema(
      {403, 405, 429}, {}, {200, 304, 401, 403, 404, 429}, {}, {200, 401, 403, 404, 429}, {}, {200, 403, 404, 429},
      {}, {403, 405, 429}, {}, {403, 405, 429}, {});
  return m;
}

// Cuts out each occurrence, wherever it stands: "/D1/Performance/Volumes/V1" becomes
// "/D1/Volumes/V1". The search restarts at the front after each cut, and the string shrinks every
// time, so the loop ends.
std::string WithoutPerformance(std::string s) {
  constexpr std::string_view kWord = "/Performance";
  for (size_t at; (at = s.find(kWord)) != std::string::npos;) s.erase(at, kWord.size());
  return s;
}

// The owner of the disk `handle`: a drive (by its handle, then its
// alternate one), else a pool, else a volume; the first match wins.
void Link(logx::DiskStatsStringDev& rec, const medium::Media* media, const pool::Pools* pools,
          const volume::Volumes* volumes) {
  const std::string& h = rec.DeviceHandle;
  // Owners without a handle read as "" below, so an empty handle would match the first of them.
  if (h.empty()) return;
  if (media) {
    for (const auto& m : media->Members) {
      if (!m) continue;
      const std::string alternate = !m->alternateHandle.empty() ? m->alternateHandle : m->AlternateDeviceHandle.value_or("");
      // Both handles are tested drive by drive, so an earlier drive's alternate handle wins over a
      // later drive's main one.
      if (m->DeviceHandle.value_or("") != h && alternate != h) continue;
      if (m->Base) {
        rec.Self = WithoutPerformance(m->Base->Self.value_or(""));
        rec.DeviceID = m->Base->ID.value_or("");
      }
      // A matching drive ends the search even without a Base; the record then keeps its link
      // fields as they were.
      return;
    }
  }
  if (pools) {
    for (const auto& p : pools->Members) {
      if (!p || p->DeviceHandle.value_or("") != h) continue;
      if (p->Base) rec.Self = WithoutPerformance(p->Base->Self.value_or(""));
      // Pools and volumes get their ID from the UUID, not from Base as drives do, so it is set
      // even when Base is null.
      rec.DeviceID = httpx::MakeID(p->UUID.value_or(""));
      return;
    }
  }
  if (volumes) {
    for (const auto& v : volumes->Members) {
      if (!v || v->DeviceHandle.value_or("") != h) continue;
      if (v->Base) rec.Self = WithoutPerformance(v->Base->Self.value_or(""));
      rec.DeviceID = httpx::MakeID(v->UUID.value_or(""));
      return;
    }
  }
}

// The newest `n` records of `ring`, newest first (slot numbers count
// backwards from the last written one, wrapping at the first).
template <class Rec, class ReadFn>
bool Newest(const logx::CircularLog& ring, uint64_t n, std::string_view name, ReadFn read, std::vector<Rec>& out) {
  auto [last, err] = ring.LastEntry();
  if (err) {
    logx::Warning.Printf("performance.New called, but %s.LastEntry() has an error.", name);
    return false;
  }
  const uint64_t slots = ring.Entries();
  if (slots == 0) return false;
  // Capped so that no slot is read twice when more records are wanted than the ring holds.
  if (n > slots) n = slots;
  out.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    // Adding `slots` keeps the unsigned subtraction from going below zero. With 5 slots and the
    // last written at 1, the passes read 1, 0, 4, 3, 2.
    const uint64_t slot = (last + slots - (i % slots)) % slots;
    auto [rec, rerr] = read(ring, slot);
    if (rerr) {
      // One unreadable record drops the whole sample, so callers get a full set or none.
      out.clear();
      return false;
    }
    out.push_back(std::move(rec));
  }
  return true;
}

}  // namespace

void DoInit(const logx::ExecSource* exs, std::optional<logx::CircularLog> diskStats,
            std::optional<logx::CircularLog> netStats) {
  Package& p = pkg();
  p.exs = exs;
  p.disk = std::move(diskStats);
  p.net = std::move(netStats);
}

std::shared_ptr<Performance> New(const medium::Media* media, const pool::Pools* pools, const volume::Volumes* volumes,
                                 std::string_view parentURL, bool filter) {
  const Package& p = pkg();
  auto perf = std::make_shared<Performance>();
  perf->Self = httpx::JoinURLAndURI(parentURL, {"Performance"});
  perf->HTTPInformationSchema = Methods();
  // With `filter`, a compute node falls through to the next test, which fails for it as well,
  // leaving only the link.
  if (global::DeviceType == global::DeviceComputeN && !filter) {
    perf->ownDescription =
        "Compute Device disk performance. Model correspondence:{ DMTF | CIM v2.50 | "
        "ManagedElement.StatisicalData.BlockStorageStatisticalData }";
    if (!p.disk) {
      logx::Warning.Print("performance.New called, but diskstatsCl was not initialized.");
      return perf;
    }
    std::vector<logx::DiskStatsStringDev> recs;
    if (!Newest(*p.disk, logx::DiskStatsEntriesPerCall(), "diskstatsCl", logx::ReadDiskStatsLog, recs)) return perf;
    // Fills in the owner in place; a record whose handle matches nothing stays in the list
    // unlinked.
    for (auto& rec : recs) Link(rec, media, pools, volumes);
    perf->DiskStats = std::move(recs);
  } else if (global::DeviceType == global::DeviceNetworkN) {
    perf->ownDescription =
        "Network Device device performance. Model correspondence:{ DMTF | CIM v2.50 | "
        "ManagedElement.StatisicalData.BlockStorageStatisticalData }";
    // Runs on each build for a switch, before the ring is looked at and even when there is none.
    if (p.exs) osx::GetPerformance(*p.exs);
    if (!p.net) {
      logx::Warning.Print("performance.New called, but netstatsCl was not initialized.");
      return perf;
    }
    std::vector<logx::NetStatsStringDev> recs;
    if (!Newest(*p.net, logx::NetStatsEntriesPerCall(), "netstatsCl", logx::ReadNetStatsLog, recs)) return perf;
    perf->NetStats = std::move(recs);
  }
  return perf;
}

// Empties this very object, so anyone sharing the pointer loses the records too.
void Performance::LinksOnly() {
  DiskStats.clear();
  NetStats.clear();
}

// Leaves the schema's text alone when no schema is attached or when New set no description, as on
// other device types.
void Performance::Documented() {
  if (Schema && !ownDescription.empty()) Schema->SchemaDescription = ownDescription;
}

// `tree` only fills the path of the example URL: "T" gives /T/Devices/D1/Performance/.
std::string Performance::Usage(const std::string& tree) {
  const std::string url = "https://192.0.2.10:8443/" + tree + "/Devices/D1/Performance/";
  return schema::RenderUsage({.resource = "Performance Resource",
                              .uri = "/Performance/",
                              .purpose = "To provide storage-level counters for read and write requests, the amounts "
                                         "of data read and written and the "
                                         "time spent on them; each response carries a timestamp for time-based values.",
                              .examples = {schema::UsageGet(url)},
                              .after = {{"Note",
                                         "Per-second figures (IO/s, MB/s, average latencies) come from calling the "
                                         "resource twice: take the difference "
                                         "of each counter and divide it by the difference of the timestamps."}}});
}

void Handler(const std::shared_ptr<Performance>& perf, base::Call& c) {
  const component::base::Route parts = component::base::RouteOf(c.r, "Performance");
  // Redirects before the resource is built, so a path without its final slash never reaches Serve.
  if (parts.needsRedirect) return httpx::Page301AddSlash(c.w, c.r);
  logx::Debug.Printf("CompID in URL:%+v", parts.reqID);
  // The document callback holds `perf` by reference, which is enough because Serve is called
  // before this function returns. A null `perf` is passed on as a null document.
  base::Resource res{
      .name = "Performance",
      .target = [](http::Request&) { return base::Target{.methods = Methods(), .instance = "Performance"}; },
      .document = [&](base::Call&) -> schema::Document { return perf; },
      .methods = {{"HEAD", base::Access::Read,
                   [](base::Call& c) { httpx::Page200HandlerFuncWithBody(c.w, c.r, std::nullopt); }}}};
  base::Serve(res, c);
}

}  // namespace veltrane::performance

// Stands outside the namespace, like its declaration in the header, and names the type in full.
JSON_FIELD_TYPE_DEFINE(std::shared_ptr<veltrane::performance::Performance>)
