// Where analytics are kept: one document per analytic in the search
// engine's analytics index, or the file analytics.json when the service has
// no search engine.
#include <nlohmann/json.hpp>

#include "analytic/analytic.h"
#include "global/context.h"
#include "global/escredentials.h"
#include "global/paths.h"
#include "libs/es/es.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/requestlog.h"
#include "platform/file/file.h"
#include "platform/fmt/fmt.h"
#include "platform/json/parse.h"
#include "platform/text/text.h"

namespace veltrane::analytic {

namespace {

constexpr auto kTimeout = std::chrono::seconds(2);

// Serialises the writing phase of saves.
std::mutex& analyticsMutex() {
  // Allocated once and never deleted, so a save that runs while static objects are being destroyed
  // still finds a live mutex.
  static std::mutex* m = new std::mutex();
  return *m;
}

es::Storage Index(const std::shared_ptr<const es::ElasticSearch>& conn, std::stop_token ctx) {
  return es::Storage(conn, std::string(kAnalyticsIndex), false, std::move(ctx), kTimeout);
}

// Writes one analytic to the index: replaced whole when stored, else
// created.
Error SaveOne(const es::Storage& store, const std::string& id, Analytic& a) {
  es::Answer data;
  if (Error err = store.RetrieveByID(id, data)) {
    logx::Error.Printf("Error loading analytics data from DB:%+v", err.Message());
    return err;
  }
  Error spent;
  const nlohmann::json got = es::Parse(data, data.hold, spent);
  if (spent) return spent;
  // An unreadable answer must stop here. Falling through would treat it as "not found" and insert
  // an analytic that may already be stored.
  if (got.is_discarded() || !got.is_object()) {
    logx::Error.Printf("Undecodable answer reading analytic %s from ES: %s", id, netx::httpx::LoggedEcho(data));
    return Error("RetrieveByID: undecodable answer for " + id);
  }
  // An answer without "found" (no index yet) counts as not found.
  auto f = got.find("found");
  // The type is tested before get<bool>(), which throws on a non-boolean; {"found":"true"}
  // therefore counts as not found.
  const bool found = f != got.end() && f->is_boolean() && f->get<bool>();
  // Emptied before marshalling so that it stays out of the stored document. `a` is the caller's
  // object, so the analytic in memory loses it as well.
  a.AnalyticInformation.clear();
  const std::string doc = json::Marshal(a);
  if (found) {
    if (Error err = store.InsertOrFullUpdate(doc, id)) {
      logx::Debug.Printf("Update to index tirn-analytics failed. ID:%+v", id);
      return err;
    }
    logx::Info.Printf("Analytic with ID %+v updated in ES", id);
    return {};
  }
  if (Error err = store.Insert(doc, id)) {
    logx::Debug.Printf("Insertion to index tirn-analytics failed. ID:%+v", id);
    return err;
  }
  logx::Info.Printf("New Analytic with ID %+v inserted in ES", id);
  return {};
}

// The most analytics read: what the search asks for.
constexpr std::size_t kMostStored = 5000;

// Reads the hits of the index's search answer into `col`, one hit at a
// time; hits of the wrong shape are skipped and counted in one log line.
Error FromSearch(es::Answer& data, Analytics& col) {
  es::FirstSkip skip;
  es::HitCount count;
  es::HitsShape shape = es::HitsShape::Absent;
  Error err = es::ForEachHit(
      data, data.hold, kMostStored,
      [&](nlohmann::json& hit) {
        auto src = hit.find("_source");
        if (src == hit.end()) return skip("a hit without _source");
        auto id = src->is_object() ? src->find("ID") : src->end();
        if (!src->is_object() || id == src->end() || !id->is_string()) return skip("a document without a text ID");
        auto a = std::make_shared<Analytic>();
        // The analytic enters `col` only after this succeeds, so a half-decoded one is dropped
        // along with its hit.
        if (Error e = json::FromValue(*src, *a)) return skip(e.Message());
        const std::string key = id->get<std::string>();
        col.Named[key] = a;
        // A hidden ID is left out of Members but stays in Named, so save, which walks Named, still
        // writes it.
        if (!col.HiddenMap.contains(key)) col.Members.push_back(a);
        return true;
      },
      count, &shape);
  // These two pass through unchanged so that callers can still recognise them; other errors are
  // replaced by a message quoting the start of the answer.
  if (es::Busy(err) || es::PastLimit(err)) return err;
  if (err) {
    logx::Error.Printf("Error unmarshalling query response: %s", netx::httpx::LoggedEcho(data));
    return Error("Error unmarshalling query response: " + data.substr(0, text::CutPoint(data, 256)));
  }
  // No hits section at all means an empty collection, not a failure. A hits section without a list
  // is refused below.
  if (shape == es::HitsShape::Absent) {
    logx::Info.Print("No analytical data found in ES");
    return {};
  }
  logx::Debug.Print("Analytics found in ES");
  if (shape == es::HitsShape::NoList) {
    logx::Error.Print("Analytics search answer without a list of hits");
    return Error("Error unmarshalling query response: no list of hits");
  }
  es::LogSkippedHits("Analytics", count, skip, kMostStored);
  return {};
}

}  // namespace

// Members is emptied even when doSave is false, so a caller that still needs it must load again.
// Named is what gets stored; load rebuilds Members from it.
Error Analytics::save(bool doSave, std::stop_token ctx) {
  Members.clear();
  if (!doSave) return {};
  // Read once, so both tests of `conn` below agree; otherwise the file branch could run with
  // `text` never filled.
  const auto conn = global::Elastic;
  std::string text;
  // Marshalled before the lock is taken, so the mutex is held only for the file write.
  if (!conn) text = json::Marshal(*this);
  std::lock_guard lk(analyticsMutex());
  if (conn) {
    logx::Debug.Print("Saving analytics to ES");
    const es::Storage store = Index(conn, ctx);
    Error first;
    for (auto& [id, a] : Named) {
      if (!a) continue;
      // One failure does not end the loop: if the second of three analytics fails, the third is
      // still tried and the second's error is returned. An error can therefore mean a partly
      // completed save.
      Error err = SaveOne(store, id, *a);
      if (err && !first) first = err;
    }
    return first;
  }
  logx::Debug.Print("ElasticSearch instance not found, writing to file");
  // load reads with the same limit, so a file accepted here is not too large to read back.
  if (Error err = file::WriteBounded(global::Ctx().paths.analytics, text, 0644, file::kStoredDocumentLimit)) {
    logx::Error.Printf("Error persisting analytic data:%+v", err.Message());
    return fmt::Errorf("Error persisting analytic data:%+v", err.Message());
  }
  return {};
}

// The returned pointer is never null. With an error it points to an empty collection, so callers
// must check the error before saving.
std::pair<AnalyticsPtr, Error> load(std::stop_token ctx) {
  auto col = std::make_shared<Analytics>();
  if (const auto conn = global::Elastic) {
    logx::Debug.Print("Loading analytics from ES");
    es::Answer data;
    // The size must match kMostStored, the limit FromSearch passes on; change both together.
    // Analytics beyond the first 5000 are not returned.
    if (Error err = Index(conn, ctx).GenericSearch(R"({"size":5000,"query":{"match_all":{}}})", data)) {
      logx::Error.Printf("Error loading analytics data from DB:%+v", err.Message());
      return {col, err};
    }
    Error err = FromSearch(data, *col);
    if (err) return {std::make_shared<Analytics>(), err};
    return {col, {}};
  }

  logx::Debug.Print("ElasticSearch instance not found, reading from file");
  const std::string& path = global::Ctx().paths.analytics;
  std::string text;
  Error why;
  const file::Found found = file::ReadRegular(path, file::kStoredDocumentLimit, text, why);
  // A missing file is the normal state before the first save, so it yields an empty collection
  // without an error.
  if (found == file::Found::Missing) {
    logx::Debug.Print("No analytics file found.");
    return {col, {}};
  }
  if (found == file::Found::Refused) {
    // Shown as unreadable; never saved over.
    logx::Error.Printf("Analytics file not read: %s", why.Message());
    return {std::make_shared<Analytics>(), why};
  }
  logx::Debug.Printf("Analytics file found: %+v", path);
  if (text.empty()) {
    logx::Debug.Print("Analytics file found but is empty");
    return {col, {}};
  }
  if (Error err = json::Unmarshal(text, *col)) {
    logx::Error.Printf("Error calling Unmarshal (invalid JSON) on body for Analytics:%s: %v", path, err);
    // Shown as empty; never saved over.
    return {std::make_shared<Analytics>(), fmt::Errorf("Error calling Unmarshal (invalid JSON) on body for Analytics:%s",
                                                       err.Message())};
  }
  // Members is rebuilt from Named by the rule FromSearch uses: null entries and hidden IDs are
  // left out.
  col->Members.clear();
  for (const auto& [key, a] : col->Named) {
    if (!a || col->HiddenMap.contains(key)) continue;
    logx::Debug.Printf("Adding Member from Analytics file, ID:%+v", a->ID.value_or(""));
    col->Members.push_back(a);
  }
  return {col, {}};
}

// Removes the analytics listed in Members, so hidden ones survive, then saves what is left in
// Named. RequestMutex is held from load to save so that no other holder can change the store in
// between; save takes analyticsMutex inside it, and that order must be kept.
void RemoveAnalyticsFR() {
  std::lock_guard request(RequestMutex());
  auto [col, err] = load({});
  // Going on would save the empty collection that load returns on failure, and without a search
  // engine that would replace the file.
  if (err) {
    logx::Error.Print("Error loading analytics, Error: " + err.Message());
    return;
  }
  const auto conn = global::Elastic;
  for (const auto& m : col->Members) {
    if (!m->ID) continue;
    const std::string id = *m->ID;
    logx::Debug.Print(id);
    // save writes every analytic still in Named, so an entry left here would be stored again right
    // after its deletion.
    col->Named.erase(id);
    if (conn) {
      logx::Debug.Printf("Deleting ID %+v from ES", id);
      if (Error derr = Index(conn, {}).Delete(id)) {
        logx::Error.Printf("Error deleting from ES, error:%+v", derr.Message());
        // Ends the run without saving; documents already deleted in earlier rounds stay deleted.
        return;
      }
    }
  }
  if (Error serr = col->save(true, {})) logx::Error.Printf("Error saving analytics, error:%+v", serr.Message());
}

}  // namespace veltrane::analytic
