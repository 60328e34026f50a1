/*
 * Binds the system paths to their handlers: RegisterRoutes walks the table that Routes builds on
 * first use and wraps each handler in the gate, while Serving adapts a dispatcher resource to the
 * handler form the gate calls.
 */
#include "system/routes.h"

#include "libs/netx/httpx/route.h"
#include "libs/netx/httpx/writer.h"
#include "system/systemgroup/handler.h"
#include "system/systemquery.h"
#include "job/systemjobs.h"

namespace veltrane::system {

namespace base = component::base;
namespace httpx = netx::httpx;

// The handler holds only a reference, so `res` must outlive the registered route.
auth::AuthHandler Serving(const base::Resource& res) {
  return [&res](http::ResponseWriter& w, auth::AuthRequest& ar) {
    base::Call c(w, ar.Request, ar.Username);
    base::Serve(res, c);
  };
}

const std::vector<Route>& Routes() {
  // One line per system resource, in this order: jobs, groups, the device
  // list, the system query.
  static const std::vector<Route> routes = {
      {job::systemjobs::kRoute, job::systemjobs::AuthHandlerFunc},
      {systemgroup::kRoute, systemgroup::AuthHandlerFunc},
      {"/Devices/", Serving(DevicesResource())},
      {"/System/Query/", Serving(QueriesResource())},
  };
  return routes;
}

void RegisterRoutes() {
  // The bare prefix is registered without the gate.
  httpx::RegisterRoute("/System/", httpx::Page403HandlerFunc, true);
  for (const Route& route : Routes()) {
    httpx::RegisterRoute(route.path, auth::Wrap(route.serve, [](const std::string& u) { return base::IsAdmin(u); }), true);
  }
}

}  // namespace veltrane::system
