// The Analytics collection of one request: the stored analytics, the
// reports that name them, the framework's heads and links.
#include <nlohmann/json.hpp>

#include "analytic/analytic.h"
#include "component/base/call.h"
#include "global/escredentials.h"
#include "global/settings.h"
#include "libs/es/es.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/requestlog.h"
#include "libs/netx/httpx/uri.h"
#include "platform/json/parse.h"
#include "platform/text/text.h"

namespace veltrane::analytic {

namespace httpx = netx::httpx;

namespace {

// Steps shared by the real and the sample collection: the framework's
// skeleton for `ids`, the members it selects taken from `loaded` by
// position, their documentation and associations, and the links.
AnalyticsPtr Finish(http::Request& r, bool registerRoutes, AnalyticsPtr col, const std::vector<AnalyticPtr>& loaded,
                    const std::vector<std::string>& ids, const component::base::Associations& associations) {
  // `ids` and `loaded` must run in parallel, because each selected base names its analytic by
  // SourceIndex alone: an index of 2 takes loaded[2], which has to be the analytic of ids[2].
  col->Bases = component::base::New(r, kRelativeURI, ids, associations, {}, registerRoutes);
  col->Bases->HTTPInformationSchema = collectionHTTPInformationSchema();
  // Members is rebuilt from the selection, so a caller that passes the collection's own members
  // must hand them over as a separate copy in `loaded`.
  col->Members.clear();
  for (const auto& b : col->Bases->Selected) {
    const AnalyticPtr& a = loaded[static_cast<std::size_t>(b->SourceIndex)];
    a->Self = b->Self;
    a->ID = b->ID;
    a->HTTPInformationSchema = instanceHTTPInformationSchema();
    a->Associations.clear();
    // The lookup uses the ID just copied from the base, so it has to follow that assignment. An
    // analytic without an entry keeps the empty associations set above.
    if (auto it = associations.find(a->ID.value_or("")); it != associations.end())
      a->Associations = it->second;
    col->Members.push_back(a);
  }
  // The links are made last, since they need the final members, their IDs and the ParentURL of
  // Bases.
  col->Load(r);
  return col;
}

std::stop_token ContextOf(const http::Request& r) { return r.ClientGoneToken(); }

}  // namespace

// Gives each member its Reports link from its ID and the collection URL. Without Bases the URL is
// the relative URI alone.
void Analytics::Load(const http::Request& r) {
  (void)r;
  const std::string url = (Bases ? Bases->ParentURL : std::string()) + std::string(kRelativeURI);
  for (auto& m : Members)
    m->Reports = httpx::CreateQueryStringLink(m->ID.value_or(""), kRelativeURI, "Reports", url, "Analytics");
}

// Fills `out` with analytic ID to the IDs of the reports that link to it. Without a store
// connection the map is empty and the result is no error, so the caller sees analytics that no
// report names.
Error getAnalyticReportsMapping(std::stop_token ctx, ReportsMapping& out) {
  out.clear();
  const auto conn = global::Elastic;
  if (!conn) return {};
  logx::Debug.Print("Loading reports from ES");
  es::Storage store(conn, std::string(kReportsIndex), false, ctx, std::chrono::seconds(2));
  es::Answer data;
  if (Error err = store.GenericSearch(R"({"size":5000,"query":{"bool":{"must":[{"exists":{"field":"ReportAttributes"}}]}}})",
                                      data)) {
    logx::Error.Printf("Error loading reports data from DB:%+v", err.Message());
    return err;
  }
  // Hits without a text ID are counted apart from count.skipped, so the log line at the end can
  // say how many of the skipped ones lacked it.
  std::size_t noID = 0;
  es::HitCount count;
  es::HitsShape shape = es::HitsShape::Absent;
  Error err = es::ForEachHit(
      data, data.hold, 5000,
      [&](nlohmann::json& hit) {
        auto src = hit.find("_source");
        if (src == hit.end() || !src->is_object()) return false;
        auto idIt = src->find("ID");
        if (idIt == src->end() || !idIt->is_string()) {
          ++noID;
          return false;
        }
        const std::string& rid = idIt->get_ref<const std::string&>();
        auto res = src->find("Resources");
        // A report without a list of resources is well formed but names no analytic, so it is not
        // counted as skipped.
        if (res == src->end() || !res->is_array()) return true;
        for (const auto& link : *res) {
          if (!link.is_object()) continue;
          auto self = link.find("Self");
          if (self == link.end() || !self->is_string()) continue;
          // scheme://host:port/Compute/Devices/D/Analytics/A/: the part after
          // the seventh "/" (a link of seven parts or fewer names nothing).
          const std::string& s = self->get_ref<const std::string&>();
          std::size_t at = 0;
          int slashes = 0;
          while (slashes < 7 && (at = s.find('/', at)) != std::string::npos) {
            ++at;
            ++slashes;
          }
          if (slashes < 7) continue;
          const std::size_t end = s.find('/', at);
          // A link without a closing slash gives everything up to its end. A report that links the
          // same analytic twice is listed twice under it.
          out[s.substr(at, end == std::string::npos ? std::string::npos : end - at)].push_back(rid);
        }
        return true;
      },
      count, &shape);
  // These two errors go back unwrapped, because the request handler derives its answer's status
  // from the error itself.
  if (es::Busy(err) || es::PastLimit(err)) return err;
  if (err) {
    logx::Error.Printf("Error unmarshalling query response: %s", netx::httpx::LoggedEcho(data));
    return Error("Error unmarshalling query response: " + data.substr(0, text::CutPoint(data, 256)));
  }
  if (shape == es::HitsShape::Absent) {
    logx::Info.Print("No report data found in ES");
    return {};
  }
  logx::Debug.Print("Reports found in ES");
  if (shape == es::HitsShape::NoList) {
    logx::Error.Print("Reports search answer without a list of hits; no report names an analytic");
    return {};
  }
  if (count.skipped)
    logx::Error.Printf("Reports search answer: skipped %d hits of the wrong shape (%d without a text ID)", count.skipped,
                       noID);
  return {};
}

AnalyticsPtr NewAnalytics(http::Request& r, bool registerRoutes) {
  const std::stop_token ctx = ContextOf(r);
  auto [col, loadErr] = load(ctx);
  // The caller gets a collection even when loading failed. It must check loadError and
  // mappingError before it takes an empty list for an empty store.
  if (!col) col = std::make_shared<Analytics>();
  col->loadError = loadErr;

  std::vector<std::string> ids;
  ids.reserve(col->Members.size());
  for (const auto& m : col->Members) {
    ids.push_back(m->ID.value_or(""));
    logx::Debug.Printf("NewAnalytics loaded with Analytic ID:%v", ids.back());
  }

  component::base::Associations associations;
  col->mappingError = getAnalyticReportsMapping(ctx, col->anaRptMap);
  if (col->mappingError) {
    logx::Error.Print("Error in getting analytic and reports mapping");
    // A failed read can leave part of the map filled. It is emptied so that no partial list of
    // reports is used, and the analytics get no associations at all.
    col->anaRptMap.clear();
  } else {
    for (const std::string& id : ids) {
      auto& a = associations[id];
      // Each analytic is associated with itself, and with its reports if it has some: A named by
      // R1 gives Analytics {A} and Reports {R1}.
      a["Analytics"] = {id};
      if (auto it = col->anaRptMap.find(id); it != col->anaRptMap.end()) a["Reports"] = it->second;
    }
  }
  // Finish empties Members before it reads `loaded`, so the pointers are copied out first.
  const std::vector<AnalyticPtr> loaded = col->Members;
  return Finish(r, registerRoutes, col, loaded, ids, associations);
}

// Builds the sample in memory, without reading the store or saving to it. If the analytic can't be
// made, the result is a collection without members.
AnalyticsPtr newMockAnalytics(http::Request& r, bool registerRoutes) {
  auto col = std::make_shared<Analytics>();
  analytic::AnalyticAttributes attrs;
  attrs.TargetEnclosureID = "EnclosureID";
  attrs.TargetComponent = "Component";
  attrs.TargetComponentID = "ComponentID";
  attrs.TargetAttribute = "Attribute";
  auto [a, err] = NewAnalytic("Analytic Name", "Analytic Description", 1, {}, attrs);
  if (err || !a) {
    logx::Error.Printf("Error making the sample analytic:%v", err.Message());
    return Finish(r, registerRoutes, col, {}, {}, {});
  }
  a->CreateDate = global::GetTimestamp();
  a->LastModified = a->CreateDate;
  // Named and Members share the one object, so what Finish sets on the member also shows through
  // Named, from which the handler takes the sample of a single analytic.
  col->Named[*a->ID] = a;
  col->Members.push_back(a);
  logx::Debug.Printf("NewAnalytics loaded with Analytic ID:%v", *a->ID);
  return Finish(r, registerRoutes, col, {a}, {*a->ID}, {});
}

}  // namespace veltrane::analytic
