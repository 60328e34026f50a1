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

void identify(component::base::Call& c, Context& ctx, const device::Device& req);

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

std::string Rejected(const component::base::Call& c) {
  return fmt::Sprintf("User %s rejected, method:%+v, url:%+v", c.user, c.r.method, c.r.path);
}

namespace {

Context& Ctx(component::base::Call& c) { return c.Document<Context>(); }

}  // namespace

component::base::Tree DevicesTree() {
  using component::base::Form;
  using component::base::Call;
  return {
      .root = kDevicesURI,
      .top = "Chassis",
      .name = "Chassis",
      .methods = [](bool instance) {
        return instance ? instanceHTTPInformationSchema() : collectionHTTPInformationSchema();
      },
      .known = [](Call& c) { return requestedFabricEnclosure(c.r, Ctx(c)) != nullptr; },
      .document = [](Call& c) { return std::make_shared<Context>(NewContext(c.r, false)); },
      // The tag covers the form a PUT is compared with: with the schema parts.
      .text = [](Call& c, Form f) {
        return device::DevicesText(c.r, Ctx(c).Devices, "Chassis/Devices", c.instance, f == Form::Data, c.uc.full);
      },
      // The "pop" command of the query: administrators only.
      .beforeGet = [](Call& c) {
        if (!c.r.rawQuery.empty() && PopValues(c.r) && !component::base::IsAdmin(c.r, c.user)) {
          c.Refuse(403, Rejected(c));
          return true;
        }
        if (!c.r.rawQuery.empty()) RunPop(c.r);
        return false;
      },
      // A device action, else the enclosure's identify indicator.
      .put = [](Call& c) {
        device::ServeAction(c, *Ctx(c).Devices->Members.front(),
                            [&c](const device::Device& req) { identify(c, Ctx(c), req); });
      },
      .putAllowed = [](Call& c) { return c.instance && !Ctx(c).Devices->Members.empty(); },
      .routes = component::base::SubRoutes(Parts()),
      .device = pkg().deviceID,
      .defaultMessage = "Chassis default route, no valid ID or component found in URI.",
      .defaultLoggedAsError = false,
  };
}

}  // namespace veltrane::chassis
