#include "libs/es/es.h"

#include <ctime>

#include <nlohmann/json.hpp>

#include "libs/logx/log.h"
#include "platform/fmt/fmt.h"
#include "platform/httpclient/httpclient.h"
#include "platform/json/write.h"

namespace veltrane::es {

namespace {

bool IsNodeAddress(std::string_view a) {
  std::size_t sep = a.find("://");
  if (sep == std::string_view::npos || sep + 3 >= a.size()) return false;
  std::string_view scheme = a.substr(0, sep);
  return scheme == "http" || scheme == "https";
}

// The response as text: "[404 Not Found] " and the body.
std::string ResponseText(const httpclient::Response& r, std::string_view body) {
  return fmt::Sprintf("[%s] %s", r.status, body);
}

}  // namespace

Error New(std::vector<std::string> addresses, std::string username, std::string password,
          std::shared_ptr<const ElasticSearch>& out) {
  out.reset();
  Error err;
  if (addresses.empty()) err = Error("no search-engine node address");
  for (const auto& a : addresses)
    if (!err && !IsNodeAddress(a)) err = fmt::Errorf("bad search-engine node address %q", a);
  if (err) {
    logx::Error.Printf("Error creating ES client: %s", err);
    return err;
  }
  auto conn = std::make_shared<ElasticSearch>();
  conn->addresses = std::move(addresses);
  conn->username = std::move(username);
  conn->password = std::move(password);
  out = std::move(conn);
  return {};
}

Storage::Storage(std::shared_ptr<const ElasticSearch> conn, std::string indexName, bool isDataStream,
                 std::stop_token cancel, std::chrono::milliseconds limit)
    : es(std::move(conn)),
      index(std::move(indexName)),
      alias(index + "-alias"),
      dataStream(isDataStream),
      ctx(std::move(cancel)),
      timeout(limit) {}

Error Storage::GenericSearch(std::optional<std::string_view> query, std::string& data) const {
  data.clear();
  if (!query) {
    logx::Warning.Print("Query String is nil");
    return {};
  }
  if (!es || es->addresses.empty()) return Error("GenericSearch: no search-engine connection");

  httpclient::Request req;
  req.method = "POST";
  req.header.Set("Content-Type", "application/json");
  if (!es->username.empty() || !es->password.empty())
    req.header.Set("Authorization", httpclient::BasicAuth(es->username, es->password));
  req.body = std::string(*query);
  httpclient::Options opts;
  opts.timeout = timeout;
  opts.cancel = ctx;

  // The nodes in turn until one answers.
  httpclient::Result res;
  for (const auto& node : es->addresses) {
    std::string base = node;
    while (!base.empty() && base.back() == '/') base.pop_back();
    req.url = base + "/" + alias + "/_search";
    res = httpclient::Do(req, opts);
    if (res.response || ctx.stop_requested()) break;
  }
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
  data = std::move(res.body);
  return {};
}

std::string PathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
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
    std::snprintf(f, sizeof f, ".%09lld", frac);
    std::string fs(f);
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  out += 'Z';
  return out;
}

httpclient::Result Storage::Send(std::string_view method, std::string_view path, std::string body,
                                 bool limited) const {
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
  if (limited) {
    opts.timeout = timeout;
    opts.cancel = ctx;
  } else {
    // No limit of its own, but a dead node never holds the caller for ever.
    opts.timeout = std::chrono::seconds(5);
  }
  for (const auto& node : es->addresses) {
    std::string_view base = node;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    req.url = std::string(base);
    req.url += path;
    res = httpclient::Do(req, opts);
    if (res.response || (limited && ctx.stop_requested())) break;
  }
  return res;
}

Error Storage::createIndex() const {
  if (dataStream) return {};
  std::string path = "/" + PathSegment(index);
  httpclient::Result res = Send("HEAD", path, {}, false);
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
  std::size_t i = doc.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos || doc[i] != '{') return Error("document is not a JSON object");
  if (!nlohmann::json::accept(doc)) return Error("document is not valid JSON");
  return {};
}

}  // namespace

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

Error Storage::InsertIntoDataStream(std::string_view doc, std::string_view docType) const {
  if (!dataStream) return {};
  nlohmann::json obj = nlohmann::json::parse(doc, nullptr, false);
  if (obj.is_discarded() || !obj.is_object()) {
    Error err(obj.is_discarded() ? "document is not valid JSON" : "document is not a JSON object");
    logx::Error.Printf("InsertIntoDataStream: Error unmarshalling the document: %v", err);
    return err;
  }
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

Error Storage::RetrieveByID(std::string_view id, std::string& data) const {
  data.clear();
  if (dataStream) return {};
  httpclient::Result res = Send("GET", "/" + PathSegment(alias) + "/_doc/" + PathSegment(id), {}, true);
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
  data = std::move(res.body);
  return {};
}

}  // namespace veltrane::es
