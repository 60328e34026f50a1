// The search-engine connection and the per-call handle on one index.
//
// This is the part the credential lookup needs: the connection record, its
// creation and the search on one index through its alias. The set-up of the
// indices and the document operations build on it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/http/http.h"
#include <nlohmann/json_fwd.hpp>

#include "libs/es/query.h"
#include "platform/httpclient/httpclient.h"
#include "platform/json/budget.h"

namespace veltrane::es {

// The one search-engine connection: the cluster's node addresses
// ("http://" address ":9200") and the account to use.
struct ElasticSearch {
  std::vector<std::string> addresses;
  std::string username;
  std::string password;
};

// Makes the connection; fails (logged "Error creating ES client") when there
// is no address or an address is not an http or https URL.
Error New(std::vector<std::string> addresses, std::string username, std::string password,
          std::shared_ptr<const ElasticSearch>& out);

// The cluster-information request (GET /), limited to five seconds so a
// dead node never holds start-up. Logs the server's version.
Error GetInfo(const ElasticSearch& conn);

// One index-administration request (five seconds). `status` is the answer's
// status (0 without an answer); `decoded` receives a non-empty JSON-object
// body of a success. A status of 300 or more is the error
// "error in ES response: [status] body".
Error EsApiCall(const ElasticSearch& conn, std::string_view method, std::string_view path, std::string body,
                int& status, nlohmann::ordered_json* decoded = nullptr);

// The first-time set-up of the policy, template, data stream, indices,
// aliases and set-up record. Once every request succeeded it writes an empty
// marker file, mode 0644, at `markerPath`; the first failed request stops
// the set-up and no marker is written.
Error SetupConfig(const std::shared_ptr<const ElasticSearch>& conn, const std::string& markerPath);
// Creates the index without alias when it does not exist.
Error createIndexWithoutAlias(const ElasticSearch& conn, std::string_view name);
// For a cluster set up before: the 1.0-to-2.0 upgrade when "installer-info"
// is missing, else nothing.
Error SetupUpgradeConfigs(const std::shared_ptr<const ElasticSearch>& conn);
Error setupTirn1_0To2_0Configs(const std::shared_ptr<const ElasticSearch>& conn);

// The set-up's request bodies.
const std::string& LifecyclePolicyBody();
const std::string& IndexTemplateBody();
const std::string& IndexSettingsBody();
const std::string& AliasesBody();

// The bounds of what the search engine's answers may cost.
struct SearchLimits {
  // One answer's body (any request).
  std::size_t maxAnswerBytes = std::size_t{8} << 20;
  // A paged search (SearchUsingSearchAfter): its pages, the bytes of all its
  // pages together, and the time of the whole search.
  std::size_t maxPages = 1000;
  std::size_t maxPagedBytes = std::size_t{24} << 20;
  std::chrono::milliseconds pagedDeadline{60000};
  // What the answers being read and parsed at once, for every reader
  // together, may cost: their bytes as they come and the values of what is
  // parsed from them (json::kValueBytes each) while it is kept.
  std::size_t budgetBytes = std::size_t{96} << 20;
};
// The limits in force for the process (the defaults above until set; tests
// set small ones).
SearchLimits Limits();
void SetLimits(const SearchLimits& limits);

// Whether a search failed because it went past one of the limits above
// (not because the engine was unreachable): one answer larger than the
// budget of all answers is past a limit too.
bool PastLimit(const Error& err);
// Whether a read failed because the answers other readers hold spent the
// budget: the reader may try again shortly (503 with Retry-After).
bool Busy(const Error& err);
// The error of a hold that could not take `more` bytes: past a limit when
// the budget could never hold them, else Busy.
Error BudgetError(const json::Hold& hold, std::size_t more);
// The status a reader answers for a failed read of the engine: 502 past a
// limit, else 503 (with "Retry-After" set on `w` when the budget was busy).
int ReaderStatus(const Error& err, http::ResponseWriter& w);

// The body of one answer and what it holds of the budget of all answers;
// the hold is given back when the answer ends. Parse it with Parse, or walk
// its hits with ForEachHit, so that what is parsed is counted as well.
struct Answer : std::string {
  json::Hold hold;
};
// The pages of a paged search, held the same way.
struct Pages : std::vector<std::string> {
  json::Hold hold;
};

// The document of an answer, its values counted against the budget and
// held with the answer; a discarded value for a text that is no JSON. A text
// whose values the budget has no room for is discarded too, and `err` then
// says so (Busy or PastLimit).
nlohmann::json Parse(std::string_view text, json::Hold& hold, Error& err);

// What the hits of a search answer came to.
struct HitCount {
  std::size_t read = 0;     // hits handed over and taken
  std::size_t skipped = 0;  // entries of the hit list that are no object, or refused by `each`
  std::size_t beyond = 0;   // hits past the most read
};
// Hands each entry of the answer's "hits"."hits" (keys matched without
// regard to case) to `each` as a document of its own, one at a time: the
// answer is never built whole, and each hit's values are counted against
// the hold's budget only while `each` runs. `each` returns false for a hit
// of the wrong shape (counted as skipped). At most `most` hits are read.
// `shape` tells whether the answer had a list of hits. An answer that is no
// JSON object (or nests too deeply) is an error; so is a hit whose values
// the budget has no room for (Busy or PastLimit).
enum class HitsShape { Absent, NoList, List };  // no "hits"; "hits" without a list; a list
Error ForEachHit(std::string_view text, json::Hold& hold, std::size_t most,
                 const std::function<bool(nlohmann::json& hit)>& each, HitCount& count, HitsShape* shape = nullptr);

// The first reason a reader gave for skipping a hit, for the one line an
// answer's skipped hits get:
//   es::FirstSkip skip;  ... ForEachHit(..., [&](json& hit) { if (...) return skip("why"); ... }, count);
//   es::LogSkippedHits("Analytics", count, skip, most);
struct FirstSkip {
  std::string reason;
  // Keeps `why` when it is the first; false, for `each` to give back.
  bool operator()(std::string why) {
    if (reason.empty()) reason = std::move(why);
    return false;
  }
};
// Logs, in one line each, the hits of `what`'s search answer that were
// skipped and those past the `most` read.
void LogSkippedHits(std::string_view what, const HitCount& count, const FirstSkip& first, std::size_t most);

// Gives the memory of large answers back to the system once no answer is
// held any more (the allocator keeps freed pages otherwise).
void TrimAfterLargeAnswers();

// A handle on one index, made per call.
struct Storage {
  Storage(std::shared_ptr<const ElasticSearch> conn, std::string index, bool dataStream, std::stop_token ctx,
          std::chrono::milliseconds timeout);

  std::shared_ptr<const ElasticSearch> es;
  std::string index;
  std::string alias;  // index + "-alias"
  bool dataStream = false;
  std::stop_token ctx;
  std::chrono::milliseconds timeout;

  // Searches the alias with `query` (a JSON search body). `data` receives the
  // response body when the status is below 300 or is 404; another status is
  // the error "GenericSearch: Error in retrieve response: ..."; an absent
  // query gives no data and no error.
  Error GenericSearch(std::optional<std::string_view> query, Answer& data) const;

  // One search of the alias with the body of `q` (the handle's limit).
  // `response` is the answer (status and headers) and `data` its body
  // whatever the status; 404 is the error "DynamicSearch: Resource does not
  // exist".
  Error DynamicSearch(const SearchQuery& q, std::shared_ptr<const httpclient::Response>& response,
                      Answer& data) const;

  // Every hit of the search, in pages held together by a point in time and
  // sorted by "@timestamp" ascending (the query's own sort is not used):
  // the body of each page with hits, in order. A failed point in time or
  // page is an error and gives no pages; so is a search past the limits
  // (pages, bytes, deadline) and one whose `ctx` is stopped.
  Error SearchUsingSearchAfter(const SearchQuery& q, Pages& pages) const;

  // Opens a point in time of one minute on the alias.
  Error GetPit(std::string& id) const;

  // What the paging reads of one page answer.
  struct Page {
    std::size_t hits = 0;              // entries of "hits"."hits"
    nlohmann::json lastSort;           // "sort" of the last hit (null without one)
    std::string pitID;                 // "pit_id"
  };
  // One page request (POST /_search, 15 seconds): its body in `data` and
  // what the paging needs in `page`. 404 and any other status of 300 or
  // more are errors.
  Error findForSearchAfterOrScroll(const nlohmann::json& body, Page& page, Answer& data) const;

  // Makes the index and its alias when the index does not exist (plain
  // index only). An existing index is left as it is, alias or not.
  Error createIndex() const;

  // The document operations. `doc` is the document's JSON text (a JSON
  // object); an ID is sent as one percent-encoded path segment. Each request
  // is limited by `timeout` and `ctx`. On the wrong kind of handle an
  // operation sends nothing and returns no error.

  // Writes the document only when the ID is free ("Insert: Conflict" else).
  Error Insert(std::string_view doc, std::string_view id) const;
  // Writes the document, creating it or replacing the stored one whole.
  Error InsertOrFullUpdate(std::string_view doc, std::string_view id) const;
  // Appends the document to the data stream with "@timestamp" (now, UTC)
  // and "DocumentType" set.
  Error InsertIntoDataStream(std::string_view doc, std::string_view docType) const;
  // Removes the document ("Delete: Resource does not exist: ..." when absent).
  Error Delete(std::string_view id) const;
  // The get answer as it came (a missing document is its 404 envelope with
  // "found": false, not an error).
  Error RetrieveByID(std::string_view id, Answer& data) const;

 private:
  // A page request within `limit`.
  Error findPage(const nlohmann::json& body, Page& page, Answer& data, std::chrono::milliseconds limit) const;
  Error WriteByID(std::string_view op, std::string_view endpoint, std::string_view doc, std::string_view id) const;
  // One request to the nodes in turn until one answers; `limited` applies
  // `timeout` and `ctx`.
  httpclient::Result Send(std::string_view method, std::string_view path, std::string body, bool limited,
                          json::Hold* hold = nullptr) const;
};

// "2024-03-05T14:07:09.1234Z": UTC, the fraction without trailing zeros.
std::string TimestampRFC3339Nano(std::chrono::system_clock::time_point t);

// `s` as one URL path segment: everything but unreserved characters
// percent-encoded.
std::string PathSegment(std::string_view s);

}  // namespace veltrane::es
