// The chassis tree's router and the answers of the collection and the
// device: GET (with the "pop" command), PUT (a device action or the
// enclosure's identify indicator) and the documentation.
#include <algorithm>

#include "chassis/internal.h"
#include "component/base/location.h"
#include "component/base/resource.h"
#include "component/base/tree.h"
#include "global/uri.h"
#include "libs/cim/location.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/requestlog.h"
#include "libs/netx/httpx/transfer.h"
#include "libs/netx/httpx/uri.h"
#include "libs/netx/httpx/writer.h"
#include "libs/schema/document.h"
#include "libs/scsi/ses/pages.h"
#include "network/adapter/adapter.h"
#include "network/port/port.h"
#include "platform/fmt/fmt.h"

namespace veltrane::chassis {

namespace httpx = netx::httpx;
namespace ses = scsi::ses;

// Sub-resources answered here (subresources.cpp).
void operatingSystemRoute(http::ResponseWriter& w, http::Request& r, Context& ctx);
void supportRoute(http::ResponseWriter& w, http::Request& r, Context& ctx, const std::string& user);
void physicalRoute(http::ResponseWriter& w, http::Request& r, const std::shared_ptr<fabric::Enclosure>& member);
void bistRoute(http::ResponseWriter& w, http::Request& r, const fabric::Enclosure* member,
               const std::string& user);
void logsRoute(http::ResponseWriter& w, http::Request& r);
void identify(http::ResponseWriter& w, http::Request& r, Context& ctx, const device::Device& req);
// The element collections' hand-off (elements.cpp): false when the route
// names none of them.
bool elementRoute(const std::string& route, http::ResponseWriter& w, http::Request& r, Context& ctx,
                  const fabric::Enclosure* member, const std::string& user);

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// name:[v1 v2] pairs, the query map of a log line.
std::string QueryText(const std::map<std::string, std::vector<std::string>>& q) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, values] : q) {
    out += (first ? "" : " ") + k + ":[";
    first = false;
    for (std::size_t i = 0; i < values.size(); ++i) out += (i ? " " : "") + values[i];
    out += "]";
  }
  return out + "]";
}

// The "pop" key of the query (any letter case), or null.
const std::vector<std::string>* PopValues(const http::Request& r) {
  for (const auto& [key, values] : r.Query())
    if (Lower(key) == "pop") return &values;
  return nullptr;
}

// Runs the pop tool the query asks for; failures are only logged.
void RunPop(const http::Request& r) {
  const std::vector<std::string>* values = PopValues(r);
  if (!values) {
    logx::Error.Printf("Invalid query string parameter, query map:%+v", QueryText(r.Query()));
    return;
  }
  const std::string v = values->size() == 1 ? Lower(values->front()) : std::string();
  if (v != "0" && v != "1") {
    logx::Error.Printf("Invalid value for key pop:%+v", values->empty() ? std::string() : values->front());
    return;
  }
  auto [out, err] = pkg().exs.LoggedExec({"pop", v});
  if (err.ReturnCode != 0) logx::Error.Printf("Error on pop command, error:%v", err.Stderr);
}


}  // namespace

void Refuse403(http::ResponseWriter& w, const http::Request& r, const std::string& user) {
  httpx::Refuse(w, r, 403, fmt::Sprintf("User %s rejected, method:%+v, url:%+v", user, r.method, r.path));
}

namespace {

Context& Ctx(component::base::TreeCall& c) { return c.Document<Context>(); }

// The element collections: answered as absent when this device lacks them.
component::base::SubRoute Element(std::string_view name) {
  return {name, true, false, [lower = Lower(name)](component::base::TreeCall& c) {
            if (!elementRoute(lower, c.w, c.r, Ctx(c), requestedFabricEnclosure(c.r, Ctx(c)).get(), c.user))
              c.NotFound();
          }};
}

std::vector<component::base::SubRoute> Routes() {
  using component::base::TreeCall;
  std::vector<component::base::SubRoute> routes{
      {"BIST", true, false,
       [](TreeCall& c) { bistRoute(c.w, c.r, requestedFabricEnclosure(c.r, Ctx(c)).get(), c.user); }},
      {"Logs", true, false, [](TreeCall& c) { logsRoute(c.w, c.r); }},
      {"OperatingSystem", true, false, [](TreeCall& c) { operatingSystemRoute(c.w, c.r, Ctx(c)); }},
      {"Physical", true, false, [](TreeCall& c) { physicalRoute(c.w, c.r, requestedFabricEnclosure(c.r, Ctx(c))); }},
      {"Support", true, false, [](TreeCall& c) { supportRoute(c.w, c.r, Ctx(c), c.user); }},
      {"Adapters", true, true, [](TreeCall& c) { network::adapter::ServeRoute(c.w, c.r); }},
      {"Ports", true, true, [](TreeCall& c) { network::port::ServeRoute(c.w, c.r); }},
      {cim::LocationURI, true, false,
       [](TreeCall& c) {
         if (Ctx(c).Devices->Members.empty()) return c.NotFound();
         const auto& dv = Ctx(c).Devices->Members.front();
         component::base::ServeLocation(c.w, c.r, c.user, c.uc.reqID,
                                        httpx::JoinURLAndURI(dv->Self.value_or(""), {cim::LocationURI}));
       }},
  };
  for (std::string_view name :
       {"Fans", "PowerSupplies", "Slots", "Sensors", "SystemClock", "Connectors", "Controllers", "Expanders"})
    routes.push_back(Element(name));
  return routes;
}

}  // namespace

component::base::Tree DevicesTree() {
  using component::base::Form;
  using component::base::TreeCall;
  return {
      .root = kDevicesURI,
      .top = "Chassis",
      .name = "Chassis",
      .methods = [](bool instance) {
        return instance ? instanceHTTPInformationSchema() : collectionHTTPInformationSchema();
      },
      .known = [](TreeCall& c) { return requestedFabricEnclosure(c.r, Ctx(c)) != nullptr; },
      .document = [](TreeCall& c) { return std::make_shared<Context>(NewContext(c.r, false)); },
      // The tag covers the form a PUT is compared with: with the schema parts.
      .text = [](TreeCall& c, Form f) {
        return device::DevicesText(c.r, Ctx(c).Devices, "Chassis/Devices", c.instance, f == Form::Data, c.uc.full);
      },
      // The "pop" command of the query: administrators only.
      .beforeGet = [](TreeCall& c) {
        if (!c.r.rawQuery.empty() && PopValues(c.r) && !component::base::IsAdmin(c.user)) {
          Refuse403(c.w, c.r, c.user);
          return true;
        }
        if (!c.r.rawQuery.empty()) RunPop(c.r);
        return false;
      },
      // A device action, else the enclosure's identify indicator.
      .put = [](TreeCall& c) {
        device::ServeAction(c.w, c.r, *Ctx(c).Devices->Members.front(),
                            [&c](const device::Device& req) { identify(c.w, c.r, Ctx(c), req); });
      },
      .putAllowed = [](TreeCall& c) { return c.instance && !Ctx(c).Devices->Members.empty(); },
      .routes = Routes(),
      .defaultMessage = "Chassis default route, no valid ID or component found in URI.",
      .defaultLoggedAsError = false,
  };
}

}  // namespace veltrane::chassis
