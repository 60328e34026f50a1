/*
 * Serves the doorbell resource, which answers HEAD with an identifying header and GET with the
 * query document. One static description ties together the gate, the target, the document builder
 * and the two methods, and both the registered route and queryHandlerFunc use it.
 */
#include "query/query.h"

#include <string_view>

#include "component/base/resource.h"
#include "libs/netx/httpx/writer.h"
#include "system/query.h"

namespace veltrane::query {

namespace httpx = netx::httpx;
namespace base = component::base;

namespace {

// The first path part after "/Query/" ("" when none).
std::string_view RequestID(std::string_view path) {
  // The prefix is cut by its length alone, so the letter case of /Query/ does not matter.
  // "/Query/DataAndSchema/" gives "DataAndSchema", and a path shorter than seven characters gives
  // an empty ID.
  constexpr std::string_view kPrefix = "/query/";
  if (path.size() < kPrefix.size()) return {};
  path.remove_prefix(kPrefix.size());
  return path.substr(0, path.find('/'));
}

base::Target QueryTarget(http::Request&) {
  static const auto methods = system::QueryHTTPInformationSchema();
  return {.methods = methods, .instance = "Query"};
}

schema::Document QueryDocument(base::Call& c) {
  auto q = system::NewQuery(c.r);
  c.Keep(q);
  return q;
}

// Peers recognise the service by this answer; no document is built.
void Head(base::Call& c) {
  c.w.Header().Set("Server", "Veltrane API");
  httpx::Page200HandlerFuncWithBody(c.w, c.r, std::nullopt);
}

// The data form, or with the request ID "DataAndSchema" the whole document.
void Get(base::Call& c) {
  // Letter case is ignored here too, and any other ID is not refused but gets the data form.
  const std::string body =
      http::EqualFold(RequestID(c.r.path), "DataAndSchema") ? c.doc.DataAndSchema() : c.doc.Data();
  base::ServeTagged(c, body);
}

const base::Resource& Doorbell() {
  static const base::Resource res{.gate = base::Gate::Doorbell,
                                  .name = "Query",
                                  .target = QueryTarget,
                                  .document = QueryDocument,
                                  .methods = {{"HEAD", base::Access::Read, Head}, {"GET", base::Access::Read, Get}}};
  return res;
}

}  // namespace

void queryHandlerFunc(http::ResponseWriter& w, http::Request& r) {
  static const http::Handler handler = base::Handler(Doorbell());
  handler(w, r);
}

void RegisterRoutes() { base::Register("Query", Doorbell()); }

}  // namespace veltrane::query
