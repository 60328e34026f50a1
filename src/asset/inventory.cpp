/*
 * Builds the asset inventory by chaining two searches, then merges in what is already stored. load
 * takes device IDs from fetchSystemQueryforAssets, turns them into one search body with
 * constructQuery, and lets processFullAssetDataFromEDB make the assets from the answer. It then
 * looks up each asset's stored copy by ID to fill in its accounts and, on request, to bring that
 * copy up to date. save goes the other way, writing the file first and one asset's document after
 * it. Searches go to the data stream and stored copies to the assets index, and assetsMutex guards
 * the re-read and write of a copy.
 */
#include "asset/inventory.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <exception>

#include "esassetstructure/esassetstructure.h"
#include "global/context.h"
#include "global/escredentials.h"
#include "global/paths.h"
#include "global/servers.h"
#include "libs/es/es.h"
#include "libs/es/query.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/uri.h"
#include "platform/file/file.h"
#include "platform/fmt/fmt.h"
#include "platform/http/server.h"
#include "platform/json/dump.h"
#include "platform/json/find.h"
#include "platform/json/parse.h"

namespace veltrane::asset {

namespace {

using Json = nlohmann::json;
constexpr std::chrono::seconds kIndexTimeout{2};
// An inventory whose Status.State.ID equals this number becomes an asset named "Unknown" with
// category 0, whatever name or type it carries.
constexpr int64_t kUnauthorizedState = 65545;
constexpr const char* kDescription = "Full Device Asset Information";
// The stored copies read at once by a load.
constexpr std::size_t kFetchWorkers = 4;

void logPanic(const std::exception& e) {
  logx::Error.Printf("Panic : %s\n%s", e.what(), global::PanicConcealInfo(http::CurrentStack()));
}

es::Storage assetsIndex(std::stop_token ctx) {
  return es::Storage(global::Elastic, kAssetsIndex, false, std::move(ctx), kIndexTimeout);
}
es::Storage dataStream(std::stop_token ctx) {
  return es::Storage(global::Elastic, kDataStream, true, std::move(ctx), kIndexTimeout);
}

// RFC 3339 with the fraction's trailing zeros dropped and the process's
// local zone offset.
std::string localRFC3339Nano(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor rather than a truncating cast keeps the remainder from 0 up to just under one second,
  // even for times before 1970.
  const auto secs = floor<seconds>(t);
  const auto nanos = duration_cast<nanoseconds>(t - secs).count();
  const time_t tt = system_clock::to_time_t(secs);
  struct tm tm {};
  // localtime_r fills the caller's struct, so loads running at once do not share a static buffer
  // as they would with localtime.
  localtime_r(&tt, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  // A whole second gets no fraction at all. The test also means that the trimming loop below meets
  // a nonzero digit and stops before the point.
  if (nanos) {
    char frac[16];
    // Padding to nine digits keeps leading zeros: 5000000 ns gives ".005000000", which is trimmed
    // to ".005".
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  const long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  const long a = off < 0 ? -off : off;
  // The sign is written separately, so the division works on the absolute offset. 19800 seconds
  // gives +05:30 (19800 / 3600 = 5, 330 % 60 = 30), and -12600 gives -03:30.
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
  return out + buf;
}

// The "found" document of a get answer: {found, source}; nothing when the
// answer cannot be read (`why`, when given, then says why: the transport,
// the engine's status, or the budget of its answers).
struct Fetched {
  bool found = false;
  Json source;
};
// Callers must tell three outcomes apart: nothing means the copy could not be read, found == false
// means the engine has no such document, and found == true guarantees that source is an object.
// load inserts a new copy only in the second case.
std::optional<Fetched> fetch(const es::Storage& index, const std::string& id, Error* why = nullptr) {
  es::Answer data;
  if (Error err = index.RetrieveByID(id, data)) {
    if (why) *why = err;
    return std::nullopt;
  }
  Error spent;
  Json j = es::Parse(data, data.hold, spent);
  if (spent || !j.is_object()) {
    if (why) *why = spent ? spent : Error("the stored copy of asset " + id + " is no JSON object");
    return std::nullopt;
  }
  Fetched f;
  auto found = j.find("found");
  // The type is checked before get<bool>, which throws on another type; a missing or non-boolean
  // "found" counts as not found.
  f.found = found != j.end() && found->is_boolean() && found->get<bool>();
  if (auto s = j.find("_source"); s != j.end()) f.source = *s;
  if (f.found && !f.source.is_object()) {
    if (why) *why = Error("the stored copy of asset " + id + " has no document");
    return std::nullopt;
  }
  return f;
}

// The accounts a stored document holds (none when it holds no list of
// accounts that reads as such).
std::optional<std::vector<Account>> accountsOf(const Json& source) {
  auto it = source.find("Accounts");
  if (it == source.end() || it->is_null()) return std::nullopt;
  Asset a;
  // Only the Accounts value is wrapped and decoded, so a field of another shape elsewhere in the
  // stored document cannot make its accounts unreadable.
  if (json::Unmarshal(json::Dump(Json{{"Accounts", *it}}), a)) return std::nullopt;
  return a.Accounts;
}

// The first value of query parameter `name` of `url`, when it has one.
std::optional<std::string> queryValue(std::string_view url, std::string_view name) {
  auto q = url.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = url.substr(q + 1);
  query = query.substr(0, query.find('#'));
  auto values = http::ParseQuery(query);
  auto it = values.find(std::string(name));
  if (it == values.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

// The host of a URL without port or brackets.
std::string hostOf(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  // The authority is cut off before '@' is looked for, so an '@' in the path or query is not taken
  // for the end of user information.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // An IPv6 literal has colons of its own, so it ends at the bracket and not at the first colon:
  // "[fe80::1]:443" gives "fe80::1".
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    return std::string(close == std::string_view::npos ? rest.substr(1) : rest.substr(1, close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

// The accounts of the credential document stored under the address an
// asset's information names (what its first stored copy takes); the
// asset's own when there is none.
std::optional<std::vector<Account>> addressAccounts(const es::Storage& index, const Asset& a) {
  const std::string address = AddressOf(a.AssetInformation);
  if (address.empty()) return a.Accounts;
  std::optional<Fetched> byAddress = fetch(index, netx::httpx::MakeID(address));
  // A document that exists under the address decides the result, even when it holds no readable
  // accounts; the asset's own are then not used.
  if (byAddress && byAddress->found) return accountsOf(byAddress->source);
  logx::Debug.Print("Asset with IP not found");
  return a.Accounts;
}

}  // namespace

std::mutex& assetsMutex() {
  // Created on first use, which the language makes thread-safe. The mutex is not recursive, so a
  // caller that holds it must pass locked = true to load.
  static std::mutex m;
  return m;
}

std::string AddressOf(const Json& information) {
  const Json* self = json::Find(information, "Self");
  if (!self || !self->is_string()) return {};
  const std::string& url = self->get_ref<const std::string&>();
  if (auto ip = queryValue(url, "IPAddress")) return *ip;
  return hostOf(url);
}

std::vector<std::string> fetchSystemQueryforAssets(std::stop_token ctx, Error* failure) {
  std::vector<std::string> ids;
  try {
    const auto now = std::chrono::system_clock::now();
    logx::Debug.Print("Fetching from ES DB: " + es::TimestampRFC3339Nano(now));
    // The bound carries its zone offset, so it names the same instant whatever zone the process
    // runs in. The 100 minutes match "now-100m" in constructQuery; change both together.
    const std::string old = localRFC3339Nano(now - std::chrono::minutes(100));
    logx::Debug.Print(" Old Time =" + old);
    es::SearchQuery q;
    // One hit is enough because the sort below puts the newest document first.
    q.Size = 1;
    q.Source = std::vector<std::string>{"Members.Devices.Members.ID", "Members.Devices.Members.Model"};
    // A reference into q, so what is added here lands in the query. Both conditions sit under
    // must, so a document has to meet the phrase and the time range.
    es::BoolClause& must = q.BoolQ.emplace().MustQ.emplace();
    must.MatchPhraseQ.push_back({"DocumentType", "system-query"});
    must.RangeQ.FieldName = "@timestamp";
    must.RangeQ.Gte = old;
    q.Sort = std::vector<es::SortParams>{{"@timestamp", "desc", "strict_date_optional_time_nanos", "date_nanos"}};
    std::shared_ptr<const httpclient::Response> response;
    es::Answer data;
    if (Error err = dataStream(ctx).DynamicSearch(q, response, data)) {
      logx::Debug.Printf("Error fetching the system query for assets: %v", err);
      // A data stream that does not exist yet holds no assets.
      if (failure && err.Message().find("Resource does not exist") == std::string::npos) *failure = err;
      return ids;
    }
    // An engine that answers with an error holds assets it cannot give.
    if (response->statusCode >= 300) {
      logx::Debug.Printf("The system query for assets was answered %d", response->statusCode);
      if (failure)
        *failure = fmt::Errorf("the search engine answered the system query's search with %d", response->statusCode);
      return ids;
    }
    // An answer that does not read is a store that could not be read.
    es::esassetstructure::SystemQueryNested answer;
    Error spent;
    const Json tree = es::Parse(data, data.hold, spent);
    if (spent) {
      if (failure) *failure = spent;
      return ids;
    }
    // A discarded value leaves no tree to decode from, so the raw text goes through Unmarshal
    // instead, and its error is the one reported.
    if (Error err = tree.is_discarded() ? json::Unmarshal(data, answer) : json::FromValue(tree, answer)) {
      logx::Error.Printf("The system query for assets does not decode: %v", err);
      if (failure) *failure = fmt::Errorf("the search engine's answer to the system query does not decode: %s", err);
      return ids;
    }
    // An answer without hits means that no system query was found in the window; this is an empty
    // result and not a failure.
    if (!answer.Hits) return ids;
    for (const auto& hit : answer.Hits->Hits) {
      for (const auto& m : hit.Source.Members) {
        // One peer's device list of another shape is passed over.
        es::esassetstructure::InnerDevice devices;
        if (!m.Devices.is_object()) continue;
        if (Error err = json::FromValue(m.Devices, devices)) {
          logx::Debug.Printf("A device list of the system query does not decode: %v", err);
          continue;
        }
        for (const auto& d : devices.Members)
          if (!d.ID.empty()) ids.push_back(d.ID);
      }
    }
  } catch (const std::exception& e) {
    logPanic(e);
  }
  return ids;
}

std::optional<std::string> constructQuery(const std::vector<std::string>& ids) {
  // Built as a value and written by the JSON writer: an ID holding a quote
  // or a backslash stays one ID.
  Json list = ids;
  // The must clauses narrow the search to the wanted devices and the time window. The aggregation
  // then makes one bucket per ID, at most 10000, and top_hits with size 1 sorted by descending
  // @timestamp keeps only the newest document in each. The assets are read from these buckets, not
  // from the ordinary hits.
  Json body = {
      {"_source", Json::array({""})},
      {"query",
       {{"bool",
         {{"must", Json::array({Json{{"terms", {{"ID.keyword", list}}}},
                                Json{{"range", {{"@timestamp", {{"gte", "now-100m"}}}}}}})}}}}},
      {"aggs",
       {{"get_the_latest_record_from_each_bucket",
         {{"terms", {{"size", 10000}, {"field", "ID.keyword"}, {"include", list}}},
          {"aggs",
           {{"latest",
             {{"top_hits", {{"sort", Json::array({Json{{"@timestamp", {{"order", "desc"}}}}})}, {"size", 1}}}}}}}}}}},
  };
  std::string text = json::DumpReplacingInvalidUTF8(body);
  if (!json::Valid(text)) {
    logx::Warning.Print("Query string not valid: " + text);
    return std::nullopt;
  }
  return text;
}

Error processFullAssetDataFromEDB(es::Answer& answer, Assets& inventory) {
  try {
    Error spent;
    const Json body = es::Parse(answer, answer.hold, spent);
    if (spent) return spent;
    if (!body.is_object()) {
      logx::Error.Print("Unmarshal failed not a JSON object");
      return Error("the search engine's answer to the inventory search is not a JSON object");
    }
    // The whole answer is decoded before the first asset is made, so a decoding error leaves the
    // inventory untouched.
    es::esassetstructure::SystemQueryaggr j;
    if (Error err = json::FromValue(body, j)) {
      logx::Error.Printf("The inventory search's answer does not decode: %v", err);
      return fmt::Errorf("the search engine's answer to the inventory search does not decode: %s", err);
    }
    for (auto& bucket : j.Aggregations.GetTheLatestRecordFromEachBucket.Buckets) {
      for (auto& hit : bucket.Latest.Hits.Hits) {
        if (!hit.Source.is_object()) continue;
        Json info = std::move(hit.Source);
        // The timestamp differs with each collection. Left in the information, it would make
        // load's comparison with the stored copy fail each time and cause a write for an otherwise
        // unchanged device.
        json::EraseFold(info, "@timestamp");
        json::EraseFold(info, "DocumentType");
        const Json* idIt = json::Find(info, "ID");
        if (!idIt || !idIt->is_string()) continue;
        const std::string id = idIt->get<std::string>();
        AssetPtr a;
        const Json* state = nullptr;
        if (const Json* st = json::Find(info, "Status"))
          if (const Json* s = json::Find(*st, "State"))
            if (const Json* sid = json::Find(*s, "ID"); sid && sid->is_number()) state = sid;
        const Json* name = json::Find(info, "Name");
        const Json* type = json::Find(info, "SystemType");
        // This is tested before name and type because such an inventory needs neither. Comparing
        // as double accepts both 65545 and 65545.0, and the number is exact in a double.
        if (state && state->get<double>() == double(kUnauthorizedState)) {
          a = NewAsset(id, "Unknown", kDescription, 0, 0, info);
        } else if (name && type) {
          // The category stays 0 when SystemType has no numeric ID; a fractional number is cut to
          // its whole part.
          int64_t category = 0;
          if (const Json* tid = json::Find(*type, "ID"); tid && tid->is_number())
            category = tid->is_number_float() ? static_cast<int64_t>(tid->get<double>()) : tid->get<int64_t>();
          const std::string text = json::Text(*name);
          a = NewAsset(id, text, kDescription, category, 1, info);
        } else {
          continue;
        }
        // The first document of an ID wins. Skipping duplicates before both insertions keeps Named
        // and Members in step, and as both hold the same pointer, accounts that load sets through
        // Named show in Members too.
        if (inventory.Named.count(id)) continue;
        inventory.Named[id] = a;
        inventory.Members.push_back(a);
      }
    }
  } catch (const std::exception& e) {
    logPanic(e);
    return Error(fmt::Sprintf("Panic : %s", e.what()));
  }
  return {};
}

AssetsPtr load(std::stop_token ctx, bool locked, Error* failure, bool writeBack,
               std::map<std::string, Error>* unreadable) {
  auto inventory = std::make_shared<Assets>();
  // Without a search engine the inventory is empty, and failure is left unset.
  if (!global::Elastic) return inventory;
  try {
    const std::vector<std::string> ids = fetchSystemQueryforAssets(ctx, failure);
    // A failed search also ends here, with its error already placed in failure by the call above.
    if (ids.empty()) return inventory;
    if (logx::Debug.Enabled()) logx::Debug.Print("Asset IDs: " + json::Dump(Json(ids)));
    std::optional<std::string> query = constructQuery(ids);
    if (!query) return inventory;
    es::Answer data;
    if (Error err = dataStream(ctx).GenericSearch(*query, data)) {
      logx::Debug.Print("Error executing generic elastic db query");
      if (failure) *failure = err;
      return inventory;
    } else {
      logx::Debug.Print("No error while executing the elastic db query");
    }
    // An exception can come after some assets were added, so a fresh empty inventory is returned
    // rather than a partly filled one.
    if (Error err = processFullAssetDataFromEDB(data, *inventory)) {
      if (failure) *failure = err;
      return std::make_shared<Assets>();
    }

    // Accounts, and (writeBack) the copy in the assets index. The stored
    // copies are read by a few workers at once; a copy to be written is
    // read again and written as one step under the lock, so that no change
    // made meanwhile is written over.
    const es::Storage index = assetsIndex(ctx);
    // The pointers to the keys stay valid because Named is neither added to nor erased from until
    // load returns.
    std::vector<std::pair<const std::string*, AssetPtr>> all;
    for (auto& [id, a] : inventory->Named) all.emplace_back(&id, a);
    // Both vectors get their full size before any worker starts. Each worker writes only the slots
    // whose index it drew, so the results need no lock.
    std::vector<std::optional<Fetched>> first(all.size());
    std::vector<Error> why(all.size());
    {
      std::atomic<std::size_t> next{0};
      auto worker = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < all.size();) first[i] = fetch(index, *all[i].first, &why[i]);
      };
      // Leaving this block destroys the jthreads, which joins them; first and why are therefore
      // complete before the loop below reads them. Declared after next and worker, they are also
      // joined before those go out of scope.
      std::vector<std::jthread> workers;
      // Counting starts at 1 because the calling thread works too: ten assets give three extra
      // threads, and a single asset gives none.
      for (std::size_t i = 1; i < std::min<std::size_t>(kFetchWorkers, all.size()); ++i) workers.emplace_back(worker);
      worker();
    }
    for (std::size_t i = 0; i < all.size(); ++i) {
      const std::string& id = *all[i].first;
      Asset& a = *all[i].second;
      std::optional<Fetched> stored = std::move(first[i]);
      // A copy that could not be read is never written over: a read shows
      // the asset without what that copy holds, and the caller refuses a
      // change of it.
      auto unread = [&](const Error& err) {
        logx::Warning.Printf("The stored copy of asset %s cannot be read: %v", id, err);
        if (unreadable) (*unreadable)[id] = err;
      };
      if (!stored) {
        unread(why[i]);
        continue;
      }
      if (stored->found) {
        a.Accounts = accountsOf(stored->source);
        // Parsed values are compared, not texts, so key order and spacing do not count as a
        // change. A copy that is already current takes neither the lock nor a write.
        if (!writeBack || json::ParseOrDiscarded(json::MarshalData(a)) == stored->source) continue;
      } else if (!writeBack) {
        a.Accounts = addressAccounts(index, a);
        continue;
      }
      // Declared outside the if so that it is held through the write below and released at the end
      // of each turn, letting other requests in between two assets.
      std::unique_lock<std::mutex> lock;
      // A caller that passed locked has held the mutex since before the first read, so that read
      // still stands; locking again here would deadlock.
      if (!locked) {
        lock = std::unique_lock(assetsMutex());
        Error err;
        stored = fetch(index, id, &err);
        if (!stored) {
          unread(err);
          continue;
        }
      }
      if (stored->found) {
        // The accounts are taken again from the second read, as a change may have been saved since
        // the first one.
        a.Accounts = accountsOf(stored->source);
        const std::string doc = json::MarshalData(a);
        // The && makes the write happen only when the documents differ; the line below logs only a
        // write that failed.
        if (json::ParseOrDiscarded(doc) != stored->source && index.InsertOrFullUpdate(doc, id))
          logx::Debug.Printf("Update of index tirn-assets failed. ID:%+v", id);
        continue;
      }
      a.Accounts = addressAccounts(index, a);
      // A failed insertion is only logged; the asset stays in the inventory that is returned.
      if (Error err = index.Insert(json::MarshalData(a), id))
        logx::Debug.Printf("Insertion to index tirn-assets failed. ID:%+v", id);
    }
  } catch (const std::exception& e) {
    logPanic(e);
  }
  return inventory;
}

// The file comes first, and if it cannot be written the index is left alone. Callers that must
// finish a change pass an empty stop token, which can never ask for a stop, so a client that goes
// away does not interrupt the index write.
Error save(Assets& assets, bool toFile, std::stop_token ctx, const std::optional<std::string>& changed) {
  try {
    if (toFile) {
      // The file holds the maps only.
      Assets file;
      file.Bases = assets.Bases;
      file.Named = assets.Named;
      file.HiddenMap = assets.HiddenMap;
      if (Error err = file::WriteAtomic(global::Ctx().paths.assets, json::MarshalData(file), 0600)) {
        std::string msg = fmt::Sprintf("Error persisting asset data:%+v", err.Message());
        logx::Error.Print(msg);
        return Error(msg);
      }
    }
    // A deletion passes no ID, since its document has already been removed from the index and only
    // the file is left to write.
    if (!changed) return {};
    AssetPtr a = assets.Find(*changed);
    // An ID that the inventory does not hold is no error; there is simply no document to write.
    if (!a) return {};
    logx::Debug.Print("Updating to ES");
    if (Error err = assetsIndex(std::move(ctx)).InsertOrFullUpdate(json::MarshalData(*a), *changed)) {
      std::string msg = fmt::Sprintf("Error saving asset %s to ES, error:%+v", *changed, err.Message());
      logx::Error.Print(msg);
      return Error(msg);
    }
  } catch (const std::exception& e) {
    logPanic(e);
    return Error(fmt::Sprintf("Panic : %s", e.what()));
  }
  return {};
}

}  // namespace veltrane::asset
