// Requests to the Analytics collection and its members: reads run the
// analytics over a window; POST, PUT and DELETE change the store under one
// lock, from build to save.
#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "analytic/analytic.h"
#include "analytic/window.h"
#include "component/base/resource.h"
#include "global/escredentials.h"
#include "global/settings.h"
#include "global/uri.h"
#include "libs/es/es.h"
#include "platform/file/file.h"
#include "libs/logx/log.h"
#include "component/base/call.h"
#include "libs/netx/httpx/requestlog.h"
#include "libs/netx/httpx/transfer.h"
#include "libs/netx/httpx/uri.h"
#include "libs/netx/httpx/writer.h"
#include "platform/fmt/fmt.h"
#include "platform/json/parse.h"

namespace veltrane::analytic {

namespace httpx = netx::httpx;
namespace base = component::base;

namespace {

// Logged when a change comes without a readable body (400 answered).
constexpr std::string_view kBodyLog = "Body was nil, or error getting body, on PUT/POST";

constexpr std::size_t kNameMax = 64;
constexpr std::size_t kDescriptionMax = 768;

bool Changing(std::string_view m) { return m == "POST" || m == "PUT" || m == "DELETE"; }

// What one request works on.
struct Work {
  std::unique_lock<std::mutex> lock;       // changing requests: build to save
  std::unique_ptr<http::Request> built;    // the request the build saw
  AnalyticsPtr col;
};

// The request as the collection build sees it: the window keys are no
// association keys, so they are left out of its query.
std::unique_ptr<http::Request> ForBuild(const http::Request& r) {
  std::string query;
  for (std::size_t at = 0; at <= r.rawQuery.size() && !r.rawQuery.empty();) {
    std::size_t end = r.rawQuery.find('&', at);
    if (end == std::string::npos) end = r.rawQuery.size();
    const std::string_view part = std::string_view(r.rawQuery).substr(at, end - at);
    const std::string key = http::Unescape(part.substr(0, part.find('=')), true);
    if (key != "StartTimestamp" && key != "EndTimestamp") {
      if (!query.empty()) query += '&';
      query += part;
    }
    at = end + 1;
  }
  const std::string path = r.requestURI.substr(0, r.requestURI.find('?'));
  auto b = std::make_unique<http::Request>(http::Request::Make(r.method, query.empty() ? path : path + "?" + query));
  b->host = r.host;
  b->tls = r.tls;
  b->header = r.header;
  component::base::CarryFacts(*b, r);
  b->remoteAddr = r.remoteAddr;
  b->remoteIP = r.remoteIP;
  b->FollowClient(r);
  return b;
}

// The route checks of every method; true when the request was answered.
bool RouteRefused(http::ResponseWriter& w, http::Request& r, const std::string& id) {
  if (!component::base::RouteOf(r, "Jobs").reqID.empty()) {
    const std::string msg = fmt::Sprintf("Invalid device ID, ID:%s", id);
    logx::Debug.Print(msg);
    httpx::Page400HandlerFuncWithMessage(w, r, msg);
    return true;
  }
  const component::base::Route uc = component::base::RouteOf(r, kRelativeURI);
  std::string route = uc.full || uc.nextRoute.empty() ? "analytics" : uc.nextRoute;
  std::transform(route.begin(), route.end(), route.begin(), [](unsigned char ch) { return std::tolower(ch); });
  if (route != "analytics") {
    constexpr std::string_view kMsg = "Analytics default route, no valid ID or component found in URI.";
    logx::Error.Print(std::string(kMsg));
    httpx::Page404HandlerFuncWithMessage(w, r, kMsg);
    return true;
  }
  return false;
}

base::Target AnalyticsTarget(http::Request& r) {
  component::base::Route uc = component::base::RouteOf(r, kRelativeURI);
  logx::Debug.Printf("ID in URL:%+v", uc.reqID);
  const bool one = !uc.reqID.empty();
  return {.methods = one ? instanceHTTPInformationSchema() : collectionHTTPInformationSchema(),
          .collection = "Analytics",
          .instance = "Analytic",
          .kind = one ? "instance" : "collection",
          .id = std::move(uc.reqID),
          .addSlash = uc.needsRedirect,
          // PUT and DELETE check If-Match themselves: DELETE after the report check.
          .unconditional = true};
}

// Go's boolean texts.
std::optional<bool> ParseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == f) return false;
  return std::nullopt;
}

// Whether a failure is the store's (no answer, a failed or oversized
// search) rather than the analytic's own.
bool StoreFailed(const Error& err) { return err && err.Message() != "Invalid Target Component"; }

// A store that could not be read is never shown as empty: 502 when the
// search engine's answer went past a limit, else 503.
void StoreUnreadable(base::Call& c, std::string_view what, const Error& err) {
  const std::string msg = std::string(what) + err.Message();
  logx::Error.Print(msg);
  if (es::ReaderStatus(err, c.w) == 502) return httpx::Page502HandlerFuncWithMessage(c.w, c.r, msg);
  httpx::Page503HandlerFuncWithMessage(c.w, c.r, msg);
}

// Runs the read's analytics; false when the request was answered.
bool Analyse(base::Call& c, Analytics& col) {
  const auto& query = c.r.Query();
  for (const auto& [key, values] : query) {
    if (std::find(std::begin(queryString), std::end(queryString), key) == std::end(queryString)) {
      c.BadRequest("Invalid Query String '" + key + "'");
      return false;
    }
  }
  // A query value that is absent or empty gives no end.
  auto first = [&](const char* key) -> std::optional<std::string_view> {
    auto it = query.find(key);
    if (it == query.end() || it->second.empty() || it->second.front().empty()) return std::nullopt;
    return it->second.front();
  };
  Window win;
  if (Error err = MakeWindow(first("StartTimestamp"), first("EndTimestamp"),
                             std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()),
                             win)) {
    c.BadRequest(err.Message());
    return false;
  }
  auto run = [&](Analytic& a) {
    if (!a.AnalyticAttributes) a.AnalyticAttributes = std::make_shared<analytic::AnalyticAttributes>();
    a.AnalyticAttributes->StartTimestamp = win.start;
    a.AnalyticAttributes->EndTimestamp = win.end;
    if (Error err = GetAnalyticDataFromES(a, c.r.ClientGoneToken())) {
      if (StoreFailed(err)) {
        StoreUnreadable(c, "Error reading analytic data: ", err);
        return false;
      }
      c.BadRequest(err.Message());
      return false;
    }
    return true;
  };
  if (!c.id.empty()) {
    if (query.contains("Analyze")) {
      const std::string msg = "Invalid query string 'Analyze', should be used with collection only";
      logx::Debug.Print(msg);
      httpx::Page400HandlerFuncWithMessage(c.w, c.r, msg);
      return false;
    }
    AnalyticPtr a = col.Find(c.id);
    return !a || run(*a);
  }
  bool analyze = false;
  if (auto it = query.find("Analyze"); it != query.end() && it->second.size() == 1) {
    std::optional<bool> v = ParseBool(it->second.front());
    if (!v) {
      constexpr std::string_view kMsg = "Invalid query string, Analyze must be either true or false";
      logx::Debug.Print(std::string(kMsg));
      httpx::Page400HandlerFuncWithMessage(c.w, c.r, kMsg);
      return false;
    }
    analyze = *v;
  }
  if (!analyze) return true;
  for (auto& [key, a] : col.Named) {
    if (!a || col.HiddenMap.contains(key)) continue;
    if (!run(*a)) return false;
  }
  return true;
}

// The document a read answers: the member, or the collection without its
// maps and with its members in ID order.
schema::Document ReadDocument(base::Call& c, const Analytics& col) {
  if (!c.id.empty() && col.Members.size() == 1) return col.Members.front();
  auto copy = std::make_shared<Analytics>();
  copy->Bases = col.Bases;
  copy->Members = col.Members;
  if (c.r.method == "OPTIONS" && copy->Members.size() > 1) copy->Members.resize(1);
  copy->Sort();
  return copy;
}

schema::Document AnalyticsDocument(base::Call& c) {
  if (RouteRefused(c.w, c.r, c.id)) return {};
  auto work = std::make_shared<Work>();
  if (Changing(c.r.method)) work->lock = std::unique_lock(RequestMutex());
  work->built = ForBuild(c.r);
  // Documentation of the collection, and any documentation without
  // credentials, is that of the sample.
  const bool sample = c.r.method == "OPTIONS" && (c.id.empty() || c.user.empty());
  work->col = sample ? newMockAnalytics(*work->built, false) : NewAnalytics(*work->built, false);
  Analytics& col = *work->col;
  c.Keep(work);
  if (c.r.method == "OPTIONS" && c.user.empty()) {
    // Without credentials: the documentation of the sample alone.
    if (c.id.empty() || col.Named.empty()) return ReadDocument(c, col);
    return col.Named.begin()->second;
  }
  if (!Changing(c.r.method) && !sample) {
    if (col.loadError) {
      StoreUnreadable(c, "Error loading analytics: ", col.loadError);
      return {};
    }
    if (col.mappingError) {
      StoreUnreadable(c, "Error loading the reports of the analytics: ", col.mappingError);
      return {};
    }
  }
  if (!c.id.empty() && col.Members.empty()) {
    const std::string msg = fmt::Sprintf("Analytic ID doesn't exist: %s", c.id);
    logx::Error.Print(msg);
    httpx::Page404HandlerFuncWithMessage(c.w, c.r, msg);
    return {};
  }
  if (Changing(c.r.method)) {
    if (col.loadError) {
      // Saving over a store that could not be read would lose it.
      const std::string msg = "Error loading analytics: " + col.loadError.Message();
      httpx::Refuse(c.w, c.r, es::ReaderStatus(col.loadError, c.w), msg);
      return {};
    }
    return c.id.empty() ? schema::Document(work->col) : schema::Document(col.Members.front());
  }
  if (!Analyse(c, col)) return {};
  return ReadDocument(c, col);
}

// The text the tag is taken over: the answer without its window and data.
std::string TagBasis(const std::string& data) {
  static const RE2 start(R"re(,"StartTimestamp":".*?T.*?",)re");
  static const RE2 end(R"re("EndTimestamp":".*?T.*?")re");
  static const RE2 info(R"re(,"AnalyticInformation":\[.*\}\])re");
  std::string text = data;
  RE2::GlobalReplace(&text, start, "");
  RE2::GlobalReplace(&text, end, "");
  RE2::GlobalReplace(&text, info, "");
  return text;
}

// The stored member as JSON (what If-Match is compared with).
std::string Stored(base::Call& c) {
  Work& work = c.Kept<Work>();
  return work.col->toJSON(*work.built, c.id, false).first;
}

bool HasKey(const nlohmann::json& j, std::string_view key) {
  if (!j.is_object()) return false;
  for (const auto& [k, v] : j.items())
    if (!v.is_null() && k.size() == key.size() &&
        std::equal(k.begin(), k.end(), key.begin(), [](unsigned char a, unsigned char b) {
          return std::tolower(a) == std::tolower(b);
        }))
      return true;
  return false;
}

// The checks of a POST or PUT body, in order; the refusal's text, or "".
std::string Refusal(const Analytic& in, const nlohmann::json& raw, const std::string& body, bool post) {
  const std::string echo = httpx::BodyEcho(body);
  if (post && !in.Name) return "Missing required parameter: 'Name': " + echo;
  if (in.Name && (in.Name->empty() || in.Name->size() > kNameMax))
    return fmt::Sprintf("Invalid Name length; must be %d to %d characters.", 1, kNameMax);
  if (in.Description && in.Description->size() > kDescriptionMax)
    return fmt::Sprintf("Invalid Analytic Description length; must be %d characters or less.", kDescriptionMax);
  if (const auto& a = in.AnalyticAttributes) {
    const std::string component = a->TargetComponent.value_or("");
    if (a->TargetEnclosureID.value_or("").empty()) return "Missing required parameter: 'TargetEnclosureID': " + echo;
    if (component.empty()) return "Missing required parameter: 'TargetComponent'";
    if (component == TargetComponentsMap().at(0) && a->TargetComponentID)
      return "TargetComponent is 'Enclosure', hence 'TargetComponentID' is not needed";
    if (component != TargetComponentsMap().at(0) && a->TargetComponentID.value_or("").empty())
      return "Missing required parameter 'TargetComponentID'";
    if (!IsTargetComponent(component)) return "Invalid TargetComponent: " + echo;
    // A PUT's attributes replace the stored ones whole: they need an
    // attribute as a POST's do.
    if (!a->TargetAttribute) return "Missing required parameter: 'TargetAttribute': " + echo;
    if (!IsTargetAttribute(*a->TargetAttribute)) return "Invalid TargetAttribute: " + echo;
    if (Error err = validateTargetComponentAttributeCombination(component, *a->TargetAttribute)) return err.Message();
    if (a->StartTimestamp || a->EndTimestamp)
      return "'StartTimestamp' and 'EndTimestamp' are Readonly fields, cannot be added or updated: " + echo;
  } else if (post) {
    return "Missing required parameter: 'AnalyticAttributes': " + echo;
  }
  if (HasKey(raw, "AnalyticInformation"))
    return "'AnalyticInformation' is Readonly field, cannot be added or updated: " + echo;
  return {};
}

void Conflict(base::Call& c, const std::string& name) {
  const std::string msg = fmt::Sprintf("Analytic Name '%+v' already exists.", name);
  logx::Warning.Print(msg);
  httpx::Page409HandlerFuncWithMessage(c.w, c.r, msg);
}

void Change(base::Call& c) {
  const bool post = c.r.method == "POST";
  std::string body;
  if (!c.Body(body, kBodyLog)) return;
  if (!post && base::Conditional(c, Stored(c))) return;
  Analytic in;
  if (!c.DecodeBody(body, in, "Analytic")) return;
  const nlohmann::json raw = veltrane::json::ParseOrDiscarded(body);
  if (std::string msg = Refusal(in, raw, body, post); !msg.empty()) return c.BadRequest(msg);

  Work& work = c.Kept<Work>();
  Analytics& col = *work.col;
  AnalyticPtr named;
  if (in.Name) {
    for (const auto& [k, a] : col.Named)
      if (a && a->Name == in.Name) named = a;
  }
  // A Type without an ID is type 1 when created and no change otherwise.
  const bool typed = in.Type && in.Type->ID;
  AnalyticPtr t;
  if (post) {
    if (named) return Conflict(c, *in.Name);
    auto [created, err] = NewAnalytic(*in.Name, in.Description.value_or(""), typed ? *in.Type->ID : 1, {},
                                      *in.AnalyticAttributes);
    if (err) {
      logx::Error.Print(err.Message());
      return httpx::Page500HandlerFuncWithMessage(c.w, c.r, err.Message());
    }
    t = created;
    t->CreateDate = global::GetTimestamp();
    t->LastModified = t->CreateDate;
    col.Named[*t->ID] = t;
    col.Members.push_back(t);
  } else {
    t = col.Find(c.id);
    if (!t) {
      logx::Error.Print("No analytic found.");
      return httpx::Page404HandlerFuncWithMessage(c.w, c.r, "No analytic found.");
    }
    if (named && named != t) return Conflict(c, *in.Name);
    t->LastModified = global::GetTimestamp();
    if (in.Name) t->Name = in.Name;
    if (in.Description) t->Description = in.Description;
    if (typed) t->Type = std::make_shared<AnalyticType>(NewType(*in.Type->ID));
    if (in.AnalyticAttributes)
      t->AnalyticAttributes = std::make_shared<analytic::AnalyticAttributes>(NewAnalyticAttributes(*in.AnalyticAttributes));
  }
  if (Error err = col.save(true, {})) {
    // A stored copy the engine's busy budget refused to read is the
    // store's failure (503, Retry-After); a failed write is 500.
    if (es::Busy(err) || es::PastLimit(err)) return httpx::Refuse(c.w, c.r, es::ReaderStatus(err, c.w), err.Message());
    if (file::OverBound(err)) return httpx::Refuse(c.w, c.r, 507, err.Message());
    logx::Error.Print(err.Message());
    return httpx::Page500HandlerFuncWithMessage(c.w, c.r, err.Message());
  }
  const std::string out = json::MarshalData(*t);
  if (!post) return httpx::Page200HandlerFuncWithBody(c.w, c.r, out);
  c.w.Header().Set("Location", httpx::JoinURLAndURI(httpx::ProtocolHostPort(c.r), {c.r.path, *t->ID}));
  httpx::Page201HandlerFuncWithBody(c.w, c.r, out);
}

void Delete(base::Call& c) {
  Work& work = c.Kept<Work>();
  Analytics& col = *work.col;
  if (col.mappingError) {
    // Which reports name the analytic is unknown: nothing is deleted.
    logx::Error.Printf("Error in getting analytic and reports mapping: %v", col.mappingError);
    return httpx::Refuse(c.w, c.r, es::ReaderStatus(col.mappingError, c.w),
                         "Error in getting analytic and reports mapping");
  }
  if (auto it = col.anaRptMap.find(c.id); it != col.anaRptMap.end() && !it->second.empty()) {
    constexpr std::string_view kMsg = "This Analytic is a member of a report. Cannot be deleted.";
    logx::Error.Print(std::string(kMsg));
    return httpx::Page409HandlerFuncWithMessage(c.w, c.r, kMsg);
  }
  if (base::Conditional(c, Stored(c))) return;
  AnalyticPtr t = col.Find(c.id);
  if (!t) {
    logx::Error.Print("No analytic found.");
    return httpx::Page404HandlerFuncWithMessage(c.w, c.r, "No analytic found.");
  }
  logx::Info.Printf("Deleting analytic, ID:%+v", c.id);
  for (auto it = col.Named.begin(); it != col.Named.end();)
    it = it->second == t ? col.Named.erase(it) : std::next(it);
  if (const auto conn = global::Elastic) {
    logx::Debug.Printf("Deleting ID %+v from ES", c.id);
    es::Storage store(conn, std::string(kAnalyticsIndex), false, {}, std::chrono::seconds(2));
    if (Error err = store.Delete(c.id)) {
      const std::string msg = fmt::Sprintf("Error deleting from ES, error:%+v", err.Message());
      logx::Error.Print(msg);
      return httpx::Page500HandlerFuncWithMessage(c.w, c.r, msg);
    }
  }
  if (Error err = col.save(true, {})) {
    if (file::OverBound(err)) return httpx::Refuse(c.w, c.r, 507, err.Message());
    const std::string msg = fmt::Sprintf("Error saving analytics file, error:%+v", err.Message());
    logx::Error.Print(msg);
    return httpx::Page500HandlerFuncWithMessage(c.w, c.r, msg);
  }
  httpx::Page204HandlerFunc(c.w, c.r);
}

// HEAD: the headers alone, once the route is known.
void Head(base::Call& c) {
  if (RouteRefused(c.w, c.r, c.id)) return;
  httpx::Page200HandlerFuncWithBody(c.w, c.r, std::nullopt);
}

const base::Resource& AnalyticsResource() {
  static const base::Resource res{
      .name = "Analytics",
      .target = AnalyticsTarget,
      .document = AnalyticsDocument,
      .methods = {{"HEAD", base::Access::Read, Head},
                  {"POST", base::Access::Admin, Change, kBodyLog},
                  {"PUT", base::Access::Admin, Change, kBodyLog},
                  {"DELETE", base::Access::Admin, Delete}},
      .tagBasis = TagBasis,
  };
  return res;
}

}  // namespace

std::string AnalyticTagBasis(const std::string& data) { return TagBasis(data); }

void Handler(base::Call& c) {
  base::Serve(AnalyticsResource(), c);
  es::TrimAfterLargeAnswers();  // a large answer's memory goes back to the system
}

}  // namespace veltrane::analytic
