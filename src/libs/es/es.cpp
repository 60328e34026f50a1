/*
 * Talks to an Elasticsearch cluster over HTTP: single documents, searches, paged searches, and the
 * set-up of policies, templates and indices. Requests go through Exchange, which tries the nodes
 * in turn under one deadline and charges the answer's bytes to a process-wide budget. An Answer
 * given to a caller carries its hold, so the budget stays charged while the caller keeps it.
 * Budget and limit failures are recognised by fixed phrases in their text, which PastLimit and
 * Busy look for and ReaderStatus turns into an HTTP status. EsApiCall serves the set-up under a
 * fixed time limit.
 */
#include "libs/es/es.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <mutex>
#include <span>

#include <nlohmann/json.hpp>

#include "libs/logx/log.h"
#include "libs/netx/httpx/requestlog.h"
#include "platform/file/file.h"
#include "platform/fmt/fmt.h"
#include "platform/httpclient/httpclient.h"
#include "platform/json/dump.h"
#include "platform/json/parse.h"
#include "platform/json/write.h"

namespace veltrane::es {

namespace {

bool IsNodeAddress(std::string_view a) {
  std::size_t sep = a.find("://");
  if (sep == std::string_view::npos || sep + 3 >= a.size()) return false;
  std::string_view scheme = a.substr(0, sep);
  return scheme == "http" || scheme == "https";
}

// The response as text: "[404 Not Found] " and the engine's body quoted and
// cut, so that a log line or an answer quoting it stays one short line.
std::string ResponseText(const httpclient::Response& r, std::string_view body) {
  return fmt::Sprintf("[%s] %s", r.status, netx::httpx::LoggedEcho(body));
}

std::mutex gLimitsMu;
SearchLimits gLimits;

// These phrases are how the two budget failures are told apart later: PastLimit and Busy search
// the message for them. Code that wraps such an error must keep its text.
constexpr std::string_view kPastLimit = "the search went past its limit";
constexpr std::string_view kBusy = "the answers being read take the whole budget of";

// The budget of all answers being read and parsed at once.
json::Budget& EngineBudget() {
  // Starts with the default total, which SetLimits can change. The object is never freed, so holds
  // given back during process exit still find it.
  static json::Budget* budget = new json::Budget(SearchLimits{}.budgetBytes);
  return *budget;
}
// The most one answer held since the memory was last given back.
std::atomic<std::size_t> gLargestHeld{0};

// Raises the recorded maximum without a lock. If another thread changes it first, the exchange
// reloads seen and the loop tests again, so a smaller value never replaces a larger one.
void NoteHeld(const json::Hold& hold) {
  std::size_t seen = gLargestHeld.load(std::memory_order_relaxed);
  while (hold.Held() > seen && !gLargestHeld.compare_exchange_weak(seen, hold.Held(), std::memory_order_relaxed)) {
  }
}

}  // namespace

// Tells a request that cannot fit from one that has to wait. With a total of 100 bytes, a hold of
// 60 asking for 50 more needs 110 and is past the limit even when alone. A hold of 20 asking for
// 50 needs 70, so other answers are using the room and a later try may succeed.
Error BudgetError(const json::Hold& hold, std::size_t n) {
  const json::Budget* b = hold.budget();
  const std::size_t total = b ? b->Total() : 0;
  if (hold.Held() + n > total) return fmt::Errorf("%s of %d bytes read and parsed at once", kPastLimit, total);
  return fmt::Errorf("%s %d bytes; try again shortly", kBusy, total);
}

namespace {
// A page that fails with no more than this left before the paged search's deadline is reported as
// the deadline reached.
constexpr std::chrono::milliseconds kDeadlineSlack{100};

// How a failure names the engine to whoever reads it.
constexpr std::string_view kEngineName = "the search engine";

// Characters that can continue a host name or address. NameTheEngine uses them as borders: "es1"
// is left alone inside "es10" or "es1.local".
bool HostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == ':' || c == '[' || c == ']';
}

// Replaces each whole occurrence of `what` (not part of a longer host name
// or address) in `text` with the engine's name.
void NameTheEngine(std::string& text, std::string_view what) {
  if (what.empty()) return;
  // Both branches move at forward, past the skipped text or past the inserted name, so the
  // inserted name is not searched again and the loop ends.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
    const size_t end = at + what.size();
    if ((at > 0 && HostChar(text[at - 1])) || (end < text.size() && HostChar(text[end]))) {
      at = end;
      continue;
    }
    text.replace(at, what.size(), kEngineName);
    at += kEngineName.size();
  }
}

// A failure of `req` as any reader may see it: the nodes' URLs, addresses
// and names replaced by "the search engine", behind the request's method
// and path. The log keeps the whole text.
Error ForReaders(const ElasticSearch& es, const httpclient::Request& req, std::string_view path, const Error& err) {
  logx::Warning.Printf("Search-engine request %s %s failed: %v", req.method, req.url, err);
  std::string text = err.Message();
  // The client's own lead, `METHOD "url": `, goes: the request is named below.
  const std::string lead = fmt::Sprintf("%s %q: ", req.method, req.url);
  if (text.starts_with(lead)) text.erase(0, lead.size());
  for (const auto& node : es.addresses) {
    std::string_view base = node;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    std::string_view authority = base.substr(base.find("://") + 3);  // New takes only URLs with a scheme
    authority = authority.substr(0, authority.find('/'));
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    if (host.starts_with('[')) {
      host = host.substr(1, host.find(']') - 1);
    } else if (host.find(':') != std::string_view::npos) {
      host = host.substr(0, host.find(':'));
    }
    for (std::string_view what : {base, authority, host}) NameTheEngine(text, what);
    if (authority.starts_with('[')) NameTheEngine(text, authority.substr(0, authority.find(']') + 1));
  }
  return fmt::Errorf("%s %s of %s: %s", req.method, path, kEngineName, text);
}

// One request to the nodes in turn until one answers, all of them within
// `limit` counted from the call; each answer within the answer limit.
// The answer's bytes are taken from `hold` as they come (from a hold of
// its own, given back at the return, when none is given): the body's
// storage as it grows.
httpclient::Result Exchange(const ElasticSearch* es, std::string_view method, std::string_view path,
                            std::string body, std::chrono::milliseconds limit, std::stop_token cancel,
                            json::Hold* hold = nullptr) {
  // Stands in when the caller passes no hold. It gives its bytes back on return, so the returned
  // body is then no longer counted.
  json::Hold own(EngineBudget());
  if (!hold) hold = &own;
  httpclient::Result res;
  if (!es || es->addresses.empty()) {
    res.err = Error("no search-engine connection");
    return res;
  }
  httpclient::Request req;
  req.method = std::string(method);
  if (!body.empty()) req.header.Set("Content-Type", "application/json");
  if (!es->username.empty() || !es->password.empty())
    req.header.Set("Authorization", httpclient::BasicAuth(es->username, es->password));
  req.body = std::move(body);
  httpclient::Options opts;
  opts.cancel = cancel;
  opts.maxBody = Limits().maxAnswerBytes;
  // One deadline for all nodes, on the steady clock so that a change of the system time does not
  // move it. A node that uses up the time leaves none for the next.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (const auto& node : es->addresses) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) {
      // An earlier node's failure is kept, as it says more. The plain time-out text is for a limit
      // already used up before the first request.
      if (!res.err) res.err = Error("search-engine request timed out");
      break;
    }
    opts.timeout = left;
    std::string_view base = node;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    req.url = std::string(base);
    req.url += path;
    // Each node starts with an empty buffer, so the bytes charged for a broken answer of the node
    // before are given back first.
    hold->Release();
    std::string got;
    opts.sink = [&got, hold](std::string_view piece) {
      // Append refuses when the budget has no room. The figure for the error assumes a buffer that
      // doubles: with 1000 bytes read and a piece of 300 it is 2000, the larger of 2000 and 1300.
      const std::size_t size = got.size();
      if (!json::Append(got, piece, *hold)) return BudgetError(*hold, std::max(size * 2, size + piece.size()));
      NoteHeld(*hold);
      return Error();
    };
    // The announced length is reserved in one step, so an answer that does not fit can be refused
    // on its length alone.
    opts.announced = [&got, hold](std::size_t length) {
      if (!json::Reserve(got, length, *hold)) return BudgetError(*hold, length);
      NoteHeld(*hold);
      return Error();
    };
    res = httpclient::Do(req, opts);
    res.body = std::move(got);
    // Any response ends the round of nodes, even one with an error status or a broken body.
    // Callers can therefore get response and err together, and they test response to tell an
    // unreachable cluster from a bad answer.
    if (res.response || cancel.stop_requested()) break;
  }
  if (res.err) res.err = ForReaders(*es, req, path, res.err);
  return res;
}

// Administration requests and the information request: none has a limit of
// its own, but a dead node must not hold start-up.
constexpr std::chrono::seconds kAdminLimit{5};

}  // namespace

SearchLimits Limits() {
  std::lock_guard lk(gLimitsMu);
  return gLimits;
}

void SetLimits(const SearchLimits& limits) {
  std::lock_guard lk(gLimitsMu);
  // The limits and the budget's total change under one lock, so two callers at once cannot leave
  // values from different calls.
  gLimits = limits;
  EngineBudget().SetTotal(limits.budgetBytes);
}

bool PastLimit(const Error& err) {
  return err && (err.Message().find(kPastLimit) != std::string::npos || httpclient::TooLarge(err));
}

bool Busy(const Error& err) { return err && err.Message().find(kBusy) != std::string::npos; }

// Expects a failure. Past a limit gives 502 without a retry hint, since the same search would meet
// the same limit again. A busy budget gives 503 with a Retry-After of one second, and anything
// else gives plain 503.
int ReaderStatus(const Error& err, http::ResponseWriter& w) {
  if (PastLimit(err)) return 502;
  if (Busy(err)) w.Header().Set("Retry-After", "1");
  return 503;
}

// Sets err only when the budget ran out. Malformed text comes back as a discarded value with err
// untouched, so the caller has to test both.
nlohmann::json Parse(std::string_view text, json::Hold& hold, Error& err) {
  bool spent = false, never = false;
  nlohmann::json j = json::ParseHeld<nlohmann::json>(text, hold, spent, &never);
  if (spent) {
    const std::size_t total = hold.budget() ? hold.budget()->Total() : 0;
    // never separates text that cannot fit from text that must wait. The wording follows
    // BudgetError, so that PastLimit and Busy recognise these errors too.
    err = never ? fmt::Errorf("%s of %d bytes read and parsed at once", kPastLimit, total)
                : fmt::Errorf("%s %d bytes; try again shortly", kBusy, total);
  }
  NoteHeld(hold);
  return j;
}

// An empty reason stands for an entry that was not an object: ForEachHit counts those as skipped
// without calling the callback that could have given a reason.
void LogSkippedHits(std::string_view what, const HitCount& count, const FirstSkip& first, std::size_t most) {
  if (count.skipped)
    logx::Error.Printf("%s search answer: skipped %d hits of the wrong shape (the first: %s)", what, count.skipped,
                       netx::httpx::LoggedEcho(first.reason.empty() ? "not an object" : first.reason));
  if (count.beyond) logx::Error.Printf("%s search answer: %d hits past the %d asked for ignored", what, count.beyond, most);
}

// Hands freed heap memory back to the system, but only when no answer is held and one since the
// last trim reached 4 MiB (4 << 20 = 4194304 bytes). The mark is cleared before the trim, so a
// large answer noted meanwhile leads to another one.
void TrimAfterLargeAnswers() {
  constexpr std::size_t kLarge = std::size_t{4} << 20;
  if (EngineBudget().Used() != 0 || gLargestHeld.load(std::memory_order_relaxed) < kLarge) return;
  gLargestHeld.store(0, std::memory_order_relaxed);
  malloc_trim(0);
}

Error New(std::vector<std::string> addresses, std::string username, std::string password,
          std::shared_ptr<const ElasticSearch>& out) {
  // Cleared first, so a failure leaves no earlier connection in place. No node is contacted here:
  // only the form of the addresses is checked, and the first bad one is reported.
  out.reset();
  Error err;
  if (addresses.empty()) err = Error("no search-engine node address");
  for (const auto& a : addresses)
    if (!err && !IsNodeAddress(a)) err = fmt::Errorf("bad search-engine node address %q", a);
  if (err) {
    logx::Warning.Printf("Error creating ES client: %s", err);
    return err;
  }
  auto conn = std::make_shared<ElasticSearch>();
  conn->addresses = std::move(addresses);
  conn->username = std::move(username);
  conn->password = std::move(password);
  out = std::move(conn);
  return {};
}

// alias is made from the member index because the parameter has been moved from by then. This
// needs index to be declared before alias in the class, as members are initialised in that order.
Storage::Storage(std::shared_ptr<const ElasticSearch> conn, std::string indexName, bool isDataStream,
                 std::stop_token cancel, std::chrono::milliseconds limit)
    : es(std::move(conn)),
      index(std::move(indexName)),
      alias(index + "-alias"),
      dataStream(isDataStream),
      ctx(std::move(cancel)),
      timeout(limit) {}

// Success does not mean that documents were found. A missing query gives success with empty data,
// and a 404 gives success with the engine's error body in data. Other statuses from 300 up are
// errors.
Error Storage::GenericSearch(std::optional<std::string_view> query, Answer& data) const {
  data.clear();
  data.hold.Release();
  if (!query) {
    logx::Warning.Print("Query String is nil");
    return {};
  }
  json::Hold hold(EngineBudget());
  httpclient::Result res = Exchange(es.get(), "POST", "/" + PathSegment(alias) + "/_search", std::string(*query),
                                    timeout, ctx, &hold);
  if (res.err) {
    if (res.response) {
      logx::Error.Printf("GenericSearch: ReadAll failed: %v", res.err);
    } else {
      logx::Error.Printf("GenericSearch: Error in retrieving the document: %v", res.err);
    }
    return res.err;
  }
  int status = res.response->statusCode;
  if (status >= 300 && status != 404)
    return fmt::Errorf("GenericSearch: Error in retrieve response: %s", ResponseText(*res.response, res.body));
  // The text is assigned to the string part of the Answer, then the hold moves in beside it.
  // Without the second step the local hold would give the bytes back while the caller still has
  // the text.
  static_cast<std::string&>(data) = std::move(res.body);
  data.hold = std::move(hold);
  return {};
}

// Makes any text a single path segment, so that a slash in an id does not start a new one: "a/b"
// becomes "a%2Fb", as '/' is 0x2F and gives the digits 2 and F.
std::string PathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, because a byte from 0x80 up could otherwise be a negative char and index kHex before
  // its start.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  // "." and ".." are path steps, not names.
  if (out == "." || out == "..") {
    std::string dots;
    for (std::size_t i = 0; i < out.size(); ++i) dots += "%2E";
    return dots;
  }
  return out;
}

std::string TimestampRFC3339Nano(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  long long secs = ns / 1000000000;
  long long frac = ns % 1000000000;
  // Division rounds toward zero, so a time before 1970 has a negative remainder. For -1 ns, secs 0
  // and frac -1 become secs -1 and frac 999999999, printed as 1969-12-31T23:59:59.999999999Z.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  if (frac != 0) {
    char f[16];
    // Nine digits with leading zeros, then the trailing zeros are cut: 120000000 gives
    // ".120000000" and then ".12". As frac is not 0 here, the cut stops at a digit before it
    // reaches the point.
    std::snprintf(f, sizeof f, ".%09lld", frac);
    std::string fs(f);
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  out += 'Z';
  return out;
}

namespace {

}  // namespace

// With limited set, a request runs under the store's own time limit and stop token. Otherwise it
// gets kAdminLimit and an empty token, so cancelling the store does not interrupt the creation of
// an index.
httpclient::Result Storage::Send(std::string_view method, std::string_view path, std::string body, bool limited,
                                 json::Hold* hold) const {
  if (limited) return Exchange(es.get(), method, path, std::move(body), timeout, ctx, hold);
  return Exchange(es.get(), method, path, std::move(body), kAdminLimit, {}, hold);
}

// Makes the index and then its alias, both only when the index is absent. An existing index
// returns at once, so the call before each write normally costs one HEAD request.
Error Storage::createIndex() const {
  if (dataStream) return {};
  std::string path = "/" + PathSegment(index);
  httpclient::Result res = Send("HEAD", path, {}, false);
  // Only a missing response is a failure here, not res.err, because an answer to HEAD can announce
  // a length and then carry no body.
  if (!res.response) {
    logx::Error.Printf("Error, cannot check index existence: %v", res.err);
    return res.err;
  }
  int status = res.response->statusCode;
  if (status == 200) return {};
  if (status != 404)
    return fmt::Errorf("error in checking index existence: %s", ResponseText(*res.response, res.body));
  res = Send("PUT", path, {}, false);
  if (!res.response) {
    logx::Error.Printf("Error, cannot create index: %v", res.err);
    return res.err;
  }
  if (res.response->statusCode >= 300)
    return fmt::Errorf("error in index creation response: %s", ResponseText(*res.response, res.body));
  res = Send("PUT", path + "/_alias/" + PathSegment(alias), {}, false);
  if (!res.response) {
    logx::Error.Printf("Error, cannot create index alias: %v", res.err);
    return res.err;
  }
  if (res.response->statusCode >= 300)
    return fmt::Errorf("error in index alias creation response: %s", ResponseText(*res.response, res.body));
  return {};
}

namespace {

// A document must be one JSON object.
Error CheckObject(std::string_view doc) {
  // The first character is enough to tell an object, so Valid only has to confirm the syntax.
  // Empty or blank text fails here.
  std::size_t i = doc.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos || doc[i] != '{') return Error("document is not a JSON object");
  if (!json::Valid(doc)) return Error("document is not valid JSON");
  return {};
}

}  // namespace

// Both inserts by id come through here, and the endpoint makes the difference. _create refuses an
// id that exists, which comes back as 409 and becomes the Conflict error, while _doc replaces the
// document. A store on a data stream returns success without sending anything.
Error Storage::WriteByID(std::string_view op, std::string_view endpoint, std::string_view doc,
                         std::string_view id) const {
  if (dataStream) return {};
  if (Error err = CheckObject(doc)) {
    logx::Error.Printf("%s: Error marshalling the document: %v", op, err);
    return err;
  }
  (void)createIndex();  // the write's own answer decides
  std::string path = "/" + PathSegment(alias) + "/" + std::string(endpoint) + "/" + PathSegment(id);
  httpclient::Result res = Send("PUT", path, std::string(doc), true);
  // A response whose body broke off still has its status, and the status is all that is needed to
  // judge the write.
  if (!res.response) {
    logx::Error.Printf("%s: Error with inserting the document: %v", op, res.err);
    return res.err;
  }
  int status = res.response->statusCode;
  if (status == 409) return fmt::Errorf("%s: Conflict", op);
  if (status >= 300) return fmt::Errorf("%s: Error in insert response: %s", op, ResponseText(*res.response, res.body));
  return {};
}

Error Storage::Insert(std::string_view doc, std::string_view id) const {
  return WriteByID("Insert", "_create", doc, id);
}

Error Storage::InsertOrFullUpdate(std::string_view doc, std::string_view id) const {
  return WriteByID("InsertOrFullUpdate", "_doc", doc, id);
}

// Works only for a store on a data stream and returns success without sending otherwise, the
// reverse of the inserts by id. The POST names no id, so the engine chooses one.
Error Storage::InsertIntoDataStream(std::string_view doc, std::string_view docType) const {
  if (!dataStream) return {};
  nlohmann::json obj = veltrane::json::ParseOrDiscarded(doc);
  if (obj.is_discarded() || !obj.is_object()) {
    Error err(obj.is_discarded() ? "document is not valid JSON" : "document is not a JSON object");
    logx::Error.Printf("InsertIntoDataStream: Error unmarshalling the document: %v", err);
    return err;
  }
  // Both fields replace values the document may bring along. A data stream refuses documents
  // without @timestamp, so it is set on every one.
  obj["@timestamp"] = TimestampRFC3339Nano(std::chrono::system_clock::now());
  obj["DocumentType"] = std::string(docType);
  httpclient::Result res = Send("POST", "/" + PathSegment(alias) + "/_doc", json::Marshal(obj), true);
  if (!res.response) {
    logx::Error.Printf("InsertIntoDataStream: Error adding the document to data stream: %v", res.err);
    return res.err;
  }
  int status = res.response->statusCode;
  if (status == 409) return Error("InsertIntoDataStream: Conflict");
  if (status >= 300)
    return fmt::Errorf("InsertIntoDataStream: Error in insert response: %s", ResponseText(*res.response, res.body));
  return {};
}

Error Storage::Delete(std::string_view id) const {
  if (dataStream) return {};
  httpclient::Result res = Send("DELETE", "/" + PathSegment(alias) + "/_doc/" + PathSegment(id), {}, true);
  if (!res.response) {
    logx::Error.Printf("Delete: Error with deleting the document: %v", res.err);
    return res.err;
  }
  int status = res.response->statusCode;
  if (status == 404)
    return fmt::Errorf("Delete: Resource does not exist: %s", ResponseText(*res.response, res.body));
  if (status >= 300) return fmt::Errorf("Delete: Error in delete response: %s", ResponseText(*res.response, res.body));
  return {};
}

// As in GenericSearch, a 404 is success with the engine's answer in data, so the caller has to
// look into it to learn whether the document exists. For a store on a data stream, data stays
// empty.
Error Storage::RetrieveByID(std::string_view id, Answer& data) const {
  data.clear();
  data.hold.Release();
  if (dataStream) return {};
  json::Hold hold(EngineBudget());
  httpclient::Result res = Send("GET", "/" + PathSegment(alias) + "/_doc/" + PathSegment(id), {}, true, &hold);
  if (!res.response) {
    logx::Error.Printf("RetrieveByID: Error in retrieving the document: %v", res.err);
    return res.err;
  }
  if (res.err) {
    logx::Error.Printf("RetrieveByID: ReadAll failed: %v", res.err);
    return res.err;
  }
  int status = res.response->statusCode;
  if (status >= 300 && status != 404)
    return fmt::Errorf("RetrieveByID: Error in retrieve response: %s", ResponseText(*res.response, res.body));
  static_cast<std::string&>(data) = std::move(res.body);
  data.hold = std::move(hold);
  return {};
}

// ---- Connection check and first-time set-up ----

Error GetInfo(const ElasticSearch& conn) {
  // The version is wanted for the log only: a body that cannot be read leaves "unknown" and does
  // not fail the check. What decides is a response with a status below 300.
  httpclient::Result res = Exchange(&conn, "GET", "/", {}, kAdminLimit, {});
  if (!res.response) {
    logx::Warning.Printf("Error getting response: %v", res.err);
    return res.err;
  }
  if (res.response->statusCode >= 300) {
    Error err = fmt::Errorf("error in the response: %s", ResponseText(*res.response, res.body));
    logx::Warning.Printf("ES connection:  %v", err);
    return err;
  }
  std::string server = "unknown";
  json::Hold hold(EngineBudget());
  bool spent = false;
  nlohmann::json info = json::ParseHeld<nlohmann::json>(res.body, hold, spent);
  if (info.is_discarded() || !info.is_object()) {
    logx::Warning.Printf("Error parsing the response body: %v", Error("the answer is not a JSON object"));
  } else if (auto v = info.find("version"); v != info.end() && v->is_object()) {
    if (auto n = v->find("number"); n != v->end() && n->is_string()) server = n->get<std::string>();
  }
  logx::Info.Printf("ES Client: %s", httpclient::LibraryVersion());
  logx::Info.Printf("ES Server: %s", netx::httpx::LoggedEcho(server));
  return {};
}

// status is filled in even when an error is returned, and callers depend on that: a HEAD for a
// missing index gives an error together with status 404, so they test for 404 before err. Status 0
// means that no response came.
Error EsApiCall(const ElasticSearch& conn, std::string_view method, std::string_view path, std::string body,
                int& status, nlohmann::ordered_json* decoded) {
  status = 0;
  json::Hold hold(EngineBudget());
  httpclient::Result res = Exchange(&conn, method, path, std::move(body), kAdminLimit, {}, &hold);
  if (res.response) status = res.response->statusCode;
  if (!res.response) {
    logx::Error.Printf("Error with ES request: %v", res.err);
    return res.err;
  }
  if (status >= 300) return fmt::Errorf("error in ES response: %s", ResponseText(*res.response, res.body));
  // An answer to HEAD announces a length but carries no body.
  if (res.err && method != "HEAD") {
    logx::Error.Printf("esApiCall: ReadAll failed: %v", res.err);
    return res.err;
  }
  if (!res.body.empty() && method != "HEAD") {
    // Counted against the budget of the engine's answers like every read.
    bool spent = false;
    nlohmann::ordered_json j = json::ParseHeld<nlohmann::ordered_json>(res.body, hold, spent);
    if (spent) {
      Error err = fmt::Errorf("%s: the answer does not fit the budget of the answers being read", path);
      logx::Error.Printf("esApiCall: %v", err);
      return err;
    }
    if (j.is_discarded() || !j.is_object()) {
      Error err("the answer is not a JSON object");
      logx::Error.Printf("esApiCall: Failed to decode response body: %v", err);
      return err;
    }
    // For HEAD or an empty body this is not reached, and decoded keeps whatever the caller put in
    // it.
    if (decoded) *decoded = std::move(j);
  }
  return {};
}

namespace {

// In a fresh set-up this one list drives the creation, the settings and the aliases of these
// indices, so a name added here goes through all three. The upgrade has a list of its own.
constexpr std::string_view kPlainIndices[] = {"tirn-data", "tirn-assets", "tirn-analytics", "tirn-reports"};

std::string BuildTemplateBody() {
  using oj = nlohmann::ordered_json;
  // The nested type makes the engine index each array element as a unit, so a condition on two
  // fields can be tied to one and the same element.
  auto nested = [] { return oj{{"type", "nested"}}; };
  // A nested field whose members list is nested with a nested health status.
  auto membersWithHealth = [&] {
    oj members = nested();
    members["properties"]["Status"]["properties"]["Health"] = nested();
    return oj{{"properties", oj{{"Members", members}}}};
  };
  oj props = oj::object();
  auto add = [&](const char* name, oj v) { props[name] = std::move(v); };
  const oj healthOnly = oj{{"properties", oj{{"Health", nested()}}}};
  const oj membersNested = oj{{"properties", oj{{"Members", nested()}}}};
  add("Controllers", membersWithHealth());
  add("Status", healthOnly);
  add("Fans", membersWithHealth());
  add("PowerSupplies", membersWithHealth());
  add("IPAddresses", membersNested);
  add("Media", membersWithHealth());
  add("Ports", membersWithHealth());
  add("Connectors", membersWithHealth());
  add("Expanders", membersWithHealth());
  // Searchable by words and, through the keyword subfield, as an exact value. Texts longer than
  // 512 characters are left out of the keyword subfield.
  add("InformationStructure",
      oj{{"properties",
          oj{{"StructureDescription",
              oj{{"type", "text"}, {"fields", oj{{"keyword", oj{{"ignore_above", 512}, {"type", "keyword"}}}}}}}}}});
  add("Capabilities", membersNested);
  add("Sensors", membersWithHealth());
  add("Files", membersNested);
  {
    // These members hold devices that have members of their own, so nesting is declared at both
    // levels and again for the lists inside each device.
    oj devMembers = nested();
    devMembers["properties"]["Status"]["properties"]["Health"] = nested();
    devMembers["properties"]["Capabilities"]["properties"]["Members"] = nested();
    devMembers["properties"]["IPAddresses"]["properties"]["Members"] = nested();
    oj members = nested();
    members["properties"]["Devices"]["properties"]["Members"] = devMembers;
    add("Members", members);
  }
  add("Accounts", oj{{"properties", oj{{"Members", nested()},
                                       {"PasswordValidations", oj{{"properties", oj{{"Members", nested()}}}}}}}});
  add("Adapters", membersWithHealth());
  add("CoolingDevices", membersWithHealth());
  add("Hosts", membersWithHealth());
  add("Jobs", membersWithHealth());
  add("OperatingSystem", oj{{"properties", oj{{"Status", healthOnly}}}});
  add("Paths", membersWithHealth());
  add("Performance", oj{{"properties", oj{{"DiskStats", nested()}, {"IOStats", nested()}}}});
  add("Pools", membersWithHealth());
  {
    oj p = membersWithHealth();
    // Fixed as float, since dynamic mapping would choose long if the first value seen were a whole
    // number, and later fractions would be cut in the index.
    p["properties"]["Members"]["properties"]["LoadPercentage"] = oj{{"type", "float"}};
    add("Processors", p);
  }
  add("Slots", membersWithHealth());
  add("VLANs", membersWithHealth());
  add("Volumes", membersWithHealth());
  oj body = oj::object();
  // The empty data_stream object makes matching names data streams. metric-collection matches
  // "metric-*", so this template must be stored before the stream is created. The lifecycle name
  // below must equal the last part of the policy's path in SetupConfig.
  body["index_patterns"] = oj::array({"metric-*"});
  body["data_stream"] = oj::object();
  body["priority"] = 200;
  body["template"]["settings"] = oj{{"number_of_shards", 2},
                                    {"index.lifecycle.name", "metric_ilm"},
                                    {"index.max_inner_result_window", "1000"},
                                    {"index.mapping.total_fields.limit", 1000000}};
  body["template"]["mappings"]["properties"] = std::move(props);
  return json::Dump(body);
}

// Stops the set-up when a step failed: logs `what` and gives the step's error.
Error Failed(const char* what, Error err) {
  logx::Error.Print(what);
  return err;
}

// A put that counts only with status 200.
Error PutExpecting200(const ElasticSearch& conn, std::string_view path, const std::string& body) {
  // EsApiCall accepts any status below 300, so a 201 or 202 would pass there; here it becomes an
  // error.
  int status = 0;
  Error err = EsApiCall(conn, "PUT", path, body, status);
  if (!err && status != 200) err = fmt::Errorf("unexpected status %d", status);
  return err;
}

// Set-up record under ID "2.0.0" in "installer-info", its index and alias made first.
Error WriteSetupRecord(const std::shared_ptr<const ElasticSearch>& conn, bool upgraded) {
  // The two seconds apply to the write of the record. createIndex sends its requests under
  // kAdminLimit, whatever limit the store has.
  Storage store(conn, "installer-info", false, {}, std::chrono::seconds(2));
  if (Error err = store.createIndex()) return err;
  std::string record = upgraded
                           ? R"({"Version":"2.0.0","Id":"2.0.0","UpgradedFrom":"1.0.0","IsDataMigrated":false})"
                           : R"({"Version":"2.0.0","Id":"2.0.0","IsDataMigrated":false})";
  // A full update rather than a create, so a repeated set-up replaces the record instead of ending
  // in a conflict.
  return store.InsertOrFullUpdate(record, "2.0.0");
}

// Joins the names for a single request: "tirn-analytics" and "tirn-reports" give
// "/tirn-analytics,tirn-reports/_settings". The names are escaped one by one because PathSegment
// would also escape the comma between them.
std::string SettingsPath(std::span<const std::string_view> names) {
  std::string path = "/";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) path += ',';
    path += PathSegment(names[i]);
  }
  return path + "/_settings";
}

// Gives one add action per name. The alias is the name plus "-alias", which must stay the same
// rule as in the Storage constructor, or stores would write to an alias that was not set up.
std::string AliasActions(std::span<const std::string_view> names) {
  nlohmann::ordered_json actions = nlohmann::ordered_json::array();
  for (std::string_view n : names)
    actions.push_back({{"add", {{"index", std::string(n)}, {"alias", std::string(n) + "-alias"}}}});
  return json::Dump(nlohmann::ordered_json{{"actions", actions}});
}

}  // namespace

const std::string& LifecyclePolicyBody() {
  static const std::string body = [] {
    using oj = nlohmann::ordered_json;
    // Any one max condition can start a rollover, but all the min conditions must hold as well. An
    // index of 10 days with 12000000 documents stays as it is, because min_docs is 15000000.
    oj rollover = oj{{"max_primary_shard_size", "10gb"}, {"max_age", "10d"},
                     {"min_size", "2gb"},                {"max_docs", 40000000},
                     {"min_docs", 15000000},             {"max_primary_shard_docs", 20000000},
                     {"min_primary_shard_docs", 5000000}};
    oj hot = oj{{"min_age", "0ms"}, {"actions", oj{{"set_priority", oj{{"priority", 100}}}, {"rollover", rollover}}}};
    oj del = oj{{"min_age", "30d"}, {"actions", oj{{"delete", oj{{"delete_searchable_snapshot", true}}}}}};
    oj meta = oj{{"description", "ILM policy for management of Data Center platform metrics"},
                 {"project", oj{{"name", "TIRN"}, {"department", "Plenth"}}}};
    return json::Dump(oj{{"policy", oj{{"phases", oj{{"hot", hot}, {"delete", del}}}, {"_meta", meta}}}});
  }();
  return body;
}

const std::string& IndexTemplateBody() {
  static const std::string body = BuildTemplateBody();
  return body;
}

const std::string& IndexSettingsBody() {
  static const std::string body =
      R"({"index.mapping.total_fields.limit":1000000,"index.max_inner_result_window":"1000"})";
  return body;
}

const std::string& AliasesBody() {
  static const std::string body = [] {
    // Takes the four actions for the plain indices and puts the one for metric-collection in
    // front, five in all. That one is built apart because it also marks the write target.
    nlohmann::ordered_json j = json::ParseOrThrow<nlohmann::ordered_json>(AliasActions(kPlainIndices));
    nlohmann::ordered_json add = nlohmann::ordered_json::object();
    add["add"] = nlohmann::ordered_json{
        {"index", "metric-collection"}, {"alias", "metric-collection-alias"}, {"is_write_index", "true"}};
    j["actions"].insert(j["actions"].begin(), add);
    return json::Dump(j);
  }();
  return body;
}

Error createIndexWithoutAlias(const ElasticSearch& conn, std::string_view name) {
  int status = 0;
  std::string path = "/" + PathSegment(name);
  // A 404 sets err too, so the status has to be tested first. An index that exists is only a
  // warning, which lets a set-up be run again.
  Error err = EsApiCall(conn, "HEAD", path, {}, status);
  if (status == 404) {
    if (Error e = EsApiCall(conn, "PUT", path, {}, status)) {
      logx::Error.Printf("Error creating %v index", name);
      return e;
    }
    return {};
  }
  if (status == 200 && !err) {
    logx::Warning.Printf("Index %v exists", name);
    return {};
  }
  logx::Error.Print("Error checking for index existance");
  return err ? err : fmt::Errorf("index check answered %d", status);
}

Error SetupConfig(const std::shared_ptr<const ElasticSearch>& conn, const std::string& markerPath) {
  if (!conn) return Error("no search-engine connection");
  const ElasticSearch& c = *conn;
  logx::Debug.Print("TIRN 2.0.0 fresh installation");
  // The order matters: the template names the policy, the data stream takes its mappings from the
  // template, and settings and aliases need indices that exist. The first failed step ends the
  // set-up.
  if (Error err = PutExpecting200(c, "/_ilm/policy/metric_ilm", LifecyclePolicyBody()))
    return Failed("Error setting up ILM policy", err);
  if (Error err = PutExpecting200(c, "/_index_template/template_metric", IndexTemplateBody()))
    return Failed("Error creating Index Template", err);

  int status = 0;
  Error err = EsApiCall(c, "HEAD", "/metric-collection", {}, status);
  if (status == 404) {
    if (Error e = EsApiCall(c, "PUT", "/_data_stream/metric-collection", {}, status))
      return Failed("Error creating Data Stream", e);
  } else if (status == 200 && !err) {
    logx::Warning.Print("Data stream metric-collection exists");
  } else {
    return Failed("Error checking for index existance", err ? err : fmt::Errorf("index check answered %d", status));
  }

  for (std::string_view name : kPlainIndices)
    if (Error e = createIndexWithoutAlias(c, name)) return e;
  if (Error e = WriteSetupRecord(conn, false)) return e;
  if (Error e = EsApiCall(c, "PUT", SettingsPath(kPlainIndices), IndexSettingsBody(), status))
    return Failed("Error adding index settings", e);
  if (Error e = EsApiCall(c, "POST", "/_aliases", AliasesBody(), status)) return Failed("Error creating aliases", e);

  // WriteAtomic returns an error value, so the true branch is the failure. It is only logged: the
  // cluster is configured by now, and the function still reports success.
  if (file::WriteAtomic(markerPath, "", 0644)) {
    logx::Error.Print("ES setupComplete marker file creation failed");
  } else {
    logx::Info.Print("ES setupComplete marker file created. Finished ES config setup");
  }
  return {};
}

Error SetupUpgradeConfigs(const std::shared_ptr<const ElasticSearch>& conn) {
  if (!conn) return Error("no search-engine connection");
  logx::Debug.Print("Checking to upgrade TIRN configs");
  int status = 0;
  // The installer-info index tells the two states apart. When it is absent the upgrade runs; when
  // it is present there is nothing to do. Any other answer is an error, so an unreachable cluster
  // does not start an upgrade.
  Error err = EsApiCall(*conn, "HEAD", "/installer-info", {}, status);
  if (status == 404) {
    logx::Info.Print("Index installer-info does not exist");
    return setupTirn1_0To2_0Configs(conn);
  }
  if (status == 200 && !err) {
    logx::Info.Print("Index installer-info exists, TIRN 2.0.0 is running");
    return {};
  }
  logx::Error.Print("Error checking for index existance");
  return err ? err : fmt::Errorf("index check answered %d", status);
}

Error setupTirn1_0To2_0Configs(const std::shared_ptr<const ElasticSearch>& conn) {
  if (!conn) return Error("no search-engine connection");
  const ElasticSearch& c = *conn;
  logx::Debug.Print("Upgrading configs for TIRN 2.0.0 ");
  // createIndexWithoutAlias accepts an index left by an earlier try, so an upgrade that stopped at
  // a later step gets past this one when it is repeated.
  static constexpr std::string_view kNew[] = {"tirn-analytics", "tirn-reports"};
  for (std::string_view name : kNew)
    if (Error e = createIndexWithoutAlias(c, name)) return e;
  // The new indices need their aliases and settings too, else writes to the
  // aliases would land in indices the cluster makes on its own.
  int status = 0;
  if (Error e = EsApiCall(c, "PUT", SettingsPath(kNew), IndexSettingsBody(), status))
    return Failed("Error adding index settings", e);
  if (Error e = EsApiCall(c, "POST", "/_aliases", AliasActions(kNew), status))
    return Failed("Error creating aliases", e);

  if (Error e = PutExpecting200(c, "/_ilm/policy/metric_ilm", LifecyclePolicyBody()))
    return Failed("Error updating ILM Policy during TIRN upgrade", e);
  if (Error e = EsApiCall(c, "PUT", "/_index_template/template_metric", IndexTemplateBody(), status))
    return Failed("Error updating Index Template during TIRN upgrade", e);

  nlohmann::ordered_json aliases;  // the answer's order: "first" is the first named
  if (Error e = EsApiCall(c, "GET", "/_alias/metric-collection-alias", {}, status, &aliases))
    return Failed("Error with Get Alias request", e);
  // With several members the write index is the target, else the first.
  std::string target;
  if (aliases.is_object()) {
    // With the members a and b, where b is the write index, target becomes a on the first pass,
    // then b, and the loop ends. Without a write index it stays a, and without members it stays
    // empty for the default below.
    for (auto it = aliases.begin(); it != aliases.end(); ++it) {
      if (target.empty()) target = it.key();
      const nlohmann::ordered_json& v = it.value();
      if (v.is_object() && v.contains("aliases") && v["aliases"].is_object()) {
        auto a = v["aliases"].find("metric-collection-alias");
        if (a != v["aliases"].end() && a->is_object()) {
          auto w = a->find("is_write_index");
          // AliasesBody sends is_write_index as the text "true", so the text is accepted here as
          // well as the boolean.
          if (w != a->end() && (*w == true || *w == "true")) {
            target = it.key();
            break;
          }
        }
      }
    }
  }
  if (target.empty()) target = "metric-collection";
  logx::Info.Printf("Data stream alias is pointing to %s", netx::httpx::LoggedEcho(target));
  // A template applies only to indices created after it was stored. The rollover makes a new
  // backing index that takes the new mappings, so it has to follow the template update.
  if (Error e = EsApiCall(c, "POST", "/" + PathSegment(target) + "/_rollover", {}, status))
    return Failed("Error with rollover request", e);
  // Comes last because the presence of installer-info keeps SetupUpgradeConfigs from running the
  // upgrade again.
  return WriteSetupRecord(conn, true);
}

}  // namespace veltrane::es

// ---- Searches built from the query model, and paging ----

namespace veltrane::es {

namespace {

// The longest time that one page, or the opening of a point in time, may take.
constexpr std::chrono::seconds kPageLimit{15};

// Reads what the paging needs of a page answer without building the
// document: the count of "hits"."hits", the last hit's "sort" and "pit_id".
class PageReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit PageReader(Storage::Page& page) : page_(page) {}
  bool notObject = false;
  std::string error;

  bool null() override { return Scalar(nullptr); }
  bool boolean(bool v) override { return Scalar(v); }
  bool number_integer(number_integer_t v) override { return Scalar(v); }
  bool number_unsigned(number_unsigned_t v) override { return Scalar(v); }
  bool number_float(number_float_t v, const string_t&) override { return Scalar(v); }
  bool string(string_t& v) override {
    // Compared in the top frame only, so a field of that name inside a hit's source is not taken
    // for the point in time.
    if (Top() == Kind::Top && Key() == "pit_id") page_.pitID = v;
    return Scalar(v);
  }
  bool binary(binary_t&) override { return Scalar(nullptr); }
  bool start_object(std::size_t) override { return Open(true); }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(false); }
  bool end_array() override { return Close(); }
  bool key(string_t& k) override {
    stack_.back().key = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

 private:
  // The kind of each open container. For {"hits":{"hits":[{"sort":[5,7]}]}} the stack grows
  // through Top, TopHits, HitList, Hit and Sort. A "hits" or "sort" deeper inside a document falls
  // under Other and is ignored.
  enum class Kind { Top, TopHits, HitList, Hit, Sort, Other };
  struct Frame {
    Kind kind;
    std::string key;
  };
  Kind Top() const { return stack_.empty() ? Kind::Other : stack_.back().kind; }
  const std::string& Key() const { return stack_.back().key; }

  // Runs before the new container is pushed, so the back of the stack is its parent and Key() is
  // the name it stands under.
  bool Open(bool object) {
    Kind next = Kind::Other;
    if (stack_.empty()) {
      if (!object) notObject = true;
      next = object ? Kind::Top : Kind::Other;
    } else {
      const Kind cur = stack_.back().kind;
      if (cur == Kind::Top && object && Key() == "hits") {
        next = Kind::TopHits;
      } else if (cur == Kind::TopHits && !object && Key() == "hits") {
        next = Kind::HitList;
        page_.hits = 0;
      } else if (cur == Kind::HitList && object) {
        next = Kind::Hit;
        ++page_.hits;
        // Cleared for each hit. If the last one has no sort, lastSort stays null and
        // SearchUsingSearchAfter stops with an error instead of going on from an earlier hit.
        page_.lastSort = nullptr;
      } else if (cur == Kind::Hit && !object && Key() == "sort") {
        next = Kind::Sort;
        page_.lastSort = nlohmann::json::array();
      } else if (cur == Kind::Sort) {
        // The null keeps later values in their positions. Scalars inside this container come under
        // Other and are not added.
        page_.lastSort.push_back(nullptr);  // not a scalar: no search-after value
      }
    }
    stack_.push_back({next, {}});
    return true;
  }
  bool Close() {
    stack_.pop_back();
    return true;
  }
  template <typename T>
  bool Scalar(T&& v) {
    if (Top() == Kind::Sort) page_.lastSort.push_back(std::forward<T>(v));
    return true;
  }

  Storage::Page& page_;
  std::vector<Frame> stack_;
};

// Walks a search answer, building each entry of "hits"."hits" as a
// document of its own and handing it over once complete; nothing else of
// the answer is kept. Every value built is taken from the hold while its
// hit lives.
class HitWalker : public nlohmann::json_sax<nlohmann::json> {
 public:
  // The hold, the callback and the counts are kept by reference, so they must outlive the walk; in
  // ForEachHit they are the caller's own.
  HitWalker(json::Hold& hold, std::size_t most, const std::function<bool(nlohmann::json&)>& each, HitCount& count)
      : hold_(hold), most_(most), each_(each), count_(count) {}
  bool notObject = false;
  HitsShape shape = HitsShape::Absent;
  std::string error;
  Error spent;

  bool null() override { return Scalar(nullptr); }
  bool boolean(bool v) override { return Scalar(v); }
  bool number_integer(number_integer_t v) override { return Scalar(v); }
  bool number_unsigned(number_unsigned_t v) override { return Scalar(v); }
  bool number_float(number_float_t v, const string_t&) override { return Scalar(v); }
  bool string(string_t& v) override { return Scalar(std::move(v)); }
  bool binary(binary_t&) override { return Scalar(nullptr); }
  bool start_object(std::size_t) override { return Open(nlohmann::json::value_t::object); }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(nlohmann::json::value_t::array); }
  bool end_array() override { return Close(); }
  bool key(string_t& k) override {
    if (building_) {
      // A member is charged twice, once for its key here and once for its value later: {"a":1}
      // takes three counts with the object itself.
      if (!Count()) return false;
      // The value comes in a later call, and Place stores it through this pointer. A repeated key
      // gets the same member again, so the last value stays.
      member_ = &(*ref_.back())[k];
      return true;
    }
    key_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

 private:
  enum class Where { Top, TopHits, HitList, Other };

  // Matches in any letter case: setting bit 0x20 turns 'H' (0x48) into 'h' (0x68) and leaves 'h'
  // as it is.
  static bool IsHits(const std::string& k) {
    return k.size() == 4 && (k[0] | 0x20) == 'h' && (k[1] | 0x20) == 'i' && (k[2] | 0x20) == 't' &&
           (k[3] | 0x20) == 's';
  }
  // One more value of the hit being built.
  bool Count() {
    if (hold_.Take(json::kValueBytes)) {
      ++taken_;
      return true;
    }
    spent = BudgetError(hold_, json::kValueBytes);
    return false;
  }
  template <class V>
  nlohmann::json* Place(V&& v) {
    // Stores a value where the parse stands: as the hit itself, at the end of the open array, or
    // in the member named last. Open keeps the returned address in ref_. It stays valid because an
    // array grows only when none of its elements is open.
    if (ref_.empty()) {
      hit_ = nlohmann::json(std::forward<V>(v));
      return &hit_;
    }
    if (ref_.back()->is_array()) {
      ref_.back()->emplace_back(std::forward<V>(v));
      return &ref_.back()->back();
    }
    *member_ = nlohmann::json(std::forward<V>(v));
    return member_;
  }
  // A hit complete: handed over, then dropped with what it held.
  void Done() {
    // The callback gets the hit by reference and may move values out of it. The hit's share of the
    // hold is given back right after, so whatever the callback keeps is no longer counted there.
    building_ = false;
    if (each_(hit_)) ++count_.read;
    else ++count_.skipped;
    hit_ = nlohmann::json();
    hold_.Give(taken_ * json::kValueBytes);
    taken_ = 0;
  }
  bool Open(nlohmann::json::value_t type) {
    if (building_) {
      if (!Count()) return false;
      ref_.push_back(Place(type));
      return true;
    }
    Where next = Where::Other;
    if (stack_.empty()) {
      if (type != nlohmann::json::value_t::object) notObject = true;
      next = Where::Top;
    } else if (stack_.back() == Where::Top && IsHits(key_)) {
      // Holds until the inner array turns up. An object without a "hits" list, or a value that is
      // no object, stays NoList, while an answer without the key stays Absent.
      shape = HitsShape::NoList;
      if (type == nlohmann::json::value_t::object) next = Where::TopHits;
    } else if (stack_.back() == Where::TopHits && IsHits(key_)) {
      if (type == nlohmann::json::value_t::array) {
        next = Where::HitList;
        shape = HitsShape::List;
      }
    } else if (stack_.back() == Where::HitList) {
      // With most_ = 2, the entries [7, {}, {}] count 7 as skipped, build the first object and
      // count the second as beyond. Entries past the limit are still parsed, but under Other,
      // where nothing is built or charged.
      if (type == nlohmann::json::value_t::object && count_.read + count_.skipped < most_) {
        building_ = true;
        if (!Count()) return false;
        ref_.push_back(Place(type));
        return true;
      }
      if (type == nlohmann::json::value_t::object) ++count_.beyond;
      else ++count_.skipped;
    }
    stack_.push_back(next);
    return true;
  }
  bool Close() {
    if (building_) {
      // When the last open container of the hit is popped the hit is complete, and Done hands it
      // over before the parser goes on.
      ref_.pop_back();
      if (ref_.empty()) Done();
      return true;
    }
    stack_.pop_back();
    return true;
  }
  template <class V>
  bool Scalar(V&& v) {
    if (building_) {
      if (!Count()) return false;
      Place(std::forward<V>(v));
      return true;
    }
    // Scalars outside a hit matter in three places: as the whole answer, as the value of the top
    // "hits" (null, for example, gives NoList), and as an entry of the list, which is skipped
    // without reaching the callback.
    if (stack_.empty()) notObject = true;
    else if (stack_.back() == Where::Top && IsHits(key_)) shape = HitsShape::NoList;
    else if (stack_.back() == Where::HitList) ++count_.skipped;
    return true;
  }

  json::Hold& hold_;
  const std::size_t most_;
  const std::function<bool(nlohmann::json&)>& each_;
  HitCount& count_;
  std::vector<Where> stack_;
  // One key for all levels is enough: inside an object a new key comes before each value, so one
  // left from a closed container is not compared.
  std::string key_;
  bool building_ = false;
  nlohmann::json hit_;
  // The open containers of the hit being built, outermost first. The pointers lead into hit_, so
  // they are used only until Done resets it.
  std::vector<nlohmann::json*> ref_;
  nlohmann::json* member_ = nullptr;
  // Counts charged for the current hit; Done gives back exactly this many.
  std::size_t taken_ = 0;
};

}  // namespace

Error Storage::DynamicSearch(const SearchQuery& q, std::shared_ptr<const httpclient::Response>& response,
                             Answer& data) const {
  response.reset();
  data.clear();
  data.hold.Release();
  nlohmann::json body;
  std::string text;
  if (Error err = DynamicSearchQueryGenerator(q, body, text)) {
    logx::Debug.Printf("DynamicSearch: Search query generation failed: %v", err);
    return err;
  }
  json::Hold hold(EngineBudget());
  httpclient::Result res = Exchange(es.get(), "POST", "/" + PathSegment(alias) + "/_search", std::move(text),
                                    timeout, ctx, &hold);
  if (!res.response) {
    logx::Error.Printf("DynamicSearch: Error getting response: %v", res.err);
    return res.err;
  }
  // Tested before res.err, so a 404 whose body broke off is still reported as missing. Other error
  // statuses are not turned into errors here: they reach the caller in response, who has to look
  // at the status code.
  if (res.response->statusCode == 404) return Error("DynamicSearch: Resource does not exist");
  if (res.err) {
    logx::Error.Printf("DynamicSearch: ReadAll failed: %v", res.err);
    return res.err;
  }
  response = res.response;
  static_cast<std::string&>(data) = std::move(res.body);
  data.hold = std::move(hold);
  return {};
}

// Hits go to the callback one by one as they are completed, so an error further on does not undo
// the calls already made. count then shows how far the walk came.
Error ForEachHit(std::string_view text, json::Hold& hold, std::size_t most,
                 const std::function<bool(nlohmann::json& hit)>& each, HitCount& count, HitsShape* shape) {
  count = HitCount{};
  if (shape) *shape = HitsShape::Absent;
  if (json::NestsTooDeep(text)) return Error("the answer nests too deeply");
  HitWalker walker(hold, most, each, count);
  const bool whole = json::SaxParse(text, &walker);
  if (shape) *shape = walker.shape;
  // The walker ends the parse itself when the budget runs out, which also makes whole false. Its
  // error is tested first, or a full budget would be reported as a bad answer.
  if (walker.spent) return walker.spent;
  if (!whole || walker.notObject) return Error(walker.error.empty() ? "the answer is not a JSON object" : walker.error);
  NoteHeld(hold);
  return {};
}

Error Storage::GetPit(std::string& id) const {
  id.clear();
  // A point in time is opened like a page is read: within a page's limit.
  json::Hold hold(EngineBudget());
  httpclient::Result res =
      Exchange(es.get(), "POST", "/" + PathSegment(alias) + "/_pit?keep_alive=1m", {}, kPageLimit, ctx, &hold);
  if (!res.response) {
    logx::Debug.Printf("GetPit: Error getting response: %v", res.err);
    return res.err;
  }
  if (res.response->statusCode >= 300)
    return fmt::Errorf("GetPit: Error in response: %s", ResponseText(*res.response, res.body));
  bool spent = false;
  nlohmann::json j = json::ParseHeld<nlohmann::json>(res.body, hold, spent);
  // A body that arrived only in part is refused with its transfer error, even if the part parsed.
  if (res.err || j.is_discarded() || !j.is_object() || !j.contains("id") || !j["id"].is_string()) {
    Error err = res.err ? res.err : Error("the answer has no point-in-time id");
    logx::Debug.Printf("GetPit: Error with json decoder: %v", err);
    return err;
  }
  id = j["id"].get<std::string>();
  return {};
}

Error Storage::findForSearchAfterOrScroll(const nlohmann::json& body, Page& page, Answer& data) const {
  return findPage(body, page, data, kPageLimit);
}

Error Storage::findPage(const nlohmann::json& body, Page& page, Answer& data,
                        std::chrono::milliseconds limit) const {
  page = Page{};
  data.clear();
  data.hold.Release();
  json::Hold hold(EngineBudget());
  // The path names no index because the engine refuses one beside a point in time, which already
  // fixes the indices searched.
  httpclient::Result res = Exchange(es.get(), "POST", "/_search", json::Marshal(body), limit, ctx, &hold);
  if (!res.response) {
    logx::Error.Printf("findForSearchAfterOrScroll: Error getting response: %v", res.err);
    return res.err;
  }
  const int status = res.response->statusCode;
  if (status == 404) return Error("findForSearchAfterOrScroll: Resource does not exist");
  if (res.err) {
    logx::Error.Printf("findForSearchAfterOrScroll: ReadAll failed: %v", res.err);
    return res.err;
  }
  // An error answer has no hits: read as an empty page it would end the
  // paging as if every hit had been read.
  if (status >= 300)
    return fmt::Errorf("findForSearchAfterOrScroll: Error in search response: %s",
                       ResponseText(*res.response, res.body));
  // The reader writes into page while it parses, so page has to be cleared again when the parse
  // fails partway.
  PageReader reader(page);
  if (!json::SaxParse(res.body, &reader) || reader.notObject) {
    Error err(reader.error.empty() ? "the answer is not a JSON object" : reader.error);
    logx::Error.Printf("findForSearchAfterOrScroll: Failed to decode response body: %v", err);
    page = Page{};
    return err;
  }
  static_cast<std::string&>(data) = std::move(res.body);
  data.hold = std::move(hold);
  return {};
}

// Reads a whole result page by page from one point in time, so that documents written meanwhile do
// not shift the pages. pages is filled only at the very end; after an error it is empty, not
// partly filled.
Error Storage::SearchUsingSearchAfter(const SearchQuery& q, Pages& pages) const {
  pages.clear();
  pages.hold.Release();
  logx::Debug.Print("Calling SearchUsingSearchAfter");
  nlohmann::json body;
  std::string text;
  if (Error err = DynamicSearchQueryGenerator(q, body, text)) {
    logx::Debug.Printf("SearchUsingSearchAfter: Search query generation failed: %v", err);
    return err;
  }
  // 10000 is the largest page the engine gives by default. The size is set in body alone, as the
  // generated text is not sent here.
  if (!q.Size) body["size"] = 10000;
  std::string pit;
  if (Error err = GetPit(pit)) return err;
  body["pit"] = {{"id", pit}, {"keep_alive", "1m"}};
  // Replaces any sort of the query, since the paging depends on this order. The nanosecond format
  // keeps the sort values exact when they are sent back as search_after.
  body["sort"] = nlohmann::json::array(
      {{{"@timestamp",
         {{"format", "strict_date_optional_time_nanos"}, {"order", "asc"}, {"numeric_type", "date_nanos"}}}}});

  // The whole search within the limits: a page's time is what is left of
  // the deadline, at most a page's own limit.
  const SearchLimits limits = Limits();
  const auto deadline = std::chrono::steady_clock::now() + limits.pagedDeadline;
  // Reads one page within the time that is left: with 4 s left the page gets 4 s, with 40 s left
  // it gets the 15 s of kPageLimit.
  auto next = [&](Page& page, Answer& data) -> Error {
    if (ctx.stop_requested()) return Error("SearchUsingSearchAfter: the search was cancelled");
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero())
      return fmt::Errorf("SearchUsingSearchAfter: %s of %d ms", kPastLimit, limits.pagedDeadline.count());
    Error err = findPage(body, page, data, std::min<std::chrono::milliseconds>(left, kPageLimit));
    // The transfer's own timer may end it a little before the deadline.
    if (err && std::chrono::steady_clock::now() + kDeadlineSlack >= deadline && !ctx.stop_requested())
      return fmt::Errorf("SearchUsingSearchAfter: %s of %d ms (%s)", kPastLimit, limits.pagedDeadline.count(),
                         err.Message());
    return err;
  };
  Page page;
  Answer data;
  if (Error err = next(page, data)) {
    logx::Debug.Printf("SearchUsingSearchAfter: Search failed: %v", err);
    return err;
  }
  logx::Debug.Printf("First Search Count:  %d", page.hits);
  Pages out;
  out.hold = json::Hold(EngineBudget());
  std::size_t bytes = 0;
  // A page without hits marks the end, so a result of three pages takes four requests. The last
  // one must still meet the deadline but does not count as a page.
  while (page.hits > 0) {
    bytes += data.size();
    // Tested before the page is added: with maxPages at 3, a fourth page with hits is an error and
    // none of the pages is returned.
    if (out.size() >= limits.maxPages || bytes > limits.maxPagedBytes) {
      Error err = fmt::Errorf("SearchUsingSearchAfter: %s of %d pages and %d bytes", kPastLimit, limits.maxPages,
                              limits.maxPagedBytes);
      logx::Error.Print(err.Message());
      return err;
    }
    // The page's bytes stay held with the pages.
    out.hold.Merge(data.hold);
    // The merge and this move must both come before the next request, because findPage clears data
    // and releases its hold at the start.
    out.push_back(std::move(static_cast<std::string&>(data)));
    // The next page starts after the last hit's sort values.
    if (!page.lastSort.is_array() || page.lastSort.empty()) {
      Error err("SearchUsingSearchAfter: the last hit has no sort values");
      logx::Error.Print(err.Message());
      return err;
    }
    nlohmann::json after = nlohmann::json::array();
    for (const auto& v : page.lastSort) after.push_back(SearchAfterText(v));
    // The engine may answer with a new id, so the one from the latest page is sent. Each request
    // extends the point in time by another minute.
    body["pit"] = {{"id", page.pitID}, {"keep_alive", "1m"}};
    body["search_after"] = std::move(after);
    if (Error err = next(page, data)) {
      logx::Debug.Printf("SearchUsingSearchAfter: Search failed: %v", err);
      return err;
    }
    logx::Debug.Printf("Next Search Count:  %d", page.hits);
  }
  pages = std::move(out);
  return {};
}

}  // namespace veltrane::es
