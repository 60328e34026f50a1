/*
 * Serves the jobs of the job::Systems() registry over HTTP, on one device type alone. For each
 * request New rereads the job files, runs the status hooks if the caller may write, pairs each
 * registered job with a base entry, and has Load turn the records into what a client sees.
 * jobsDocument picks the collection or one job from that and keeps it for the method function, so
 * deleteJob works on the job already found. Each job's record is guarded by its own State mutex,
 * which must be free when the hooks run.
 */
#include "job/systemjobs.h"

#include <algorithm>
#include <mutex>

#include "component/base/call.h"
#include "component/base/resource.h"
#include "global/devicetype.h"
#include "global/uri.h"
#include "job/jobs.h"
#include "job/resourceparts.h"
#include "libs/goutil/goutil.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/route.h"
#include "libs/netx/httpx/uri.h"
#include "libs/netx/httpx/writer.h"
#include "libs/schema/usage.h"
#include "platform/fmt/fmt.h"

namespace veltrane::job::systemjobs {

namespace base = component::base;
namespace httpx = netx::httpx;

namespace {

constexpr std::string_view kRelativeURI = "Jobs";
constexpr std::string_view kExample = "https://192.168.0.10/System/Jobs/";

// Asked by the target, the document and HEAD alike, so that they agree on which device type has
// this resource.
bool Served() { return global::DeviceType == global::DeviceTIRNN; }

// Text for the log: {1:2, 3:4} becomes "map[1:2 3:4]". An empty map ends in "[", so nothing is
// popped and "map[]" comes out.
std::string ActionMap(const std::map<int64_t, cim::SystemStateN>& m) {
  std::string out = "map[";
  for (const auto& [a, s] : m) out += fmt::Sprintf("%d:%d ", a, s);
  if (out.back() == ' ') out.pop_back();
  return out + "]";
}

// The member's view of its job, the record brought to its shown form (mu
// held). With `writes` the record is changed and written so; without, the
// view is made on a copy and nothing is kept.
void LoadLocked(Job& m, job::State& st, bool writes) {
  job::StatePersisted copy;
  if (!writes) copy = st.Persisted;
  // Every change below goes through p, so the same code either updates the registry's record or
  // works on the throwaway copy.
  job::StatePersisted& p = writes ? st.Persisted : copy;
  m.StartTime = p.StartTime;
  m.ElapsedTime = p.ElapsedTime;
  m.Owner = p.Owner;
  // Written before RC is looked at, so a job that is still running has its record saved even
  // without a return code; the second write further down happens only when there is one.
  if (writes && p.PercentComplete && *p.PercentComplete < 100) (void)st.WriteLocked();

  auto status = cim::NewStatus(cim::SystemStateInServiceN, cim::HealthOkN);
  if (p.RC) {
    switch (*p.RC) {
      // Codes -2 and -3 leave the job open: RC is dropped and the percentage set to 99, which also
      // makes deleteJob refuse it. Only -2 lowers the health and replaces Stderr with a message.
      case -2:
        status = cim::NewStatus(cim::SystemStateInServiceN, cim::HealthDegradedWarningN);
        p.PercentComplete = 99;
        p.RC.reset();
        p.Stderr = "Could not get Job Status";
        break;
      case -3:
        p.PercentComplete = 99;
        p.RC.reset();
        break;
      case 1:
        status = cim::NewStatus(cim::SystemStateCompletedN, cim::HealthCriticalFailureN);
        p.PercentComplete = 100;
        break;
      case 2:
        status = cim::NewStatus(cim::SystemStateCompletedN, cim::HealthDegradedWarningN);
        p.PercentComplete = 100;
        break;
      default:
        status = cim::NewStatus(cim::SystemStateCompletedN, cim::HealthOkN);
        p.PercentComplete = 100;
        break;
    }
    if (writes) (void)st.WriteLocked();
  }
  m.PercentComplete = p.PercentComplete;

  // A mapped action replaces the state alone and keeps the health chosen from RC: RC 1 with a
  // mapped action shows the mapped state with critical health. An action not in the map is logged
  // and the state stays as it was.
  if (!st.ActionToSystemState.empty() && p.Action) {
    if (auto it = st.ActionToSystemState.find(*p.Action); it != st.ActionToSystemState.end())
      status->State = cim::NewSystemState(it->second);
    else
      logx::Error.Printf("Action %d not in map: %+v", *p.Action, ActionMap(st.ActionToSystemState));
  }

  // What the job's run reported may quote a URL the request named: shown
  // without its query values.
  status->Details.clear();
  if (p.Status && !p.Status->empty()) status->Details.push_back(httpx::WithoutQueryValues(*p.Status));
  if (p.Stderr && !p.Stderr->empty()) {
    std::vector<std::string> parts;
    // Splits at each "|": "b|a" gives "b" and "a", text without a bar gives one part, and "a||b"
    // keeps an empty part in the middle. The last part is pushed before the loop ends.
    for (size_t from = 0;;) {
      const size_t bar = p.Stderr->find('|', from);
      parts.push_back(p.Stderr->substr(from, bar == std::string::npos ? std::string::npos : bar - from));
      if (bar == std::string::npos) break;
      from = bar + 1;
    }
    // Sorted among themselves, the Stderr parts follow the Status text, which was added first.
    std::sort(parts.begin(), parts.end());
    for (auto& part : parts) {
      logx::Debug.Printf("status: %+v", part);
      status->Details.push_back(httpx::WithoutQueryValues(part));
    }
  }
  m.Status = std::move(status);
}

const base::Resource& jobsResource();

}  // namespace

JSON_RECORD_DEFINE(Job)
JSON_RECORD_DEFINE(Jobs)

std::string Job::String() const { return goutil::PrettyJSON(json::MarshalIndent(*this)); }
std::string Jobs::String() const { return goutil::PrettyJSON(json::MarshalIndent(*this)); }

std::string Jobs::Info() {
  return schema::RenderUsage({.resource = "Jobs Collection",
                              .uri = "/Jobs/",
                              .purpose = schema::UsageCollectionPurpose("Jobs", "Job", false),
                              .user = "<user>:<password>",
                              .examples = {schema::UsageGet(std::string(kExample))}});
}

std::string Job::Info() {
  const std::string url = std::string(kExample) + "Reboot/";
  return schema::RenderUsage(
      {.resource = "Job Instance",
       .uri = "/Jobs/{ID}/ (ID = unique identifier for the Job)",
       .usage = schema::UsageSentence("Job Instance") +
                "\n"
                "Users should delete system jobs after confirming completion of an operation.\n"
                "WARNING: Jobs that are not deleted accumulate, take memory and slow the API down.",
       .purpose = "The purpose of the Job resource is to provide information regarding a particular Job instance:\n"
                  "the progress, state and status of the operation the Job carries out.",
       .user = "<user>:<password>",
       .examples = {schema::UsageGet(url), schema::UsageDelete(url)}});
}

// Compares byte by byte after folding ASCII letters only, so "REBOOT" finds "Reboot" ('R' is 82,
// plus 32 gives 114, 'r'). The size check comes first because std::equal reads as many bytes of
// the ID as the name has. Members without a base or an ID are skipped, and a miss gives nullptr.
JobPtr Jobs::Find(std::string_view systemjobName) const {
  for (const auto& m : Members)
    if (m->Base && m->Base->ID && m->Base->ID->size() == systemjobName.size() &&
        std::equal(systemjobName.begin(), systemjobName.end(), m->Base->ID->begin(), [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? a + 32 : a) == (b >= 'A' && b <= 'Z' ? b + 32 : b);
        }))
      return m;
  logx::Debug.Printf("Did not find systemjob:%s", systemjobName);
  return nullptr;
}

void Jobs::Load(bool writes) {
  for (const auto& m : Members) {
    if (!m->state) continue;
    // One job is locked at a time, for its own view only; LoadLocked and the WriteLocked calls in
    // it rely on this lock.
    std::lock_guard lk(m->state->mu);
    LoadLocked(*m, *m->state, writes);
  }
}

JobsPtr New(http::Request& r, bool registerRoutes) {
  return New(r, registerRoutes, base::IsAdmin(r, httpx::AdmittedUser(r)));
}

JobsPtr New(http::Request& r, bool registerRoutes, bool writes) {
  std::vector<job::StatePtr> shown;
  for (const job::StatePtr& st : job::Systems().States()) {
    std::lock_guard lk(st->mu);
    // Refreshes the record from its job file; a job whose file is absent or cannot be read is left
    // out of the answer.
    auto [exists, err] = st->ReadLocked();
    if (!exists || err) continue;
    shown.push_back(st);
  }
  // The hooks run with no lock held: they report through the registry.
  // They write the job files, and some reach the group's members with
  // their stored accounts, so only for an administrator; anyone else sees
  // the records as they are.
  if (writes)
    for (const job::StatePtr& st : shown) job::AskStatusHook(*st);

  // Same order as shown, because SourceIndex is used below to get from a base entry back to its
  // state.
  std::vector<std::string> ids;
  ids.reserve(shown.size());
  for (const job::StatePtr& st : shown) ids.push_back(st->ID);
  auto bss = base::New(r, kRelativeURI, ids, {}, Handler(), registerRoutes);
  if (bss->Schema) {
    bss->Schema->SchemaDescription = "Jobs collection";
    bss->Schema->SchemaTitle = "Jobs";
    bss->Schema->SchemaType = "[]object";
  }
  auto jobs = std::make_shared<Jobs>();
  for (const auto& b : bss->Selected) {
    // An index outside shown would read past the vector: with three jobs only 0 to 2 pass.
    if (!b || b->SourceIndex < 0 || static_cast<size_t>(b->SourceIndex) >= shown.size()) continue;
    auto m = std::make_shared<Job>();
    // The job carries a Status of its own, so the embedded base's is emptied.
    b->Status.reset();
    if (b->Schema) {
      b->Schema->SchemaDescription = "Job instance";
      b->Schema->SchemaTitle = "Job";
      b->Schema->SchemaType = "object";
    }
    m->Base = b;
    m->state = shown[b->SourceIndex];
    // A placeholder that Load replaces for members with a state.
    m->Status = cim::NewStatus(cim::SystemStateUnknownN, cim::HealthUnknownN);
    jobs->Members.push_back(std::move(m));
  }
  jobs->Bases = std::move(bss);
  jobs->Load(writes);
  return jobs;
}

namespace {

using Work = parts::Work<Jobs, Job>;

// Another device type answers 404, never a redirect.
base::Target jobsTarget(http::Request& r) { return parts::TargetOf(r, "SystemJobs: ", Served()); }

schema::Document jobsDocument(base::Call& c) {
  if (!Served()) {
    c.Refuse(404, kNotFound);
    return {};
  }
  const bool one = !c.id.empty();
  // Answered before New is called, so a caller without credentials causes no job file to be read
  // and no hook to run.
  if (c.r.method == "OPTIONS" && c.user.empty()) return parts::DocumentationOnly<Jobs, Job>(one);
  auto work = std::make_shared<Work>();
  // Whether records may be written is decided from the user of this call; serving a request
  // registers no route.
  work->jobs = New(c.r, false, base::IsAdmin(c.r, c.user));
  Jobs& jobs = *work->jobs;
  if (one) {
    work->job = jobs.Members.empty() ? nullptr : jobs.Find(c.id);
    if (!work->job) {
      c.Refuse(404, kNotFound);
      return {};
    }
    // parts::Answer gives the single job only when the collection has exactly one member, so it is
    // narrowed to the job found.
    jobs.Members = {work->job};
  }
  return parts::Answer(c, work, one);
}

void deleteJob(base::Call& c) {
  // The job was looked up and loaded by jobsDocument, and parts::Answer kept it on the call.
  const Job& job = *c.Kept<Work>().job;
  // Uses the percentage as Load left it: 99 is refused with 409, while 100 or no percentage at all
  // goes on to the deletion.
  if (job.PercentComplete && *job.PercentComplete < 100) {
    const std::string msg = fmt::Sprintf("Tried to delete running systemjob, PercentComplete: %d", *job.PercentComplete);
    logx::Error.Print(msg);
    httpx::Page409HandlerFuncWithMessage(c.w, c.r, msg);
    return;
  }
  job::DeleteAnswered(c, *job.state);
}

const base::Resource& jobsResource() {
  static const base::Resource res{.name = "SystemJobs",
                                  .target = jobsTarget,
                                  .document = jobsDocument,
                                  .methods = {{"DELETE", base::Access::Admin, deleteJob},
                                              // The headers alone: no job file is read, no hook runs.
                                              {"HEAD", base::Access::Read, [](base::Call& c) {
                                                 if (!Served()) return c.Refuse(404, kNotFound);
                                                 httpx::Page200HandlerFuncWithBody(c.w, c.r, std::nullopt);
                                               }}}};
  return res;
}

}  // namespace

const http::Handler& Handler() {
  // Built on the first call and shared from then on; New passes this same handler to base::New.
  static const http::Handler h = base::Handler(jobsResource());
  return h;
}

void JobsHandler(base::Call& c) { base::Serve(jobsResource(), c); }

// Wraps a request whose user is already known in a Call, so it takes the same path as JobsHandler.
void AuthHandlerFunc(http::ResponseWriter& w, auth::AuthRequest& ar) {
  base::Call c(w, ar.Request, ar.Username);
  JobsHandler(c);
}

}  // namespace veltrane::job::systemjobs
