// The storage-stack variant of the Volumes collection: POST creates a volume,
// PUT changes one, DELETE removes one, each as a "VolumeOperation" job whose
// task calls the storage stack; the request is answered 202 with the job's
// Location one second after the job started.
#include <chrono>

#include "component/base/resource.h"
#include "global/uri.h"
#include "job/job.h"
#include "job/launcher.h"
#include "libs/logx/log.h"
#include "component/base/call.h"
#include "libs/netx/httpx/requestlog.h"
#include "libs/netx/httpx/uri.h"
#include "libs/netx/httpx/writer.h"
#include "platform/fmt/fmt.h"
#include "volume/volume.h"

namespace veltrane::volume {

namespace httpx = netx::httpx;
namespace base = component::base;
namespace spdk = fabric::spdk;

namespace {

constexpr std::string_view kKind = "VolumeOperation";
constexpr std::chrono::seconds kAnswerDelay{1};

// Gives the HTTP method that requested the operation, for the job's "Method: ..." text; a value
// outside the three cases gives an empty text.
std::string_view MethodText(spdkVolOpN op) {
  switch (op) {
    case spdkVolOpCreate:
      return "POST";
    case spdkVolOpDelete:
      return "DELETE";
    case spdkVolOpModify:
      return "PUT";
  }
  return "";
}

// Changes ASCII letters only and keeps the length, so a position found in the result is valid in
// the original text too.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The device's path: the request path up to its "Volumes" segment, the
// segment matched in any letter case as the routers match it.
std::string DevicePath(const std::string& path) {
  std::string p = path;
  // The added slash lets a path that ends in "Volumes" match as well. "/a/Volumes/5" matches at
  // position 2 and gives "/a/"; a path without the segment comes back whole, with its closing
  // slash.
  if (p.empty() || p.back() != '/') p.push_back('/');
  const std::string lower = Lower(p);
  for (std::size_t at = lower.find("/volumes/"); at != std::string::npos; at = lower.find("/volumes/", at + 1))
    return p.substr(0, at + 1);
  return p;
}

// The work of one job, beside the request and after it.
void RunOperation(spdk::Volume vol, spdkVolOpN op, std::string jobID, std::string owner) {
  // Collects the result of whichever call runs, so the error handling below is the same for the
  // three operations. The parameters are copies because the task can outlive the request.
  spdk::Outcome out;
  std::optional<std::string> newOwner;
  switch (op) {
    case spdkVolOpCreate: {
      auto created = vol.TmqCreateVolume();
      // Keeps only the common outcome; the created volume's UUID is read from `created` itself.
      out = created;
      // Only a create that returned a non-empty UUID moves the job's owner, from the collection's
      // URL to that of the new volume. Otherwise newOwner stays empty.
      if (created.Value && created.Value->UUID && !created.Value->UUID->empty())
        newOwner = httpx::JoinURLAndURI(owner, {*created.Value->UUID});
      break;
    }
    case spdkVolOpDelete:
      out = vol.TmqDeleteVolume();
      break;
    case spdkVolOpModify:
      out = vol.TmqModifyVolume();
      break;
  }
  logx::Info.Print("VolumeOperation process complete.");
  Error err;
  // An error of the call itself takes precedence; the RPC error is looked at only without one, and
  // is reported as its JSON text. With neither, the job is updated with an empty error.
  if (out.Err) {
    logx::Error.Printf("VolumeOperation error:%+v", out.Err.Message());
    err = out.Err;
  } else if (out.RPCErr) {
    err = Error(fmt::Sprintf("VolumeOperation error, status:%s", json::Marshal(*out.RPCErr)));
    logx::Error.Printf("%+v", err.Message());
  }
  job::Devices().UpdateStateErr(jobID, newOwner, err);
}

}  // namespace

// Registers and starts the job before handing over the work, so a refusal (no kind, blocked, not
// persisted) returns before the storage stack is called. The handler does not wait for the task: a
// failure of the operation itself shows up in the job, not in this reply.
void spdkVolOp(base::Call& c, const std::string& locationBaseURL, spdk::Volume vol, spdkVolOpN op) {
  logx::Info.Print("VolumeOperation process starting.");
  job::StatePtr kind = job::Devices().FindState(std::string(kKind));
  if (!kind) return c.Refuse(500, "VolumeOperation jobs are not available on this device.");

  // The nanosecond clock value makes the job ID distinct: 1700000000000000000 gives
  // "VolumeOperation1700000000000000000".
  const int64_t n =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const std::string owner = httpx::JoinURLAndURI(httpx::ProtocolHostPort(c.r), {c.r.path});
  job::StatePtr st = job::Devices().NewJob(fmt::Sprintf("%s%d", kKind, n), kind.get());
  // Set before AddAndStart, which decides whether another operation blocks this one.
  st->BlocksJobs = kind->BlocksJobs;

  job::Started started = job::Devices().AddAndStart(st, owner);
  if (started.blocked) return c.Refuse(409, "VolumeOperation blocked by another operation in progress..");
  if (started.err) return c.Refuse(500, fmt::Sprintf("Error persisting job data:%v", started.err.Message()));
  {
    // Written before Run, so the method is recorded before the task can update the state.
    std::lock_guard lk(st->mu);
    st->Persisted.Stderr = fmt::Sprintf("Method: %s, ", MethodText(op));
    (void)st->WriteLocked();
  }
  // Captures copies and leaves out the call `c`, which belongs to the request. The volume is
  // moved, so it must not be used after this line.
  job::Devices().Run(st->ID, [vol = std::move(vol), op, id = st->ID, owner](const job::Work&) {
    // One call of the storage stack, bounded by its own time limit.
    RunOperation(vol, op, id, owner);
  });

  // The answer leaves a second later; no handler thread waits for it.
  c.w.DelaySend(std::chrono::duration_cast<std::chrono::milliseconds>(kAnswerDelay));
  // Built from the jobs path the handler passed in, not from the request path, which may name a
  // single volume. It is set before the page is written, as headers precede the body.
  c.w.Header().Set("Location", httpx::JoinURLAndURI(httpx::ProtocolHostPort(c.r), {locationBaseURL, st->ID}));
  httpx::Page202HandlerFuncWithBody(c.w, c.r, std::nullopt);
}

void handlerSPDK(const std::shared_ptr<Volumes>& vols, base::Call& c, const std::string& compID) {
  // The jobs belong to the device, so "/a/Volumes/5" leads to the jobs under "/a/".
  const std::string jobsPath = httpx::JoinURIs({DevicePath(c.r.path), "Jobs"});
  std::string target;
  if (!compID.empty()) {
    for (const auto& m : vols->Members) {
      // The URL carries the ID form of a UUID, so each member's UUID is converted for the
      // comparison. The target keeps the UUID as the member spells it, which the lookups and the
      // storage calls then use.
      if (m->UUID && httpx::MakeID(*m->UUID) == compID) {
        target = *m->UUID;
        break;
      }
    }
  }
  logx::Debug.Printf("Target SW VolumeID in URL:%+v", target);
  if (!compID.empty() && vols->Members.empty()) {
    return c.Refuse(404, fmt::Sprintf("%s is nil or %s has no instances.", "Volumes", "Volumes"));
  }

  // Holds the collection by shared pointer and the target by value, so it does not depend on this
  // function's locals.
  auto document = [vols, target](base::Call& c) -> schema::Document {
    if (!target.empty()) {
      if (auto v = vols->getVolume(target)) return v;
    }
    if (c.r.method == "OPTIONS" && vols->Members.size() > 1) {
      // Shortens a copy to one member for OPTIONS; resizing the shared collection would drop
      // volumes for its other users.
      auto cut = std::make_shared<Volumes>(*vols);
      cut->Members.resize(1);
      return cut;
    }
    return vols;
  };

  // POST and PUT: the body, then the operation.
  auto change = [vols, target, jobsPath](base::Call& c) {
    const bool post = c.r.method == "POST";
    // POST is for the collection and PUT for one volume. POST with a target compares true with
    // true, PUT without one false with false, and both get 405.
    if (post == !target.empty()) return httpx::Page405HandlerFuncWithMessage(c.w, c.r, "", "", c.allowed);
    std::string body;
    if (!c.Body(body)) return;
    VolumeRequest in;
    if (Error err = json::Unmarshal(body, in)) {
      logx::Error.Printf("Error calling Unmarshal on body for Volume, error:%v", err.Message());
      return httpx::Page400HandlerFuncWithMessage(
          c.w, c.r, fmt::Sprintf("Error calling Unmarshal on body for Volume:%s", httpx::BodyEcho(body)));
    }
    auto vol = vols->getVolume(target);
    if (!post && !vol) return c.Refuse(404, "No volume found.");
    if (post && vol) return c.Refuse(409, "Volume already exists.");
    // The UUID from the URL overrides any in the body, so a PUT cannot change a volume other than
    // the one it addresses.
    if (!target.empty()) in.UUID = target;
    auto [converted, poolErr] = in.toSPDKVolume();
    // A pool ID that does not convert is answered here, before any job exists.
    if (poolErr) return c.Refuse(400, fmt::Sprintf("Error converting PoolID to int:%+v", *poolErr));
    // Logged before the call below, which moves `converted` away.
    logx::Info.Printf(post ? "Creating volume:%s" : "Modifying volume:%s", converted.String());
    spdkVolOp(c, jobsPath, std::move(converted), post ? spdkVolOpCreate : spdkVolOpModify);
  };

  auto remove = [vols, target, jobsPath](base::Call& c) {
    if (target.empty()) return httpx::Page405HandlerFuncWithMessage(c.w, c.r, "", "", c.allowed);
    auto vol = vols->getVolume(target);
    if (!vol) return c.Refuse(404, "No volume found.");
    spdk::Volume converted = spdk::NewVolume();
    converted.UUID = target;
    // Carries nothing but the UUID and serves the log line alone; `converted` is what goes to the
    // storage stack.
    spdk::Volume named;
    named.UUID = target;
    logx::Info.Printf("Deleting volume:%v, by user:%+v", named.String(), c.user);
    spdkVolOp(c, jobsPath, std::move(converted), spdkVolOpDelete);
  };

  // One handler serves POST and PUT and tells them apart by the method. The documented methods and
  // the kind follow from whether the URL has an ID, not from whether a volume was found.
  base::Resource res{
      .name = "Volumes",
      .target =
          [compID](http::Request&) {
            const bool one = !compID.empty();
            auto methods = one ? instanceDocumentation() : collectionDocumentation();
            return base::Target{.methods = methods,
                                .collection = "Volumes",
                                .instance = "Volume",
                                .kind = one ? "instance" : "collection",
                                .id = compID};
          },
      .document = document,
      .methods = {{"POST", base::Access::Admin, change},
                  {"PUT", base::Access::Admin, change},
                  {"DELETE", base::Access::Admin, remove}}};
  base::Serve(res, c);
}

}  // namespace veltrane::volume
