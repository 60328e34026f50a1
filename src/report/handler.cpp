// Requests to the Reports collection and its members. Reads fill the data
// of the reports they show; POST, PUT and DELETE change the store under one
// lock, from build to save.
#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "component/base/resource.h"
#include "component/base/call.h"
#include "global/escredentials.h"
#include "global/settings.h"
#include "global/uri.h"
#include "libs/es/es.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/requestlog.h"
#include "libs/netx/httpx/uri.h"
#include "libs/netx/httpx/writer.h"
#include "platform/fmt/fmt.h"
#include "report/report.h"

namespace veltrane::report {

namespace httpx = netx::httpx;
namespace base = component::base;

namespace {

// Logged when a change comes without a readable body (400 answered).
constexpr std::string_view kBodyLog = "Body was nil, or error getting body, on PUT/POST";

constexpr std::size_t kNameMax = 64;
constexpr std::size_t kDescriptionMax = 768;

// These methods make ReportsDocument take the request lock and refuse a store that failed to load;
// a further method that writes must be added here.
bool Changing(std::string_view m) { return m == "POST" || m == "PUT" || m == "DELETE"; }

// What one request carries from ReportsDocument to the method that answers it, fetched there
// through c.Kept. Members are destroyed in reverse order, so the lock, declared first, is let go
// last.
struct Work {
  std::unique_lock<std::mutex> lock;  // changing requests: build to save
  ReportsPtr col;
  std::unique_ptr<ReadContext> rc;
};

base::Target ReportsTarget(http::Request& r) {
  component::base::Route uc = component::base::RouteOf(r, kRelativeURI);
  const bool one = !uc.reqID.empty();
  return {.methods = one ? instanceHTTPInformationSchema() : collectionHTTPInformationSchema(),
          .collection = "Reports",
          .instance = "Report",
          .kind = one ? "instance" : "collection",
          .id = std::move(uc.reqID),
          .addSlash = uc.needsRedirect,
          .unconditional = true};
}

// Takes just the spellings listed, with exact case. Anything else, such as "yes" or an empty
// value, gives nullopt, so Read can tell a bad value (400) from a plain false.
std::optional<bool> ParseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == f) return false;
  return std::nullopt;
}

// The status of a store that could not be read: 502 when its answer went
// past a limit, else 503 (with Retry-After when the engine was busy).
int StoreStatus(const Error& err, http::ResponseWriter& w) { return es::ReaderStatus(err, w); }

// The text the tag of one report is taken over: its data, and for a
// Dynamic report its window, left out (what is stored).
std::string Reduced(const std::string& text, bool dynamic) {
  // The first pattern takes the commas on both sides of StartTimestamp, the second the bare
  // EndTimestamp field: {"ID":1,"StartTimestamp":"aTb","EndTimestamp":"cTd"} becomes {"ID":1}.
  // Without this, a window that moves between two reads would change the tag of an unchanged
  // report.
  static const RE2 start(R"re(,"StartTimestamp":".*?T.*?",)re");
  static const RE2 end(R"re("EndTimestamp":".*?T.*?")re");
  static const RE2 info(R"re(,"ReportInformation":\[.*\}\])re");
  std::string out = text;
  if (dynamic) {
    RE2::GlobalReplace(&out, start, "");
    RE2::GlobalReplace(&out, end, "");
  }
  // The data goes for both kinds, since Read takes the tag with the data loaded, while Change and
  // Delete compare If-Match without reading it first.
  RE2::GlobalReplace(&out, info, "");
  return out;
}

// Loads the reports for the request and picks what is shown, one report or the collection. For a
// changing method the lock comes before the load, so that no other change can be stored between
// this load and the save.
schema::Document ReportsDocument(base::Call& c) {
  auto work = std::make_shared<Work>();
  if (Changing(c.r.method)) work->lock = std::unique_lock(RequestMutex());
  work->col = NewReports(c.r, false);
  work->rc = std::make_unique<ReadContext>(c.r);
  // Hands the work to the call, so that the lock and the loaded reports outlive this function and
  // last into Change or Delete.
  c.Keep(work);
  Reports& col = *work->col;
  if (!c.id.empty() && col.Members.empty()) {
    httpx::Refuse(c.w, c.r, 404, "No report: " + c.id);
    return {};
  }
  if (Changing(c.r.method) && col.loadError) {
    httpx::Refuse(c.w, c.r, StoreStatus(col.loadError, c.w), "Error loading reports: " + col.loadError.Message());
    return {};
  }
  // A store that could not be read is not shown as empty.
  if (col.loadError && !(c.r.method == "OPTIONS" && c.user.empty())) {
    httpx::Refuse(c.w, c.r, StoreStatus(col.loadError, c.w), std::string(kStoreUnreadable) + col.loadError.Message());
    return {};
  }
  if (c.r.method == "OPTIONS") {
    // Without credentials the documentation shows the sample alone.
    if (c.user.empty()) {
      col.Named.clear();
      col.Members.clear();
    }
    // The sample also stands in when a caller with credentials has no reports, so the
    // documentation has a member to describe. The collection then keeps one member as its example.
    if (col.Members.empty()) col.mockReportForOptions();
    if (c.id.empty() && col.Members.size() > 1) col.Members.resize(1);
  }
  if (!c.id.empty() && col.Members.size() == 1) return col.Members.front();
  return work->col;
}

// A report's data that could not be read: 502 or 503 for the store's
// failure, 400 for the report's own.
void DataFailed(base::Call& c, const Error& err) {
  // The prefix alone separates the two cases: an error about the store that does not begin with
  // kStoreUnreadable is answered as 400.
  if (!err.Message().starts_with(kStoreUnreadable)) return httpx::Refuse(c.w, c.r, 400, err.Message());
  httpx::Refuse(c.w, c.r, StoreStatus(err, c.w), err.Message());
}

// GET: the data of the reports shown, then the answer.
void Read(base::Call& c) {
  Work& work = c.Kept<Work>();
  Reports& col = *work.col;
  if (!c.id.empty()) {
    if (Error err = GetReportDataFromES(*work.rc, *col.Members.front(), c.r.ClientGoneToken())) return DataFailed(c, err);
  } else {
    const auto& query = c.r.Query();
    for (const auto& [key, values] : query) {
      if (std::find(std::begin(queryString), std::end(queryString), key) == std::end(queryString)) {
        const std::string msg = "Invalid query string '" + key + "'";
        logx::Debug.Print(msg);
        return httpx::Page400HandlerFuncWithMessage(c.w, c.r, msg);
      }
    }
    bool all = false;
    // The flag counts only when given once: "?AllReports=1" reads the data, while giving the key
    // twice leaves it off without an error.
    if (auto it = query.find("AllReports"); it != query.end() && it->second.size() == 1) {
      std::optional<bool> v = ParseBool(it->second.front());
      if (!v) {
        constexpr std::string_view kMsg = "Invalid query string, Report must be either true or false";
        logx::Debug.Print(std::string(kMsg));
        return httpx::Page400HandlerFuncWithMessage(c.w, c.r, kMsg);
      }
      all = *v;
    }
    if (all) {
      // The first report whose data fails ends the request, so a failure is answered instead of a
      // list with gaps.
      for (auto& [key, rep] : col.Named) {
        if (!rep || col.HiddenMap.contains(key)) continue;
        if (Error err = GetReportDataFromES(*work.rc, *rep, c.r.ClientGoneToken())) return DataFailed(c, err);
      }
    }
  }
  // Taken before RenderCSV, which replaces a CSV report's entries with a single text entry. The
  // tag is thus taken over the data in its JSON form, while the body sent is built again after the
  // rendering.
  const std::string before = col.toJSON(c.r, c.id, true).first;
  const bool one = !c.id.empty() && col.Members.size() == 1;
  const std::string tagged = one ? Reduced(before, col.Members.front()->CapabilityID() == kDynamic) : before;
  for (auto& m : col.Members) RenderCSV(*m);
  base::ServeTagged(c, col.toJSON(c.r, c.id, true).first, tagged);
}

// The stored report as If-Match is compared with.
std::string Stored(base::Call& c) {
  // Needs a member to be there; for a request with an id, ReportsDocument has already answered 404
  // if there is none.
  Work& work = c.Kept<Work>();
  const ReportPtr& rep = work.col->Members.front();
  return Reduced(work.col->toJSON(c.r, c.id, false).first, rep->CapabilityID() == kDynamic);
}

void Conflict(base::Call& c, const std::string& name) {
  const std::string msg = fmt::Sprintf("Report Name '%+v' already exists.", name);
  logx::Warning.Print(msg);
  httpx::Page409HandlerFuncWithMessage(c.w, c.r, msg);
}

// Serves POST and PUT: the input is checked first, then a report is made or the stored one is
// merged with the fields given, and both paths meet at save.
void Change(base::Call& c) {
  const bool post = c.r.method == "POST";
  std::string body;
  if (!c.Body(body, kBodyLog)) return;
  // A POST has no stored report to compare with. For a PUT this must come before the target is
  // changed, or the tag would cover the new values.
  if (!post && base::Conditional(c, Stored(c))) return;
  Report in;
  if (!c.DecodeBody(body, in, "Report")) return;
  const std::string echo = httpx::BodyEcho(body);
  if (post && !in.Name) return c.BadRequest("Missing required parameter: 'Name': " + echo);
  if (in.Name && (in.Name->empty() || in.Name->size() > kNameMax))
    return c.BadRequest(fmt::Sprintf("Invalid Name length; must be %d to %d characters.", 1, kNameMax));
  if (in.Description && in.Description->size() > kDescriptionMax)
    return c.BadRequest(
        fmt::Sprintf("Invalid Report Description length; must be %d characters or less.", kDescriptionMax));

  Work& work = c.Kept<Work>();
  Reports& col = *work.col;
  ReportPtr target = post ? nullptr : col.Members.front();
  // A reference to the attributes inside "in": the defaults and window ends set through it below
  // are what NewReport or NewReportAttributes reads later.
  if (const auto& given = in.ReportAttributes) {
    // The capability in force: the one given, else the stored one (a PUT
    // never changes it), else Dynamic.
    const CapabilityTypeN capability = given->Capability ? NewCapabilityType(given->Capability->ID.value_or(1)).ID.value()
                                       : target                ? target->CapabilityID()
                                                               : kDynamic;
    if (capability == kDynamic && (given->StartTimestamp || given->EndTimestamp))
      return c.BadRequest(
          "'StartTimestamp' and 'EndTimestamp' are Readonly fields when Capability is Dynamic, cannot be added or "
          "updated: " +
          echo);
    // A POST has its window checked even with no ends given, a PUT only when it gives one. A PUT
    // with just StartTimestamp takes EndTimestamp from the stored report, so the two are checked
    // as a pair.
    if (capability == kSnapshot && (post || given->StartTimestamp || given->EndTimestamp)) {
      // The window as it will be stored: the given ends over the stored ones.
      report::ReportAttributes window;
      if (target && target->ReportAttributes) {
        window.StartTimestamp = target->ReportAttributes->StartTimestamp;
        window.EndTimestamp = target->ReportAttributes->EndTimestamp;
      }
      if (given->StartTimestamp) window.StartTimestamp = given->StartTimestamp;
      if (given->EndTimestamp) window.EndTimestamp = given->EndTimestamp;
      if (Error err = getTimestamps(window)) return c.BadRequest(err.Message());
      given->StartTimestamp = window.StartTimestamp;
      given->EndTimestamp = window.EndTimestamp;
    }
    // A POST gets code 1 for both, JSON and Dynamic. On a PUT a missing part stays null, which
    // NewReportAttributes takes as unchanged.
    if (!given->Type && post) given->Type = std::make_shared<report::Type>(NewType(1));
    if (!given->Capability && post) given->Capability = std::make_shared<report::Capability>(NewCapabilityType(1));
  } else if (post) {
    return c.BadRequest("Missing required parameter: 'ReportAttributes': " + echo);
  }
  if (post) {
    // all_of is true for an empty list, hence the separate test for at least one resource.
    const bool selfs = in.Resources && !in.Resources->empty() &&
                       std::all_of(in.Resources->begin(), in.Resources->end(),
                                   [](const Resource& r) { return r.Self.has_value(); });
    if (!selfs)
      return c.BadRequest("Missing required parameter Resources: Requires 'Self' entry in the Resources Object: " +
                          echo);
  }
  // The pointer test lets a PUT send its report's own name again. On a POST the target is null, so
  // any report with that name conflicts.
  if (in.Name) {
    for (const auto& [k, r] : col.Named)
      if (r && r->Name == in.Name && r != target) return Conflict(c, *in.Name);
  }
  if (post) {
    // The name, resources and attributes dereferenced here were each required by the POST checks
    // above, which therefore have to stay ahead of this call.
    auto [made, err] = NewReport(*in.Name, in.Description.value_or(""), *in.Resources, in.ReportInformation,
                                 *in.ReportAttributes);
    if (err) return httpx::Refuse(c.w, c.r, 500, err.Message());
    target = made;
    target->CreateDate = global::GetTimestamp();
    target->LastModified = target->CreateDate;
    col.Named[*target->ID] = target;
    col.Members.push_back(target);
  } else {
    // Codes are compared after NewCapabilityType has settled them, so a missing ID counts as 1.
    // This stands before the first assignment, so a PUT refused here leaves the target as loaded.
    if (in.ReportAttributes && in.ReportAttributes->Capability &&
        NewCapabilityType(in.ReportAttributes->Capability->ID.value_or(1)).ID != target->CapabilityID()) {
      constexpr std::string_view kMsg = "Report Capability cannot be modified. Create a new report.";
      logx::Warning.Print(std::string(kMsg));
      return httpx::Page400HandlerFuncWithMessage(c.w, c.r, kMsg);
    }
    target->LastModified = global::GetTimestamp();
    if (in.Name) target->Name = in.Name;
    if (in.Description) target->Description = in.Description;
    if (in.ReportAttributes) {
      if (!target->ReportAttributes) target->ReportAttributes = std::make_shared<report::ReportAttributes>();
      NewReportAttributes(*target->ReportAttributes, *in.ReportAttributes);
    }
    if (in.Resources) target->Resources = NewResources(*in.Resources);
  }
  if (Error err = save(*work.rc, *target)) {
    // Data that could not be read (the engine busy or failing) stores
    // nothing and is answered as the store's failure; a failed write is 500.
    if (err.Message().starts_with(kStoreUnreadable) || es::Busy(err) || es::PastLimit(err))
      return httpx::Refuse(c.w, c.r, StoreStatus(err, c.w), err.Message());
    return httpx::Refuse(c.w, c.r, 500, "Error saving report: " + err.Message());
  }
  const std::string out = json::MarshalData(*target);
  if (!post) return httpx::Page200HandlerFuncWithBody(c.w, c.r, out);
  c.w.Header().Set("Location", httpx::JoinURLAndURI(httpx::ProtocolHostPort(c.r), {c.r.path, *target->ID}));
  httpx::Page201HandlerFuncWithBody(c.w, c.r, out);
}

void Delete(base::Call& c) {
  if (base::Conditional(c, Stored(c))) return;
  Work& work = c.Kept<Work>();
  ReportPtr rep = work.col->Members.front();
  logx::Info.Printf("Deleting report, ID:%+v", c.id);
  work.col->Named.erase(c.id);
  if (global::Elastic) {
    logx::Debug.Printf("Deleting ID %+v from ES", c.id);
    if (Error err = RemoveDocuments(*rep))
      return httpx::Refuse(c.w, c.r, 500, fmt::Sprintf("Error deleting from ES, error:%+v", err.Message()));
  }
  httpx::Page204HandlerFunc(c.w, c.r);
}

void Head(base::Call& c) { httpx::Page200HandlerFuncWithBody(c.w, c.r, std::nullopt); }

// Change serves two methods and tells them apart itself. The entries that use c.Kept depend on
// ReportsDocument having run first, since the work is kept there.
const base::Resource& ReportsResource() {
  static const base::Resource res{
      .name = "Reports",
      .target = ReportsTarget,
      .document = ReportsDocument,
      .methods = {{"HEAD", base::Access::Read, Head},
                  {"GET", base::Access::Read, Read},
                  {"POST", base::Access::Admin, Change, kBodyLog},
                  {"PUT", base::Access::Admin, Change, kBodyLog},
                  {"DELETE", base::Access::Admin, Delete}},
  };
  return res;
}

}  // namespace

void Handler(base::Call& c) {
  base::Serve(ReportsResource(), c);
  es::TrimAfterLargeAnswers();  // a large answer's memory goes back to the system
}

}  // namespace veltrane::report
