#include "libs/es/es.h"

#include "libs/logx/log.h"
#include "platform/fmt/fmt.h"
#include "platform/httpclient/httpclient.h"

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

}  // namespace veltrane::es
