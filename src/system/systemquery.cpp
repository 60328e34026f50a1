#include "system/systemquery.h"
#include "global/context.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <nlohmann/json.hpp>

#include "device/device.h"
#include "global/deployment.h"
#include "global/devicetype.h"
#include "global/escredentials.h"
#include "global/paths.h"
#include "global/servers.h"
#include "global/settings.h"
#include "informationStructure/informationstructure.h"
#include "libs/cim/records.h"
#include "libs/es/es.h"
#include "libs/goutil/goutil.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/address.h"
#include "libs/netx/httpx/collect.h"
#include "libs/netx/httpx/requestlog.h"
#include "libs/netx/httpx/uri.h"
#include "libs/netx/httpx/writer.h"
#include "libs/osx/hostname.h"
#include "libs/schema/document.h"
#include "platform/file/file.h"
#include "platform/fmt/fmt.h"
#include "platform/json/dump.h"
#include "platform/json/parse.h"
#include "system/discovery.h"
#include "system/redfishquery.h"

namespace veltrane::system {

namespace httpx = netx::httpx;
namespace base = component::base;
using httpx::URLCollectionData;

namespace {

// The file rotation of GETs, one at a time.
std::mutex filesMu;

std::shared_ptr<schema::HTTPInformationSchema> ReadOnlyMethods() {
  static const auto m = schema::NewHTTPInformationSchema(
      {403, 405, 429}, {}, {200, 304, 401, 403, 404, 429}, {}, {200, 401, 403, 404, 429}, {}, {200, 403, 404, 429}, {},
      {403, 405, 429}, {}, {403, 405, 429}, {});
  return m;
}

std::string LowerQuery(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Go's reading of a truth value.
std::optional<bool> ParseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == f) return false;
  return std::nullopt;
}

std::optional<long long> Integer(const std::string& v) {
  if (v.empty() || v.size() > 18) return std::nullopt;
  size_t i = v[0] == '-' ? 1 : 0;
  if (i == v.size()) return std::nullopt;
  for (size_t k = i; k < v.size(); ++k)
    if (v[k] < '0' || v[k] > '9') return std::nullopt;
  return std::stoll(v);
}

// The query parameters bounded before anything is probed: the message of
// the first that is out of bounds, or nothing.
std::optional<std::string> CheckParameters(const http::Request& r) {
  const auto& q = r.Query();
  if (auto it = q.find("Netmask"); it != q.end()) {
    uint64_t total = 0;
    for (const std::string& cidr : it->second) {
      std::vector<httpx::IP> ips;
      if (httpx::IPRange(cidr, ips) || (total += ips.size()) > kMaxQueryAddresses)
        return fmt::Sprintf("Invalid value, Netmask must be address ranges in CIDR notation of at most %d addresses "
                            "together",
                            static_cast<int64_t>(kMaxQueryAddresses));
    }
  }
  for (const char* name : {"DiscoveryTimeout", "QueryTimeout"}) {
    if (auto it = q.find(name); it != q.end()) {
      for (const std::string& v : it->second) {
        auto n = Integer(v);
        if (!n || *n < 1 || *n > 3600) return fmt::Sprintf("Invalid value, %s must be from 1 to 3600", name);
      }
    }
  }
  if (auto it = q.find("Threads"); it != q.end()) {
    const int64_t most = static_cast<int64_t>(std::min<uint64_t>(
        informationStructure::NewDiscovery()->Threads.value_or(global::HTTPThreads), informationStructure::kMaxDiscoveryThreads));
    for (const std::string& v : it->second) {
      auto n = Integer(v);
      if (!n || *n < 1 || *n > most) return fmt::Sprintf("Invalid value, Threads must be from 1 to %d", most);
    }
  }
  return std::nullopt;
}


// The members of a stored system query (the search engine's document or
// the file's), each kept as its text: none when the document is no object,
// its Members no list of objects or its PeersLeftOut no list of texts.
template <class J>
std::optional<Gathered> StoredResult(const J& doc) {
  if (!doc.is_object()) return std::nullopt;
  Gathered g;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string key = LowerQuery(it.key());
    if (key == "members" && !it->is_null()) {
      if (!it->is_array()) return std::nullopt;
      g.members.reserve(it->size());
      for (const J& m : *it) {
        if (!m.is_object()) return std::nullopt;
        g.members.push_back({json::Dump(m), {}});
        g.bytes += g.members.back().text.size() + 1;
      }
    } else if (key == "peersleftout" && !it->is_null()) {
      if (!it->is_array()) return std::nullopt;
      for (const J& u : *it) {
        if (!u.is_string()) return std::nullopt;
        g.leftOut.push_back(u.template get<std::string>());
      }
    }
  }
  return g;
}

// The newest "system-query" document of the last hour; nothing when there
// is none or it cannot be read.
std::optional<Gathered> EngineResult(http::Request& r) {
  logx::Debug.Print("Fetching data from ES: " + global::GetTimestamp());
  es::SearchQuery q;
  q.Size = 1;
  auto& must = q.BoolQ.emplace().MustQ.emplace();
  must.MatchPhraseQ.push_back({"DocumentType", global::DataStreamDocTypeMap.at(0)});
  const auto hourAgo = std::chrono::system_clock::now() - std::chrono::minutes(60);
  must.RangeQ = {.FieldName = "@timestamp", .Gte = es::TimestampRFC3339Nano(hourAgo)};
  q.Sort = std::vector<es::SortParams>{
      {.FieldName = "@timestamp", .Order = "desc", .Format = "strict_date_optional_time_nanos",
       .NumericType = "date_nanos"}};
  es::Storage store(global::Elastic, "metric-collection", true, {}, std::chrono::seconds(2));
  std::shared_ptr<const httpclient::Response> resp;
  es::Answer data;
  if (Error err = store.DynamicSearch(q, resp, data)) return std::nullopt;
  Error spent;
  nlohmann::json answer = es::Parse(data, data.hold, spent);
  const nlohmann::json* hits = nullptr;
  if (answer.is_object()) {
    for (auto& [k, v] : answer.items())
      if (LowerQuery(k) == "hits" && v.is_object())
        for (auto& [k2, v2] : v.items())
          if (LowerQuery(k2) == "hits" && v2.is_array()) hits = &v2;
  }
  if (!hits) {
    logx::Debug.Print("Failed to unmarshall ES response");
    return std::nullopt;
  }
  if (hits->size() != 1 || !(*hits)[0].is_object() || !(*hits)[0].contains("_source")) {
    logx::Debug.Print("Failed to fetch data from ES");
    return std::nullopt;
  }
  std::optional<Gathered> g = StoredResult((*hits)[0]["_source"]);
  if (!g) {
    logx::Debug.Print("Failed to unmarshall ES response");
    return std::nullopt;
  }
  logx::Debug.Print("Fetched data from ES");
  return g;
}

// A stored result as its readers take it: one immutable value shared by
// all of them, with the answers made of it for the last few Selfs (a
// reader's Self is its request's scheme and host).
struct SharedResult {
  std::shared_ptr<const Gathered> result;
  std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> answers;  // newest first

  // The answer under `self`, made once (the caller holds the lock that
  // guards this value).
  std::shared_ptr<const std::string> Answer(const std::string& self);
};

// systemquery.json as its readers take it: read and parsed once per change
// of the file (one parse at a time).
struct StoredFile {
  // What tells one version of the file from another (a write renames a new
  // file into place).
  struct Key {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime = 0;
    bool operator==(const Key&) const = default;
  };
  std::optional<Key> key;
  bool missing = true;
  Error refused;  // why a file that is there cannot be read
  SharedResult shared;
};
constexpr std::size_t kKeptAnswers = 4;
std::mutex storedMu;
StoredFile stored;

std::shared_ptr<const std::string> SharedResult::Answer(const std::string& self) {
  for (auto it = answers.begin(); it != answers.end(); ++it) {
    if (it->first != self) continue;
    std::rotate(answers.begin(), it, it + 1);
    return answers.front().second;
  }
  auto body = std::make_shared<const std::string>(ResultText(self, *result));
  answers.insert(answers.begin(), {self, body});
  if (answers.size() > kKeptAnswers) answers.pop_back();
  return body;
}

// The search engine's result as readers take it: one search at a time, a
// result found shared by the readers that come within kEngineShare of it.
constexpr auto kEngineShare = std::chrono::seconds(5);
std::mutex engineMu;
struct {
  std::shared_ptr<const es::ElasticSearch> conn;  // the engine it came from
  std::chrono::steady_clock::time_point at;
  SharedResult shared;
} engine;

std::shared_ptr<const std::string> EngineAnswer(http::Request& r, const std::string& self) {
  std::lock_guard lock(engineMu);
  if (!engine.shared.result || engine.conn != global::Elastic ||
      std::chrono::steady_clock::now() - engine.at > kEngineShare) {
    engine.shared = {};
    std::optional<Gathered> g = EngineResult(r);
    if (!g) return nullptr;
    engine.shared.result = std::make_shared<const Gathered>(std::move(*g));
    engine.conn = global::Elastic;
    engine.at = std::chrono::steady_clock::now();
  }
  return engine.shared.Answer(self);
}

// Reads the file again when it changed since it was last read.
void Refresh(const std::string& path) {
  struct stat st {};
  std::optional<StoredFile::Key> key;
  if (::stat(path.c_str(), &st) == 0)
    key = StoredFile::Key{path, st.st_dev, st.st_ino, st.st_size,
                          int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  if (key && key == stored.key) return;
  stored = StoredFile{};
  // The key is taken only once the file was read through: a read that runs
  // out of memory ends its request, and the next reader reads the file again
  // (never told that none is stored, or why not, for good).
  std::optional<StoredFile::Key> reading = std::move(key);
  std::string text;
  Error why;
  file::Found found;
  {
    std::lock_guard lock(filesMu);
    found = file::ReadRegular(path, kStoredQueryBytes, text, why);
  }
  if (found == file::Found::Missing) {
    stored.key = std::move(reading);
    return;
  }
  stored.missing = false;
  if (found == file::Found::Read) {
    if (Error err = json::TooManyValues(text, global::PersistSystemQueryFileName, kStoredQueryValues)) {
      why = err;
    } else {
      auto doc = json::ParseShaped<nlohmann::ordered_json>(text);
      // However this is left, the tree goes without taking memory: taking
      // the members from it may be what runs out of it (json::Dismantle).
      json::DismantledOnExit<nlohmann::ordered_json> release{doc};
      std::string().swap(text);
      if (auto g = StoredResult(doc)) {
        logx::Debug.Printf("The stored system query was read: %d members", static_cast<int64_t>(g->members.size()));
        stored.shared.result = std::make_shared<const Gathered>(std::move(*g));
      } else {
        why = Error(std::string(global::PersistSystemQueryFileName) + " holds no system query document");
      }
    }
  }
  if (!stored.shared.result) {
    stored.refused = why;
    logx::Error.Printf("The stored system query cannot be read: %v", why);
  }
  stored.key = std::move(reading);
}

// The answer to a reader under `self` of the stored file: the shared text,
// or the status and message of a refusal.
std::shared_ptr<const std::string> StoredAnswer(const std::string& self, int& status, std::string& message) {
  std::lock_guard lock(storedMu);
  Refresh(global::Ctx().paths.systemQuery);
  if (!stored.shared.result) {
    status = 503;
    message = stored.missing ? "No system query is stored yet."
                             : "The stored system query cannot be read: " + stored.refused.Message();
    return nullptr;
  }
  return stored.shared.Answer(self);
}

// The query document of one answer when it decodes, its values taken from
// `hold` while it is read; else a placeholder when asked.
void DecodeOne(const URLCollectionData& e, json::Hold* hold, bool placeholders, std::string_view who,
               ResultBuilder& out) {
  auto q = std::make_shared<Query>();
  Error err;
  bool spent = false;
  if (hold) {
    const nlohmann::json tree = json::ParseHeld<nlohmann::json>(e.Byte, *hold, spent);
    if (spent) err = Error("the answer is past the budget of the answers being read");
    else if (tree.is_discarded()) err = json::Unmarshal(e.Byte, *q);  // its parse error
    else err = json::FromValue(tree, *q);
  } else {
    err = json::Unmarshal(e.Byte, *q);
  }
  if (err) {
    if (!placeholders) return;
    if (who == "DeviceDiscovery") {
      logx::Info.Print("DeviceDiscovery returned error");
      return;
    }
    logx::Warning.Printf("System could not unmarshal Device, url:%v, error:%v, response:%+v\n\n", e.URL, err,
                         httpx::LoggedEcho(e.Byte));
    // An answer past the budget is named so on its placeholder.
    out.Add(PeerPlaceholder(spent ? URLCollectionData{e.URL, {}, nullptr, err, e.Index} : e), e.URL);
    return;
  }
  logx::Info.Printf("%s received JSON from Device @ %v", who, e.URL);
  out.Add(q, e.URL);
}

// DecodeOne, a throw costing that entry alone (with a log line); no memory
// to be had ends the scan.
void DecodeAlone(const URLCollectionData& e, json::Hold* hold, bool placeholders, std::string_view who,
                 ResultBuilder& out) {
  try {
    DecodeOne(e, hold, placeholders, who, out);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& ex) {
    logx::Error.Printf("%s dropped the answer of %v: %s", who, e.URL, ex.what());
  }
}

void Decode(const std::vector<URLCollectionData>& entries, bool placeholders, std::string_view who,
            ResultBuilder& out) {
  for (const URLCollectionData& e : entries) DecodeAlone(e, nullptr, placeholders, who, out);
}

// The members' budget: the bound less the container's room.
constexpr std::size_t kMembersBytes = kStoredQueryBytes - kContainerRoom;
constexpr std::size_t kMembersValues = kStoredQueryValues - 2 * kMaxNamedLeftOut;

}  // namespace

std::shared_ptr<Container> newContainer(http::Request& r) {
  auto c = std::make_shared<Container>();
  c->Self = httpx::JoinURLAndURI(httpx::ProtocolHostPort(r), {"System", "Query"});
  c->HTTPInformationSchema = ReadOnlyMethods();
  return c;
}

std::string Container::String() const { return goutil::PrettyJSON(json::MarshalIndent(*this)); }

std::string Container::Info() {
  std::string out;
  out += "\nResource:    System/Query Collection\n";
  out += "URI:         /System/Query/\n";
  out += "Description: Device level methods and attributes for operations on the System/Query collection.\n";
  out += "Usage:       Use the allowed HTTP methods listed below with proper attributes on the System/Query resource.\n";
  out += "Purpose:     The System/Query resource scans the subnet for other devices, giving one point of discovery\n";
  out += "             and management without visiting each device: asset summary reports, overall health,\n";
  out += "             utilisation and performance, and which devices can take part in composing new virtual\n";
  out += "             systems.\n";
  out += "Examples:    All devices of the device's own subnet:\n";
  out += "               curl -k -u <admin user>:<admin password> https://<host>/System/Query/\n";
  out += "             Two networks:\n";
  out += "               curl -k -u <admin user>:<admin password> "
         "'https://<host>/System/Query/?Netmask=10.0.0.0/22&Netmask=10.0.4.0/22'\n";
  out += "             Each answers 200 with an ETag and the JSON of the /Query/ answers of the devices found.\n";
  return out;
}

std::shared_ptr<Query> PeerPlaceholder(const URLCollectionData& entry) {
  std::string errText = entry.Err ? entry.Err.Message() : std::string();
  std::string url = entry.URL;
  for (auto at = url.find("/DataAndSchema/"); at != std::string::npos; at = url.find("/DataAndSchema/"))
    url.erase(at, std::string_view("/DataAndSchema").size());
  if (url.ends_with("/DataAndSchema")) url.erase(url.size() - std::string_view("/DataAndSchema").size());
  const std::string self = httpx::JoinURLAndURI(url, {});
  const std::string address = HostOfURL(entry.URL);  // IPv6 addresses without their brackets

  device::DevicePtr dv = device::UnknownDeviceSummary();
  if (std::string name = osx::LookupHostNameFromIPAddress(address); !name.empty()) dv->Name = name;
  if (errText.find("Unauthorized") != std::string::npos) dv->Status = cim::NewStatus(65545, 0);
  if (errText.find("Client.Timeout") != std::string::npos) {
    dv->Status = cim::NewStatus(17, 0);
    if (auto open = errText.find('('); open != std::string::npos) {
      auto close = errText.find(')', open + 1);
      errText = errText.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
    }
  } else if (LowerQuery(errText).find("timed out") != std::string::npos) {
    // The collector's own time limit.
    dv->Status = cim::NewStatus(17, 0);
    errText = "Client.Timeout exceeded while awaiting headers";
  }
  dv->Status->Details = {errText};
  dv->IPAddresses = device::NewIPAddresses({address});
  dv->OperatingSystem = cim::NewOperatingSystem("", "", "Unknown", "Unknown", false);
  dv->ID = httpx::MakeID(address);

  auto q = std::make_shared<Query>();
  q->Self = self;
  q->Devices = device::NewDevices();
  q->Devices->Members.push_back(dv);
  return q;
}

void ResultBuilder::Add(const std::shared_ptr<Query>& q, const std::string& source) {
  if (!FirstOfItsSelf(q, seen_)) return;
  std::string text = schema::Document(q).Data();
  const std::size_t values = json::ShapeOf(text, kMembersValues).values;
  if (g_.bytes + text.size() + 1 > kMembersBytes || g_.values + values > kMembersValues) {
    logx::Warning.Printf("%s left out the document of %v: the system query would pass its bound of %d bytes and %d "
                         "values",
                         who_, httpx::LoggedEcho(source), static_cast<int64_t>(kStoredQueryBytes),
                         static_cast<int64_t>(kStoredQueryValues));
    if (g_.leftOut.size() < kMaxNamedLeftOut) g_.leftOut.push_back(source);
    else ++unnamed_;
    return;
  }
  g_.bytes += text.size() + 1;
  g_.values += values;
  g_.members.push_back({std::move(text), source});
}

Gathered ResultBuilder::Take() && {
  if (unnamed_ > 0) g_.leftOut.push_back(fmt::Sprintf("... and %d more", static_cast<int64_t>(unnamed_)));
  if (!g_.leftOut.empty())
    logx::Warning.Printf("%s left out the documents of %d peers: the system query reached its bound of %d bytes and "
                         "%d values",
                         who_, static_cast<int64_t>(g_.leftOut.size() - (unnamed_ > 0) + unnamed_),
                         static_cast<int64_t>(kStoredQueryBytes), static_cast<int64_t>(kStoredQueryValues));
  return std::move(g_);
}

std::string ResultText(const std::string& self, const Gathered& g) {
  ResultDocument d;
  if (!self.empty()) d.Self = self;
  d.Members.reserve(g.members.size());
  for (const StoredMember& m : g.members) d.Members.push_back({m.text});
  d.PeersLeftOut = g.leftOut;
  return json::Marshal(d);
}

Gathered GatherMembers(http::Request& r, bool placeholders, std::string_view who, std::stop_token stop) {
  ResultBuilder result(who);
  const bool accessServer = global::DeviceType == global::DeviceTIRNN;
  // Another scan holds the lists: wait for it, for as long as this one may run.
  std::unique_lock unit(ScanMutex(), std::defer_lock);
  while (!unit.try_lock_for(std::chrono::milliseconds(100)))
    if (stop.stop_requested()) return std::move(result).Take();
  if (accessServer && NetmaskEnabledOrNot()) ipNetMaskRangeGen(r, stop);
  if (global::Ctx().settings.varnexService && !stop.stop_requested()) {
    // Each answer is decoded as it comes and dropped; the result keeps texts.
    getSystemQuery(r, stop, [&](URLCollectionData& e, json::Hold& hold) {
      DecodeAlone(e, &hold, placeholders || who == "DeviceDiscovery", who, result);
    });
  }
  if (global::Ctx().settings.redfishService && accessServer && !stop.stop_requested())
    Decode(getSystemQueryRedfish(r, stop), false, who, result);
  if (global::Ctx().settings.oblnService && accessServer && !stop.stop_requested())
    Decode(getSystemQueryOBLN(r, stop), false, who, result);
  return std::move(result).Take();
}

namespace {

base::Target DevicesTarget(http::Request&) {
  return {.methods = ReadOnlyMethods(), .collection = "Devices", .instance = "Device", .kind = "collection"};
}

schema::Document DevicesDocument(base::Call& c) { return NewDevices(c.r); }

// Answered before any device is read.
void HeadersOnly(base::Call& c) { httpx::Page200HandlerFuncWithBody(c.w, c.r, std::nullopt); }

base::Target QueriesTarget(http::Request&) { return {.methods = ReadOnlyMethods(), .instance = "System/Query"}; }

// The container a GET fills.
struct QueryState {
  std::shared_ptr<Container> container;
};

schema::Document QueriesDocument(base::Call& c) {
  auto container = newContainer(c.r);
  c.Keep(std::make_shared<QueryState>(QueryState{container}));
  return container;
}

// Stores `body` as systemquery.json, the file it replaces kept as
// prevsystemquery.json. A body past the file's bound is not stored (its
// readers could not read it back).
void RotateFiles(const std::string& body) {
  if (Error err = body.size() > kStoredQueryBytes
                      ? Error(fmt::Sprintf("it is larger than %d bytes", static_cast<int64_t>(kStoredQueryBytes)))
                      : json::TooManyValues(body, "it", kStoredQueryValues)) {
    logx::Error.Printf("Error writing system query data: %s not written, %v", global::PersistSystemQueryFileName, err);
    return;
  }
  std::lock_guard lock(filesMu);
  std::string previous;
  if (Error err = file::ReadRegular(global::Ctx().paths.systemQuery, kStoredQueryBytes, previous)) {
    logx::Error.Printf("Error reading existing current system query data %v", err);
    previous.clear();
  }
  if (file::WriteAtomic(global::Ctx().paths.previousSystemQuery, previous, 0644))
    logx::Error.Printf("Error writing existing current system query data to previous data file %v",
                       global::Ctx().paths.previousSystemQuery);
  if (Error err = file::WriteAtomic(global::Ctx().paths.systemQuery, body, 0644))
    logx::Error.Printf("Error writing system query data:%+v", err);
}

void GetQueries(base::Call& c) {
  try {
    const std::shared_ptr<Container> container = c.Kept<QueryState>().container;
    std::optional<bool> dynamic;
    if (auto it = c.r.Query().find("Dynamic"); it != c.r.Query().end() && it->second.size() == 1) {
      dynamic = ParseBool(it->second[0]);
      if (!dynamic) {
        logx::Debug.Printf("Invalid value for Dynamic: %v", it->second[0]);
        return c.BadRequest("Invalid value, Dynamic must be true or false");
      }
    }
    // A live scan is an administrator's request; the stored result is
    // everyone's, and the scan's parameters mean nothing without a scan.
    const bool admin = base::IsAdmin(c.r, c.user);
    if (dynamic.value_or(false) && !admin) {
      logx::Warning.Printf("System query scan refused for user %s", c.user);
      return httpx::Page403HandlerFuncWithMessage(c.w, c.r, "A live scan (Dynamic=true) needs an administrator");
    }
    if (admin)
      if (auto msg = CheckParameters(c.r)) return c.BadRequest(*msg);

    // A reader changes nothing: the stored result (the search engine's,
    // else the one the last GET left in the file) or none, never a scan or
    // a write.
    const std::string self = container->Self.value_or("");
    if (!base::IsAdmin(c.r, c.user)) {
      if (global::Elastic)
        if (std::shared_ptr<const std::string> body = EngineAnswer(c.r, self)) return base::ServeShared(c, body);
      int status = 0;
      std::string message;
      const std::shared_ptr<const std::string> body = StoredAnswer(self, status, message);
      if (!body) return c.Refuse(status, message, logx::Info);
      return base::ServeShared(c, body);
    }

    bool scanned = false;
    std::optional<Gathered> result;
    if (!dynamic.value_or(false) && global::Elastic) result = EngineResult(c.r);
    if (!result) {
      logx::Debug.Print("Fetching dynamically");
      const auto start = std::chrono::steady_clock::now();
      const auto limit = global::SystemQueryDeadline();
      ScanBudget budget(c.r, limit);
      const httpx::WaitsGivenUp waits(budget.Token());  // this scan's reads alone
      result = GatherMembers(c.r, true, "queriesHandlerFunc", budget.Token());
      logx::Debug.Printf("Time taken for one dynamic query : %s", DurationText(std::chrono::steady_clock::now() - start));
      // A scan cut short is nobody's result: nothing is stored.
      if (budget.ClientLeft()) {
        logx::Info.Print("System query stopped: the client left");
        return httpx::Page503HandlerFuncWithMessage(c.w, c.r, "The client left; the system query was stopped.");
      }
      if (budget.Stopped() && waits.Count() != 0) {
        // Reads were still waiting for others' answers to leave the budget.
        logx::Warning.Printf("System query stopped at its limit of %d seconds while reads waited for room in the "
                             "budget of the discovery reads",
                             static_cast<int64_t>(limit.count()));
        c.w.Header().Set("Retry-After", "5");
        return httpx::Page503HandlerFuncWithMessage(
            c.w, c.r, "The system query's reads waited for room until its limit; nothing was stored. Try again later.");
      }
      if (budget.Stopped()) {
        logx::Error.Printf("System query stopped at its limit of %d seconds", static_cast<int64_t>(limit.count()));
        return httpx::Page504HandlerFuncWithMessage(
            c.w, c.r,
            fmt::Sprintf("The system query did not finish within its limit of %d seconds; nothing was stored.",
                         static_cast<int64_t>(limit.count())));
      }
      scanned = true;
    }
    const std::string body = ResultText(self, *result);
    result.reset();
    RotateFiles(body);
    if (scanned && global::Elastic) {
      es::Storage store(global::Elastic, "metric-collection", true, {}, std::chrono::seconds(2));
      if (Error err = store.InsertIntoDataStream(body, global::DataStreamDocTypeMap.at(0)))
        logx::Error.Printf("Error inserting system query data into ES:%+v", err);
    }
    base::ServeTagged(c, body);
  } catch (const std::system_error& e) {
    // No thread for the scan (the process table is full): the service goes on.
    logx::Error.Printf("System query could not start its work: %s", e.what());
    if (!c.w.WroteHeader()) {
      c.w.Header().Set("Retry-After", "1");
      httpx::Page503HandlerFuncWithMessage(c.w, c.r, "The system query could not start its work; try again later.");
    }
  } catch (const std::bad_alloc& e) {
    // No memory to be had: this scan ends, the service goes on.
    logx::Error.Printf("System query stopped: no memory to be had (%s)", e.what());
    if (!c.w.WroteHeader()) {
      c.w.Header().Set("Retry-After", "1");
      httpx::Page503HandlerFuncWithMessage(c.w, c.r, "The system query ran out of memory; nothing was stored.");
    }
  } catch (const std::exception& e) {
    logx::Error.Printf("Panic : %s\n%s", e.what(), global::PanicConcealInfo(http::CurrentStack()));
    if (!c.w.WroteHeader()) httpx::Page500HandlerFuncWithMessage(c.w, c.r, "Internal error while gathering the system query.");
  }
}

}  // namespace

const base::Resource& DevicesResource() {
  static const base::Resource res{.name = "Devices",
                                  .target = DevicesTarget,
                                  .document = DevicesDocument,
                                  .methods = {{"HEAD", base::Access::Read, HeadersOnly}}};
  return res;
}

const base::Resource& QueriesResource() {
  static const base::Resource res{.name = "System/Query",
                                  .target = QueriesTarget,
                                  .document = QueriesDocument,
                                  .methods = {{"HEAD", base::Access::Read, HeadersOnly},
                                              {"GET", base::Access::Read, GetQueries}}};
  return res;
}

JSON_RECORD_DEFINE(Container)
JSON_RECORD_DEFINE(ResultDocument)

}  // namespace veltrane::system
