/*
 * Serves the job collection and single jobs over HTTP, building the answer from the job files as
 * they stand at the request. New reads the files, keeps the jobs that belong to the addressed
 * device and has Load turn each record into shown fields and a status. jobsDocument narrows the
 * result to one job when the path names one, and deleteJob then works on that kept job.
 * Administrator rights decide whether a read may also change records, through status hooks, a
 * corrected percentage or a ping. Records are handled under their state's mutex, which is released
 * before hooks or registry updates run.
 */
#include "job/jobs.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "component/base/resource.h"
#include "global/devicetype.h"
#include "global/context.h"
#include "global/settings.h"
#include "global/uri.h"
#include "job/enclosurehost.h"
#include "job/resourceparts.h"
#include "libs/goutil/goutil.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/address.h"
#include "component/base/call.h"
#include "libs/netx/httpx/collect.h"
#include "libs/netx/httpx/requestlog.h"
#include "libs/netx/httpx/route.h"
#include "libs/netx/httpx/uri.h"
#include "libs/netx/httpx/writer.h"
#include "libs/osx/hostname.h"
#include "libs/schema/usage.h"
#include "platform/fmt/fmt.h"
#include "platform/http/http.h"

namespace veltrane::job {

namespace httpx = netx::httpx;
namespace base = component::base;

namespace {

constexpr std::string_view kRelativeURI = "Jobs";
constexpr int kPingTimeoutSeconds = 20;

// Declared ahead because of a circle: the resource's document function calls New, New needs the
// route handler, and the handler is made from the resource.
const base::Resource& jobsResource();

const http::Handler& routeHandler() {
  static const http::Handler h = base::Handler(jobsResource());
  return h;
}

// The fourth segment of a path split at "/": the device ID behind the tree
// name and "Devices".
std::string DeviceIDOfPath(std::string_view path) {
  // Each round steps past one slash. In "/t/Devices/D0/Jobs" pos becomes 1, 3 and 11, and the text
  // up to the next slash is "D0". A path with fewer than three slashes gives an empty ID.
  size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    pos = path.find('/', pos);
    if (pos == std::string_view::npos) return {};
    ++pos;
  }
  return std::string(path.substr(pos, path.find('/', pos) - pos));
}

// The device ID of an owner (a device's self link): the segment behind
// "/Devices/".
std::string DeviceIDOfOwner(std::string_view owner) {
  constexpr std::string_view kDevices = "/Devices/";
  size_t at = owner.find(kDevices);
  if (at == std::string_view::npos) return {};
  std::string_view rest = owner.substr(at + kDevices.size());
  // Without a "/" or "?" the search gives npos and the whole rest is the ID, so "/t/Devices/D0"
  // and "/t/Devices/D0/Jobs" both yield "D0".
  return std::string(rest.substr(0, rest.find_first_of("/?")));
}

bool ValidPort(std::string_view p) {
  // These checks also protect the stoi below, which throws on text that is no number or does not
  // fit: at most five digits reach it, so 99999 is the largest value it sees.
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string_view::npos) return false;
  const int n = std::stoi(std::string(p));
  return n > 0 && n <= 65535;
}

}  // namespace

// Turns an address into the host part of a URL, with its port if it has one, or gives none when it
// is malformed. The forms are tried in a fixed order: brackets, a bare IP address, then a split at
// the last colon.
std::optional<std::string> EnclosureHost(std::string_view address) {
  httpx::IP ip;
  std::string_view port;
  std::string_view host = address;
  // "[::1]:443" splits into host "::1" and port "443". Only an IPv6 address may stand in brackets,
  // and what follows them must be nothing or a colon with a valid port.
  if (address.starts_with('[')) {
    const size_t close = address.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = address.substr(1, close - 1);
    std::string_view rest = address.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::nullopt;
      port = rest.substr(1);
      if (!ValidPort(port)) return std::nullopt;
    }
    if (!httpx::ParseIP(host, ip) || ip.IsIPv4()) return std::nullopt;
  } else if (httpx::ParseIP(address, ip)) {
    // A bare IPv6 address has to be recognised before the split at a colon: "::1" would otherwise
    // be cut into host ":" and port "1".
    host = address;
  } else if (const size_t colon = address.rfind(':'); colon != std::string_view::npos) {
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    // A colon with nothing behind it is refused here, because ValidPort does not accept an empty
    // port.
    if (!ValidPort(port)) return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  std::string out;
  if (httpx::ParseIP(host, ip)) {
    out = ip.IsIPv4() ? ip.String() : "[" + ip.String() + "]";
  } else if (!osx::ValidateHostname(std::string(host))) {
    out = std::string(host);
  } else {
    return std::nullopt;
  }
  if (!port.empty()) out += ":" + std::string(port);
  return out;
}

namespace {

// On these device types New lists only jobs whose owner is the device in the path; on others each
// job that can be read is listed.
bool ServesSeveralDevices() {
  return global::DeviceType == global::DeviceComputeN || global::DeviceType == global::DeviceTIRNN;
}

// The device of the usage text's examples.
constexpr schema::UsageDevice kSampleDevice{"https://192.168.0.10", "Device_0"};

// A job whose file was read: its record and whether it joins the collection.
struct Read {
  StatePtr st;
  // Stays false for another device's job. Such a job is left out of the answer, but its status
  // hook is still asked on an administrator's request.
  bool joins = false;
};

}  // namespace

JSON_RECORD_DEFINE(Job)
JSON_RECORD_DEFINE(Jobs)

std::shared_ptr<schema::HTTPInformationSchema> CollectionHTTPInformationSchema() {
  static const auto m = schema::NewHTTPInformationSchema(
      {403, 405, 429}, {}, {200, 304, 401, 403, 404, 429}, {}, {200, 401, 403, 404, 429}, {}, {200, 403, 404, 429}, {},
      {403, 405, 429}, {}, {403, 405, 429}, {});
  return m;
}

std::shared_ptr<schema::HTTPInformationSchema> InstanceHTTPInformationSchema() {
  // The first list is where this differs from the collection's: an instance can be deleted, with
  // 204 once it is done and 409 while the job is still running.
  static const auto m = schema::NewHTTPInformationSchema(
      {204, 401, 403, 404, 409, 412, 428, 429}, {}, {200, 304, 401, 403, 404, 429}, {}, {200, 401, 403, 404, 429}, {},
      {200, 403, 404, 429}, {}, {403, 405, 429}, {}, {403, 405, 429}, {});
  return m;
}

void Job::Documented() {
  if (Base && Base->Schema) {
    Base->Schema->SchemaDescription = "Job instance";
    Base->Schema->SchemaTitle = "Job";
    Base->Schema->SchemaType = "object";
  }
}

void Jobs::Documented() {
  if (Bases && Bases->Schema) {
    Bases->Schema->SchemaDescription = "Jobs instance";
    Bases->Schema->SchemaTitle = "Jobs";
    Bases->Schema->SchemaType = "[]object";
  }
}

std::string Job::String() const { return goutil::PrettyJSON(json::MarshalIndent(*this)); }
std::string Jobs::String() const { return goutil::PrettyJSON(json::MarshalIndent(*this)); }

namespace {

std::string CollectionUsage(const std::string& tree) {
  const std::string url = schema::UsageURL(tree, "Jobs/", kSampleDevice);
  return schema::RenderUsage({.resource = "Jobs Collection",
                              .uri = "/Jobs/",
                              .purpose = schema::UsageCollectionPurpose("Jobs", "Job", false),
                              .user = "<user>:<password>",
                              .examples = {schema::UsageGet(url)}});
}

std::string InstanceUsage(const std::string& tree) {
  const std::string url = schema::UsageURL(tree, "Jobs/Reboot/", kSampleDevice);
  return schema::RenderUsage(
      {.resource = "Job Instance",
       .uri = "/Jobs/{ID}/ (ID = unique identifier for the Job)",
       .usage = schema::UsageSentence("Job Instance") +
                "\n"
                "Users should delete jobs after confirming completion of an operation.\n"
                "WARNING: Jobs that are not deleted accumulate, take memory and slow the API down.",
       .purpose = "The purpose of the Job resource is to provide information regarding a particular Job instance.\n"
                  "It shows the progress, state and status of the operation the Job carries out.",
       .user = "<user>:<password>",
       .examples = {schema::UsageGet(url), schema::UsageDelete(url)}});
}

}  // namespace

std::string Jobs::Usage(const std::string& tree) { return CollectionUsage(tree); }
std::string Job::Usage(const std::string& tree) { return InstanceUsage(tree); }

// Compares IDs without regard to case and passes over members that have none. A miss is an
// ordinary result, as jobsDocument also uses this to see whether a ping is due, so it is logged
// for debugging only.
JobPtr Jobs::Find(std::string_view jobName) const {
  for (const auto& m : Members)
    if (m->Base && m->Base->ID && http::EqualFold(*m->Base->ID, jobName)) return m;
  logx::Debug.Printf("Did not find job:%s", jobName);
  return nullptr;
}

// Fills the members from their records, each under its own state's lock. With `writes` the live
// record is used and may be corrected and saved.
void Jobs::Load(http::Request&, bool writes) {
  for (const auto& m : Members) {
    if (!m->state) continue;
    State& st = *m->state;
    std::lock_guard lk(st.mu);
    // A reader's view is made on a copy of the record: nothing of it is
    // kept or written.
    StatePersisted copy;
    if (!writes) copy = st.Persisted;
    StatePersisted& p = writes ? st.Persisted : copy;
    m->StartTime = p.StartTime;
    m->PercentComplete = p.PercentComplete;
    m->ElapsedTime = p.ElapsedTime;
    m->Owner = p.Owner;
    m->Affected = p.Affected;
    m->rc = p.RC;

    std::shared_ptr<cim::Status> status;
    // The return code sets the starting status: none means running, non-zero failed, zero
    // completed. The action below can replace the state, but the health keeps what the return code
    // gave it.
    if (!p.RC) {
      status = cim::NewStatus(cim::SystemStateInServiceN, cim::HealthOkN);
    } else if (*p.RC != 0) {
      status = cim::NewStatus(cim::SystemStateCompletedN, cim::HealthCriticalFailureN);
      m->PercentComplete = 100;  // shown only: the failed run's file keeps its percent
    } else {
      status = cim::NewStatus(cim::SystemStateCompletedN, cim::HealthOkN);
      // A run can end well with its last reported percentage below 100, or with none. A record
      // with code 0 and 50 percent is raised to 100 and saved here; st.mu is already held, as the
      // locked write expects.
      if (p.PercentComplete != 100 && writes) {
        p.PercentComplete = 100;
        (void)st.WriteLocked();
      }
      m->PercentComplete = 100;
    }
    // A job with its own map has its action translated through it, and an action missing from the
    // map leaves the state as set above. The fixed rule for action 3 applies only to jobs without
    // a map.
    if (!st.ActionToSystemState.empty()) {
      if (p.Action) {
        if (auto it = st.ActionToSystemState.find(*p.Action); it != st.ActionToSystemState.end()) {
          status->State = cim::NewSystemState(it->second);
        } else {
          std::string map;
          for (const auto& [a, s] : st.ActionToSystemState) map += fmt::Sprintf("%d:%d ", a, s);
          if (!map.empty()) map.pop_back();
          logx::Error.Printf("Action %d not in map: map[%s]", *p.Action, map);
        }
      }
    } else if (p.Action && *p.Action == 3) {
      status->State = cim::NewSystemState(cim::SystemStateActivateNeededN);
    }
    // What the job's run reported may quote a URL the request named: shown
    // without its query values.
    if (p.Status && !p.Status->empty()) status->Details.push_back(netx::httpx::WithoutQueryValues(*p.Status));
    if (p.Stderr && !p.Stderr->empty()) status->Details.push_back(netx::httpx::WithoutQueryValues(*p.Stderr));
    m->Status = std::move(status);
  }
}

JobsPtr New(http::Request& r, bool registerRoutes) {
  // Without an explicit choice, the rights of the request's user decide whether this read may
  // write.
  return New(r, registerRoutes, base::IsAdmin(r, httpx::AdmittedUser(r)));
}

// Works in passes: read every record, ask the hooks, pick the jobs that join, build their members,
// and load the members last so that they show what the hooks changed.
JobsPtr New(http::Request& r, bool registerRoutes, bool writes) {
  const bool several = ServesSeveralDevices();
  const std::string deviceID = several ? DeviceIDOfPath(r.path) : std::string();

  std::vector<Read> read;
  for (const StatePtr& st : Devices().States()) {
    if (st->Prototype) continue;
    Read one{st};
    {
      std::lock_guard lk(st->mu);
      auto [exists, err] = st->ReadLocked();
      // A job whose file is gone or cannot be read is dropped from this answer; the other jobs are
      // still served.
      if (!exists || err) continue;
      if (several) {
        const auto& owner = st->Persisted.Owner;
        // The device ID must not be empty, or a path without a device would match an owner link
        // without one, both giving "".
        one.joins = owner && !deviceID.empty() && DeviceIDOfOwner(*owner) == deviceID;
      } else {
        one.joins = true;
      }
    }
    read.push_back(std::move(one));
  }
  // The hooks run with no lock held: they report through the registry. They
  // write the job files, so only for an administrator; anyone else sees
  // the records as they are.
  if (writes)
    for (const Read& one : read) AskStatusHook(*one.st);

  // Filled in step with `joined`, so that a position in one is the same job in the other. The
  // SourceIndex used below relies on this; any filter must act on both.
  std::vector<std::string> ids;
  std::vector<StatePtr> joined;
  for (const Read& one : read) {
    if (!one.joins) continue;
    ids.push_back(one.st->ID);
    joined.push_back(one.st);
  }
  auto bss = base::New(r, kRelativeURI, ids, {}, routeHandler(), registerRoutes);
  auto jobs = std::make_shared<Jobs>();
  const bool redfish = component::base::FactsOf(r).proxied;
  // Requests that came through the proxy get rewritten self links, here for the collection and in
  // the loop for each member.
  if (redfish && bss->Self) bss->Self = global::UpdateRedfishSelfEntry(r, *bss->Self);
  for (const auto& b : bss->Selected) {
    // Guards the lookup in `joined` below: an entry whose index does not fall inside it has no
    // state to show and is skipped.
    if (b->SourceIndex < 0 || static_cast<size_t>(b->SourceIndex) >= joined.size()) continue;
    auto m = std::make_shared<Job>();
    b->Status.reset();  // the job's own status takes its place
    if (redfish && b->Self) b->Self = global::UpdateRedfishSelfEntry(r, *b->Self);
    m->Base = b;
    m->state = joined[b->SourceIndex];
    // Holds the place until Load, which puts a status made from the record here for each member
    // that has a state.
    m->Status = cim::NewStatus(cim::SystemStateUnknownN, cim::HealthUnknownN);
    jobs->Members.push_back(std::move(m));
  }
  // Moved only after the loop, which still reads the selected entries through `bss`.
  jobs->Bases = std::move(bss);
  jobs->Load(r, writes);
  return jobs;
}

// Asks with a HEAD request whether the service at the request's address answers, and records the
// outcome under `jobID`. The caller waits for the result, up to the timeout.
void PingRedfishGetRequest(http::Request& r, const std::string& jobID) {
  std::string address = component::base::FactsOf(r).address;
  if (!address.empty() && address.back() == '/') address.pop_back();
  const std::optional<std::string> host = EnclosureHost(address);
  // The address becomes part of a URL, so nothing is sent unless it has the form of a host with an
  // optional port.
  if (!host) {
    logx::Error.Printf("Error creating http.Request:%+v", "not an IP address or host name: " + httpx::BodyEcho(address));
    return;
  }
  httpclient::Request req{.method = "HEAD", .url = "https://" + *host + "/redfish/v1/"};
  auto results = httpx::CollectRequests({req}, kPingTimeoutSeconds, 1);
  // A 401 counts as up as well: a service that refuses for want of a login is already running. No
  // response at all counts as not yet.
  const bool up = !results.empty() && results.front().Response &&
                  (results.front().Response->statusCode == 200 || results.front().Response->statusCode == 401);
  if (up) {
    logx::Info.Printf("Job Complete: job: %+v", jobID);
    // The code 0 is what makes Load show the job as completed and lets deleteJob accept it. The
    // lock ends with this block, before UpdateState reaches the same job through the registry.
    if (StatePtr st = Devices().FindState(jobID)) {
      std::lock_guard lk(st->mu);
      st->Persisted.RC = 0;
    }
    Devices().UpdateState(jobID, 0, 100, "Completed");
    global::Ctx().settings.fwActivateStart.store(false);
  } else {
    logx::Debug.Printf("Job In Progress: job: %+v ...", jobID);
    // The 50 is a fixed figure for a job still waiting, not a measurement.
    Devices().UpdateState(jobID, std::nullopt, 50, "Job in progress");
  }
}

base::Target parts::TargetOf(http::Request& r, std::string_view logPrefix, bool redirect) {
  component::base::Route uc = component::base::RouteOf(r, kRelativeURI);
  logx::Debug.Printf("%sCompID in URL:%+v", logPrefix, uc.reqID);
  // Taken before the ID is moved into the target below, after which uc.reqID can no longer tell an
  // instance from the collection.
  const bool one = !uc.reqID.empty();
  return {.methods = one ? InstanceHTTPInformationSchema() : CollectionHTTPInformationSchema(),
          .collection = "Jobs",
          .instance = "Job",
          .kind = one ? "instance" : "collection",
          .id = std::move(uc.reqID),
          .addSlash = uc.needsRedirect && redirect};
}

namespace {

using RequestJob = parts::Work<Jobs, Job>;

base::Target jobsTarget(http::Request& r) { return parts::TargetOf(r, "", true); }

schema::Document jobsDocument(base::Call& c) {
  const bool one = !c.id.empty();
  // Answered before New is called, so a caller without a login gets the documentation and causes
  // no job file to be read.
  if (c.r.method == "OPTIONS" && c.user.empty()) return parts::DocumentationOnly<Jobs, Job>(one);
  auto work = std::make_shared<RequestJob>();
  const bool admin = base::IsAdmin(c.r, c.user);
  work->jobs = New(c.r, false, admin);
  Jobs& jobs = *work->jobs;
  if (one) {
    work->job = jobs.Find(c.id);
    if (!work->job) {
      constexpr std::string_view kMsg = "Jobs is nil or Jobs has no instances.";
      logx::Error.Print(std::string(kMsg));
      httpx::Page404HandlerFuncWithMessage(c.w, c.r, kMsg);
      // The 404 has already been written, so an empty document goes back.
      return {};
    }
    // The collection now holds this job alone, and the lookups for the pings below search only it.
    // A request for the reboot job therefore cannot ping on behalf of the activation job, nor the
    // other way round.
    jobs.Members = {work->job};
  }
  if (c.r.method == "GET" && c.facts.proxied && admin) {
    // The answer shows the records as read; the ping's outcome shows from
    // the next request on. The ping is there to record that outcome, so an
    // administrator's read alone sends it.
    // The activation flag is read before either ping: a completed reboot
    // clears it, and the activation job must still get its ping.
    const std::string deviceID = DeviceIDOfPath(c.r.path);
    const bool activating = global::Ctx().settings.fwActivateStart.load();
    if (jobs.Find(fmt::Sprintf("%s_%s", "Reboot", deviceID))) PingRedfishGetRequest(c.r, "Reboot_" + deviceID);
    if (activating && jobs.Find(fmt::Sprintf("%s_%s", "FirmwareActivate", deviceID)))
      PingRedfishGetRequest(c.r, "FirmwareActivate_" + deviceID);
  }
  return parts::Answer(c, work, one);
}

// Relies on jobsDocument having found and kept the job, so `job` and its state are set.
void deleteJob(base::Call& c) {
  const Job& job = *c.Kept<RequestJob>().job;
  // A run without its return code is still going, whatever its percent says.
  if (!job.rc || (job.PercentComplete && *job.PercentComplete < 100)) {
    std::string pc = job.PercentComplete ? std::to_string(*job.PercentComplete) : "<nil>";
    std::string msg = fmt::Sprintf("Tried to delete running job, PercentComplete: %s", pc);
    logx::Error.Print(msg);
    httpx::Page409HandlerFuncWithMessage(c.w, c.r, msg);
    return;
  }
  DeleteAnswered(c, *job.state);
}

const base::Resource& jobsResource() {
  // A single static object, so that the route handler and JobsHandler serve from the same table.
  static const base::Resource res{.name = "Jobs",
                                  .target = jobsTarget,
                                  .document = jobsDocument,
                                  .methods = {{"DELETE", base::Access::Admin, deleteJob},
                                              // The headers alone: no job file is read, no hook asked.
                                              {"HEAD", base::Access::Read, [](base::Call& c) {
                                                 httpx::Page200HandlerFuncWithBody(c.w, c.r, std::nullopt);
                                               }}}};
  return res;
}

}  // namespace

http::Handler RouteHandler() { return routeHandler(); }

void JobsHandler(base::Call& c) { base::Serve(jobsResource(), c); }

// Deletes the job and writes the whole answer, 204 on success or 500 with the reason, so a caller
// must write nothing further.
void DeleteAnswered(base::Call& c, State& st) {
  if (Error err = st.Delete()) {
    std::string msg = fmt::Sprintf("Error deleting Job: %+v", err.Message());
    logx::Error.Print(msg);
    httpx::Page500HandlerFuncWithMessage(c.w, c.r, msg);
    return;
  }
  httpx::Page204HandlerFunc(c.w, c.r);
}

}  // namespace veltrane::job

JSON_FIELD_TYPE_DEFINE(std::shared_ptr<veltrane::job::Jobs>)
