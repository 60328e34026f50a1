/*
 * Answers requests below a device's Processors/ by reading the host's CPU sockets, turning each
 * selected socket into a Processor record and handing the result to base::Serve. RouteHandler puts
 * Serve behind the sign-in gate, while Handler enters it directly. Serve calls New, which reads
 * the sockets, lets base::New choose those the request names and pairs each choice with its socket
 * by index. DoInit has to supply the runner first, because the reads go through the shared
 * execSource pointer and give nothing while it is null.
 */
#include "processor/processor.h"

#include "component/base/resource.h"
#include "global/context.h"
#include "global/devicetype.h"
#include "global/uri.h"
#include "libs/logx/log.h"
#include "component/base/call.h"
#include "libs/netx/httpx/writer.h"
#include "libs/osx/processors.h"
#include "libs/schema/usage.h"
#include "platform/sync/sharedread.h"

namespace veltrane::processor {

namespace httpx = netx::httpx;
namespace base = component::base;

JSON_RECORD_DEFINE(Processor)
JSON_RECORD_DEFINE(Processors)

namespace {

constexpr std::string_view kMissing = "Processors is nil or Processors has no instances.";

// Borrowed, not owned: the runner given to DoInit must outlive every request that reads through
// it.
const logx::ExecSource* execSource = nullptr;

// The collection and its members read only: GET, HEAD and OPTIONS.
std::shared_ptr<schema::HTTPInformationSchema> Methods() {
  // Built on the first call and then shared by the collection and its members, so a change made
  // through one pointer would show in all of them.
  static const auto m = schema::NewHTTPInformationSchema(
      {403, 405, 429}, {}, {200, 304, 401, 403, 404, 429}, {}, {200, 401, 403, 404, 429}, {}, {200, 403, 404, 429},
      {}, {403, 405, 429}, {}, {403, 405, 429}, {});
  return m;
}

std::shared_ptr<Processor> FromCPU(const osx::CPU& c, std::shared_ptr<base::Base> head) {
  auto p = std::make_shared<Processor>();
  p->HTTPInformationSchema = Methods();
  p->Self = head->Self;
  p->Status = cim::NewStatus(c.StateValue, c.HealthValue);
  // The host's own wording overwrites the names, but only where the status has an entry to hold
  // it.
  if (p->Status->State) p->Status->State->Name = c.StateString;
  if (!p->Status->Health.empty() && p->Status->Health.front()) p->Status->Health.front()->Name = c.HealthString;
  p->Status->Details = {c.Details};
  // The move leaves the local head empty, so Self has to be copied from it before this line.
  p->head = std::move(head);
  p->Architecture = c.Architecture;
  p->Cores = c.Cores;
  p->DataWidth = c.DataWidth;
  p->ProcessorDescription = c.ProcessorDescription;
  p->Family = c.Family;
  p->ID = c.ID;
  p->LogicalProcessors = c.LogicalProcessors;
  p->Manufacturer = c.Manufacturer;
  p->Model = c.Model;
  p->Name = c.Name;
  p->ProcessorID = c.ProcessorID;
  p->Speed = std::make_shared<processor::Speed>();
  p->Speed->BaseUnits = c.BaseUnits;
  p->Speed->CurrentClockSpeed = c.CurrentClockSpeed;
  p->Speed->MaxClockSpeed = c.MaxClockSpeed;
  p->Stepping = c.Stepping;
  p->Revision = c.Revision;
  p->LoadPercentage = c.LoadPercentage;
  p->Role = c.Role;
  return p;
}

void Serve(base::Call& c) {
  const component::base::Route parts = component::base::RouteOf(c.r, "Processors");
  if (parts.needsRedirect) return httpx::Page301AddSlash(c.w, c.r);
  const std::string id = parts.reqID;
  logx::Debug.Printf("CompID in URL:%+v", id);
  // HEAD and an OPTIONS that asks for no documentation run no command.
  std::shared_ptr<Processors> ps;
  if (c.r.method != "HEAD" && !(c.r.method == "OPTIONS" && c.r.header.Get("Documentation").empty())) {
    ps = New(c.r, false);
    // An ID that matched no socket ends here with 404. Without an ID, an empty collection is still
    // a valid answer and goes on.
    if (!id.empty() && ps->Members.empty()) {
      // This answer leaves before base::Serve is reached, so the method headers are added by hand.
      httpx::AddHeaders(c.w, c.r, Methods()->AllowedMethods());
      logx::Error.Print(std::string(kMissing));
      return httpx::Page404HandlerFuncWithMessage(c.w, c.r, kMissing);
    }
  }
  // ps is still null when no command ran, hence the pointer test. Asking for CPU1 and finding it
  // gives an instance; asking for no ID on a host with one socket still gives a collection holding
  // that one member.
  const bool one = !id.empty() && ps && ps->Members.size() == 1;
  // The callbacks hold references to locals of this function, so res must not be kept beyond this
  // call.
  base::Resource res{
      .name = "Processors",
      .target =
          [&](http::Request&) {
            return base::Target{.methods = Methods(),
                                .collection = "Processors",
                                .instance = "Processor",
                                .kind = one ? "instance" : "collection",
                                .id = id};
          },
      .document =
          [&](base::Call& c) -> schema::Document {
            c.Keep(ps);
            if (one) return ps->Members.front();
            if (c.r.method == "OPTIONS" && ps->Members.size() > 1) {
              // Documentation needs only one sample member, so four sockets are cut to the first.
              // The cut is made on a copy with its own vector, which leaves ps whole; the
              // Processor objects themselves stay shared.
              auto cut = std::make_shared<Processors>(*ps);
              cut->Members.resize(1);
              return cut;
            }
            return ps;
          },
      .methods = {{"HEAD", base::Access::Read,
                   [](base::Call& c) { httpx::Page200HandlerFuncWithBody(c.w, c.r, std::nullopt); }}}};
  base::Serve(res, c);
}

}  // namespace

// Has to run before requests are served, as the pointer is stored without any locking.
void DoInit(const logx::ExecSource* exs) { execSource = exs; }

namespace {

// The sockets, read once for the requests of the same moment (the load
// figures change; a second's reuse). A runner keeping an exec log reads
// for every request.
std::vector<osx::CPU> ReadCPUs() {
  if (!execSource) return {};
  if (!execSource->ExecLogFile.empty()) return osx::CPUs(*execSource, global::Ctx().host);
  static auto* reads = new sync::SharedRead<std::vector<osx::CPU>>();
  return *reads->Get("", [] { return osx::CPUs(*execSource, global::Ctx().host); });
}

}  // namespace

std::shared_ptr<Processors> New(http::Request& r, bool registerRoutes) {
  const std::vector<osx::CPU> cpus = ReadCPUs();
  std::vector<std::string> ids;
  ids.reserve(cpus.size());
  // ids keeps the order and length of cpus, which is what lets SourceIndex lead from a selected
  // base back to its socket.
  for (const osx::CPU& c : cpus) ids.push_back(c.ID);
  // The handler is passed on only when routes are to be registered. Serve asks with false, so
  // answering a request registers nothing.
  static const http::Handler kRoute = RouteHandler();
  auto ps = std::make_shared<Processors>();
  ps->Bases = base::New(r, "Processors", ids, {}, registerRoutes ? kRoute : http::Handler{}, registerRoutes);
  ps->Bases->HTTPInformationSchema = Methods();
  for (const auto& b : ps->Bases->Selected) {
    // With two sockets, index 1 picks the second; a null base, a negative index or an index of 2
    // is skipped instead of reading outside cpus.
    if (!b || b->SourceIndex < 0 || static_cast<size_t>(b->SourceIndex) >= cpus.size()) continue;
    ps->Members.push_back(FromCPU(cpus[static_cast<size_t>(b->SourceIndex)], b));
  }
  return ps;
}

std::string Processors::Info() {
  return schema::RenderUsage(
      {.resource = "Processors Collection",
       .uri = "/Processors/",
       .purpose = "The purpose of the Processors Collection is to provide 0 or more available Processor entries in the "
                  "Collection.",
       .examples = {schema::UsageGet(schema::UsageURL(global::GetDeviceType(), "Processors/"))}});
}

std::string Processor::Info() {
  return schema::RenderUsage(
      {.resource = "Processor Instance",
       .uri = "/Processors/{ID}/ (ID = unique identifier for the Processor)",
       .operand = "Processor",
       .description = "The Device-level methods and attributes for operations on a Processor instance.",
       .purpose = "The purpose of the Processor resource is to provide information on a specific Processor instance.",
       .examples = {schema::UsageGet(schema::UsageURL(global::GetDeviceType(), "Processors/") + "CPU1/")}});
}

void Handler(base::Call& c) { Serve(c); }

http::Handler RouteHandler() {
  // This outer resource adds the gate and passes the call on; the target, document and HEAD answer
  // are described anew by Serve for each request.
  return base::Handler(base::Resource{
      .gate = base::Gate::SignedIn,
      .name = "Processors",
      .methods = {{"*", base::Access::Admin, Serve}}});
}

}  // namespace veltrane::processor

JSON_FIELD_TYPE_DEFINE(std::shared_ptr<veltrane::processor::Processors>)
