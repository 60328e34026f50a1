// Where reports are kept (one document per report in the reports index, and
// per analytic of a Snapshot report one document "<report>:<analytic>" of
// its results), the collection of one request, and a report's data.
#include <nlohmann/json.hpp>

#include "component/base/call.h"
#include "global/escredentials.h"
#include "libs/es/es.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/requestlog.h"
#include "libs/netx/httpx/uri.h"
#include "platform/json/parse.h"
#include "platform/json/write.h"
#include "report/report.h"
#include "platform/text/text.h"

namespace veltrane::report {

namespace httpx = netx::httpx;

namespace {

// Keeps reports in Elasticsearch and turns them into what one request sees. load reads the report
// documents into a collection, and NewReports narrows it to the members selected for the request
// and adds links. GetReportDataFromES then fills one report, either by running its analytics or by
// reading the results that save stored for it. save and RemoveDocuments build the same
// "<report>:<analytic>" document names from the report's links, so the three must agree on that
// form. Without a configured connection, these functions do nothing and report no error.
constexpr auto kTimeout = std::chrono::seconds(2);

es::Storage Index(const std::shared_ptr<const es::ElasticSearch>& conn, std::stop_token ctx) {
  return es::Storage(conn, std::string(kReportsIndex), false, std::move(ctx), kTimeout);
}

// The links of a report that name analytics, as analytic IDs in link
// order (links without a Self are skipped).
std::vector<std::string> AnalyticIDs(const Report& rep) {
  std::vector<std::string> out;
  if (!rep.Resources) return out;
  for (const Resource& res : *rep.Resources) {
    // The test is a plain substring search, so a link to something other than an analytic is
    // passed over. For "/a/b/c/d/e/Analytics/X" the part after the seventh "/" gives "X". Repeated
    // links yield repeated IDs.
    if (!res.Self || res.Self->find("Analytics") == std::string::npos) continue;
    out.push_back(extractAnalyticIDFromSelf(*res.Self));
  }
  return out;
}

// Whether the document is stored: the get answer's "found" (an answer
// without it, as from a missing index, is not found).
Error Found(const es::Storage& store, const std::string& id, bool& found, nlohmann::json* answer = nullptr) {
  es::Answer data;
  if (Error err = store.RetrieveByID(id, data)) {
    logx::Error.Printf("Error loading reports data from DB:%+v", err.Message());
    return err;
  }
  Error spent;
  nlohmann::json got = es::Parse(data, data.hold, spent);
  // Returned before the shape check, so that this error reaches the caller as it is and is not
  // reported as an undecodable answer.
  if (spent) return spent;
  if (got.is_discarded() || !got.is_object()) {
    logx::Error.Printf("Undecodable answer reading %s from ES: %s", id, netx::httpx::LoggedEcho(data));
    return Error("RetrieveByID: undecodable answer for " + id);
  }
  auto f = got.find("found");
  // Anything but a boolean true counts as not found; a text "true" does too.
  found = f != got.end() && f->is_boolean() && f->get<bool>();
  // Moved out last, because f points into got and must be read first.
  if (answer) *answer = std::move(got);
  return {};
}

// Creates or replaces one document.
Error Write(const es::Storage& store, const std::string& id, const std::string& doc) {
  bool found = false;
  // A failed lookup writes nothing, since it is then unknown whether the document exists. Lookup
  // and write are separate requests, so the choice holds only while no one else writes this ID;
  // RequestMutex is there for that.
  if (Error err = Found(store, id, found)) return err;
  if (found) {
    if (Error err = store.InsertOrFullUpdate(doc, id)) {
      logx::Debug.Printf("Update to index tirn-reports failed. ID:%+v, Error: %+v", id, err.Message());
      return err;
    }
    logx::Info.Printf("Report with ID %+v updated in ES", id);
    return {};
  }
  if (Error err = store.Insert(doc, id)) {
    logx::Debug.Printf("Insertion to index tirn-reports failed. ID:%+v , Error: %+v", id, err.Message());
    return err;
  }
  logx::Info.Printf("New Report with ID %+v inserted in ES", id);
  return {};
}

// A copy of the stored analytic with the report's window, run.
// The analytic run over the report's window; `failed` receives why its
// data could not be read whole (a report never holds part of it).
analytic::Analytic Run(const analytic::Analytic& stored, const report::ReportAttributes* window, Error& failed) {
  // Copying the analytic copies only the pointer to its attributes. They get their own copy next,
  // because setting the window through the shared pointer would change the analytic held by the
  // ReadContext for later use.
  analytic::Analytic a = stored;
  a.AnalyticAttributes = std::make_shared<analytic::AnalyticAttributes>(
      stored.AnalyticAttributes ? *stored.AnalyticAttributes : analytic::AnalyticAttributes{});
  a.AnalyticAttributes->StartTimestamp = window ? window->StartTimestamp : std::nullopt;
  a.AnalyticAttributes->EndTimestamp = window ? window->EndTimestamp : std::nullopt;
  if (Error err = analytic::GetAnalyticDataFromES(a, {})) {
    // Logged for every failure, also for the one that is then let through with empty data.
    logx::Error.Printf("Error running analytic %s for a report: %v", a.ID.value_or(""), err.Message());
    // An analytic of no known target has no data to read: it stays empty.
    if (err.Message() != "Invalid Target Component")
      failed = Error(std::string(kStoreUnreadable) + "the data of analytic " + a.ID.value_or("") + ": " + err.Message());
  }
  // The analytic is returned even when failed is set, so callers must test failed before using it.
  return a;
}

// The analytics the report reads; an error when they could not be loaded
// (no analytic is then taken as missing).
Error AnalyticsLoaded(ReadContext& rc) {
  // The first call to Analytics() loads the collection. The reference stays valid because the
  // context owns that collection.
  const Error& err = rc.Analytics().loadError;
  return err ? Error(std::string(kStoreUnreadable) + "the analytics: " + err.Message()) : Error();
}

}  // namespace

std::pair<ReportsPtr, Error> load(std::stop_token ctx) {
  auto col = std::make_shared<Reports>();
  // The local copy makes the check and the search use the same connection.
  const auto conn = global::Elastic;
  // No connection looks like an empty store to the caller: an empty collection and no error.
  if (!conn) return {col, {}};
  logx::Debug.Print("Loading reports from ES");
  es::Answer data;
  // The index also holds snapshot results, which are analytics and not reports; the filter asks
  // for documents that have ReportAttributes. The size of 5000 is repeated in the ForEachHit and
  // LogSkippedHits calls below, so change all three together.
  if (Error err = Index(conn, ctx).GenericSearch(
          R"({"size":5000,"query":{"bool":{"must":{"exists":{"field":"ReportAttributes"}}}}})", data)) {
    logx::Error.Printf("Error loading reports data from DB:%+v", err.Message());
    return {col, err};
  }
  es::FirstSkip skip;
  es::HitCount count;
  es::HitsShape shape = es::HitsShape::Absent;
  Error err = es::ForEachHit(
      data, data.hold, 5000,
      [&](nlohmann::json& hit) {
        auto src = hit.find("_source");
        if (src == hit.end() || !src->is_object()) return skip("a hit without a document");
        auto id = src->find("ID");
        // The ID inside the document is the key, not the hit's own identifier, so a document
        // without a text ID cannot be placed.
        if (id == src->end() || !id->is_string()) return skip("a document without a text ID");
        auto r = std::make_shared<Report>();
        if (Error e = json::FromValue(*src, *r)) return skip(e.Message());
        const std::string key = id->get<std::string>();
        col->Named[key] = r;
        // A report whose ID is in HiddenMap stays reachable through Named but is left out of
        // Members, and so out of the list NewReports builds.
        if (!col->HiddenMap.contains(key)) col->Members.push_back(r);
        return true;
      },
      count, &shape);
  // These errors go back unwrapped, so a caller can still recognise them with the same tests. A
  // new collection is returned because col may already hold some of the hits.
  if (es::Busy(err) || es::PastLimit(err)) return {std::make_shared<Reports>(), err};
  if (err) {
    logx::Error.Printf("Error unmarshalling query response: %s", netx::httpx::LoggedEcho(data));
    return {std::make_shared<Reports>(), Error("Error unmarshalling query response: " + data.substr(0, text::CutPoint(data, 256)))};
  }
  // Absent is also the starting value. It means an empty store, whereas hits that are present but
  // not a list are an error below, so a malformed answer is not mistaken for having no reports.
  if (shape == es::HitsShape::Absent) {
    logx::Info.Print("No report data found in ES");
    return {col, {}};
  }
  logx::Debug.Print("Reports found in ES");
  if (shape == es::HitsShape::NoList) {
    logx::Error.Print("Reports search answer without a list of hits");
    return {std::make_shared<Reports>(), Error("Error unmarshalling query response: no list of hits")};
  }
  es::LogSkippedHits("Reports", count, skip, 5000);
  return {col, {}};
}

void Reports::Load(const http::Request& r) {
  (void)r;
  // No separator is added between the two parts. Without Bases the link starts at the bare
  // collection name, so Bases must be set before this call.
  const std::string url = (Bases ? Bases->ParentURL : std::string()) + std::string(kRelativeURI);
  for (auto& m : Members)
    m->Analytics = httpx::CreateQueryStringLink(m->ID.value_or(""), kRelativeURI, "Analytics", url, "Reports");
}

ReportsPtr NewReports(http::Request& r, bool registerRoutes) {
  // load returns a collection on every path, so col can be used without a null check even when err
  // is set. The token ties the search to the client's connection.
  auto [col, err] = load(r.ClientGoneToken());
  col->loadError = err;
  std::vector<std::string> ids;
  component::base::Associations associations;
  for (const auto& m : col->Members) {
    const std::string id = m->ID.value_or("");
    logx::Debug.Printf("NewReports loaded from file Report with ID:%v", id);
    // One ID is added per member, with "" for a missing one, so that positions in ids match
    // positions in Members. The SourceIndex lookup below depends on this.
    ids.push_back(id);
    auto& a = associations[id];
    a["Reports"] = {id};
    a["Analytics"] = AnalyticIDs(*m);
  }
  // Members is cleared and refilled below, so the full list is kept here to be indexed. A selected
  // entry with SourceIndex 2 takes loaded[2], the third report read.
  const std::vector<ReportPtr> loaded = col->Members;
  col->Bases = component::base::New(r, kRelativeURI, ids, associations, {}, registerRoutes);
  col->Bases->HTTPInformationSchema = collectionHTTPInformationSchema();
  col->Members.clear();
  for (const auto& b : col->Bases->Selected) {
    const ReportPtr& m = loaded[static_cast<std::size_t>(b->SourceIndex)];
    m->Self = b->Self;
    m->ID = b->ID;
    m->HTTPInformationSchema = instanceHTTPInformationSchema();
    // Associations that came with the stored document are dropped and replaced by those just
    // worked out from the links.
    m->Associations.clear();
    if (auto it = associations.find(m->ID.value_or("")); it != associations.end()) m->Associations = it->second;
    col->Members.push_back(m);
  }
  // Must come last: it goes through the selected members and needs both their final IDs and Bases.
  // Named is not narrowed by any of these steps.
  col->Load(r);
  return col;
}

analytic::Analytics& ReadContext::Analytics() {
  // There is no lock around this first load, so one context must not be used from several threads
  // at once.
  if (!analytics_) {
    // The sibling collection of the device: ".../Reports/..." becomes ".../Analytics/".
    const std::size_t at = r_.path.find("/Reports");
    // Cut at the first "/Reports": "/x/Reports/7" gives "/x/Analytics/". A path without it gives
    // "/Analytics/".
    const std::string path = (at == std::string::npos ? std::string() : r_.path.substr(0, at)) + "/Analytics/";
    // The made-up request is a member declared before analytics_, so it is destroyed after the
    // collection built from it.
    analyticsRequest_ = std::make_unique<http::Request>(http::Request::Make("GET", path));
    analyticsRequest_->host = r_.host;
    analyticsRequest_->tls = r_.tls;
    component::base::CarryFacts(*analyticsRequest_, r_);
    analytics_ = analytic::NewAnalytics(*analyticsRequest_, false);
  }
  return *analytics_;
}

Error GetReportDataFromES(ReadContext& rc, Report& rep, std::stop_token ctx) {
  const auto conn = global::Elastic;
  if (!conn) return {};
  logx::Debug.Print("Loading from ES");
  const bool dynamic = rep.CapabilityID() == kDynamic;
  if (dynamic) {
    // The window needs a place to be written to, and Run reads it from there for each analytic.
    if (!rep.ReportAttributes) rep.ReportAttributes = std::make_shared<report::ReportAttributes>();
    if (Error err = getTimestamps(*rep.ReportAttributes))
      return Error("Error getting timestamps in case of Dynamic report: " + err.Message());
  }
  std::vector<Entry> entries;
  const es::Storage store = Index(conn, ctx);
  if (dynamic)
    if (Error err = AnalyticsLoaded(rc)) return err;
  for (const std::string& aid : AnalyticIDs(rep)) {
    if (dynamic) {
      analytic::AnalyticPtr stored = rc.Analytics().Find(aid);
      // A link to an analytic that is no longer stored adds no entry and is not an error.
      if (!stored) continue;
      Error failed;
      const analytic::Analytic a = Run(*stored, rep.ReportAttributes.get(), failed);
      if (failed) return failed;  // never a report with part of its data
      entries.push_back({json::MarshalData(a)});
      continue;
    }
    // Must match the name save gives the part: report "r1" and analytic "a1" give "r1:a1".
    const std::string docID = rep.ID.value_or("") + ":" + aid;
    bool found = false;
    nlohmann::json answer;
    // A snapshot that could not be read is a failed read, never a report
    // without data.
    if (Error err = Found(store, docID, found, &answer))
      return Error(std::string(kStoreUnreadable) + "the analytic snapshot " + docID + ": " + err.Message());
    // A missing part is normal, because save writes none for a link whose analytic it could not
    // find.
    if (!found) {
      logx::Info.Printf("Analytic snapshot with ID %+v is not found", docID);
      continue;
    }
    logx::Debug.Printf("Analytic snapshot with ID %v found: ", docID);
    if (auto src = answer.find("_source"); src != answer.end() && src->is_object())
      entries.push_back({json::Marshal(*src)});
  }
  // Entries are handed over only here, so an earlier error return leaves ReportInformation as it
  // was. So does a run that gathers nothing, instead of setting an empty list.
  if (!entries.empty()) rep.ReportInformation = std::move(entries);
  return {};
}

Error save(ReadContext& rc, Report& rep, std::stop_token ctx) {
  const auto conn = global::Elastic;
  if (!conn) return {};
  logx::Debug.Print("Saving Reports to ES");
  const es::Storage store = Index(conn, ctx);
  const std::string rid = rep.ID.value_or("");
  Error first;
  if (rep.CapabilityID() == kSnapshot) {
    // A snapshot is stored only complete: every analytic is run before
    // anything is written, and nothing is written when one could not be.
    if (Error err = AnalyticsLoaded(rc)) return err;
    // Finished results wait here as document name and JSON text until every analytic has run.
    std::vector<std::pair<std::string, std::string>> parts;
    for (const std::string& aid : AnalyticIDs(rep)) {
      analytic::AnalyticPtr stored = rc.Analytics().Find(aid);
      if (!stored) continue;
      logx::Debug.Print("Analytic Map has the resource with ID: " + aid);
      Error failed;
      const analytic::Analytic a = Run(*stored, rep.ReportAttributes.get(), failed);
      if (failed) return failed;
      parts.emplace_back(rid + ":" + aid, json::MarshalData(a));
    }
    for (const auto& [docID, doc] : parts) {
      Error err = Write(store, docID, doc);
      // A failed write does not stop the remaining ones, and only the first error is kept. An
      // error from save therefore does not mean that nothing was stored.
      if (err && !first) first = err;
    }
  }
  Error err = Write(store, rid, json::MarshalData(rep));
  if (err && !first) first = err;
  return first;
}

Error RemoveDocuments(const Report& rep) {
  const auto conn = global::Elastic;
  if (!conn) return {};
  // The empty stop token means a departing client does not cut the removal short.
  const es::Storage store = Index(conn, {});
  const std::string rid = rep.ID.value_or("");
  if (rep.CapabilityID() == kSnapshot) {
    // The names of the parts come from the report's own links, so rep must still carry the
    // Resources it was saved with. A part that cannot be deleted is logged, and the loop goes on.
    for (const std::string& aid : AnalyticIDs(rep)) {
      logx::Debug.Print("Deleting sub report ID: " + rid + ":" + aid);
      if (Error err = store.Delete(rid + ":" + aid))
        logx::Error.Printf("Error deleting snapshot from ES, error:%+v", err.Message());
    }
  }
  return store.Delete(rid);
}

void RemoveReportsFR() {
  // Held until the function returns. The mutex is not recursive, so a caller that already holds it
  // would block itself.
  std::lock_guard request(RequestMutex());
  auto [col, err] = load({});
  // With an unreadable store nothing is removed.
  if (err) {
    logx::Error.Print("Error loading reports, Error: " + err.Message());
    return;
  }
  for (const auto& m : col->Members) {
    if (!m->ID) continue;
    logx::Debug.Print(*m->ID);
    // Changes only this local collection; the stored documents go in RemoveDocuments below.
    col->Named.erase(*m->ID);
    if (!global::Elastic) continue;
    logx::Debug.Printf("Deleting ID %+v from ES", *m->ID);
    if (Error derr = RemoveDocuments(*m)) {
      logx::Error.Printf("Error deleting from ES, error:%+v", derr.Message());
      // The first report document that cannot be deleted ends the reset, leaving the reports after
      // it in place.
      return;
    }
  }
}

}  // namespace veltrane::report
