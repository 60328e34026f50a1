// The "/Storage/Devices/" tree: the collection and its enclosures on the
// device-tree frame, and the sub-routes behind a device.
#include <string>
#include <vector>

#include "component/base/part.h"
#include "component/base/tree.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/uri.h"
#include "libs/netx/httpx/writer.h"
#include "libs/schema/document.h"
#include "platform/fmt/fmt.h"
#include "storage/collections.h"
#include "storage/storage.h"

namespace veltrane::storage {

namespace httpx = netx::httpx;
using component::base::SubRoute;
using component::base::Call;

namespace {

constexpr std::string_view kResourceNotFound = "Resource not found.";

}  // namespace

// Takes the sub-routes from the same Parts() table that orders and fills the full device document,
// so a part added there gains its document entry and its route together.
std::vector<SubRoute> deviceRoutes() { return component::base::SubRoutes(Parts()); }

// The message carries this host's own ID, not the one asked for. It is empty on a compute node,
// where DoInit leaves that ID unset.
void unknownDevice(Call& c) {
  c.Refuse(404, fmt::Sprintf("Invalid or missing device ID, tmqDeviceID:%s", TMQDeviceID()), logx::Debug);
}

// A first device with a method schema decides the list, except for POST, which gets the call's own
// list, as does a context with no device.
std::vector<std::string> refusedMethods(Call& c) {
  const device::Device* first = Ctx(c).First();
  return c.r.method != "POST" && first && first->HTTPInformationSchema ? first->HTTPInformationSchema->AllowedMethods()
                                                                        : c.allowed;
}

namespace {

bool NamedUnknown(const device::Device* dv) { return dv && dv->ID.value_or("") == "Unknown"; }

// What the collection and a device answer before the frame's own answer
// (true: answered here).
bool Precheck(Call& c) {
  Context& ctx = Ctx(c);
  device::Device* first = ctx.First();
  // This comes before the ID test, so a collection whose first member is "Unknown" is refused
  // instead of being listed.
  if (!c.instance && NamedUnknown(first)) {
    unknownDevice(c);
    return true;
  }
  const std::string& m = c.r.method;
  // Comparing the first member is enough: a matched ID makes getSesDevices build that one device.
  // An unmatched ID makes it build them all, so the first member's ID then differs from the
  // request's and a GET ends in 404.
  const bool sameID = first && http::EqualFold(first->ID.value_or(""), c.uc.reqID);
  // The collection itself is served whole (also when empty); one device
  // only when the context holds it.
  if ((m == "GET" && c.instance && !sameID) || (m == "PUT" && !sameID) || (m == "OPTIONS" && c.instance && !first)) {
    c.Refuse(404, kResourceNotFound);
    return true;
  }
  if (m == "DELETE") {
    // A match is only logged, and the false returned below leaves the answer to the frame.
    if (requestedSesEnclosure(c.r, ctx)) {
      logx::Warning.Print("Delete called on SES enclosure; no delete operations permitted.");
    } else if (!reqDeviceIDIsID(c.r, ctx)) {
      c.Refuse(404, "Delete called with invalid ID.");
      return true;
    }
  }
  return false;
}

}  // namespace

// Trimming and sorting change the passed documents in place, so they must belong to this request
// alone. With no member, an instance gives empty text for OPTIONS and "null" otherwise.
std::string toJSON(http::Request& r, const device::DevicesPtr& dvs, bool instance, bool nilSchema) {
  const component::base::Route uc = component::base::RouteOf(r, kDevicesURI);
  if (!uc.full) dvs->SetMembersToNil();
  if (r.method == "OPTIONS") {
    if (instance) {
      device::DevicePtr first = dvs->Members.empty() ? nullptr : dvs->Members.front();
      if (!first) return {};
      return schema::Document(first)
          .Options(r, first->HTTPInformationSchema->MethodsAndResponseCodes(kDevicesURI, kDevicesURI, "instance"))
          .first;
    }
    const auto& info = dvs->HTTPInformationSchema;
    const std::string usage = info ? info->MethodsAndResponseCodes(kDevicesURI, kDevicesURI, "collection") : "";
    return schema::Document(dvs).Options(r, usage).first;
  }
  if (nilSchema) dvs->SetWriteOnlyToNil();
  if (instance) {
    if (dvs->Members.empty()) return "null";
    schema::Document doc(dvs->Members.front());
    return nilSchema ? doc.Data() : doc.DataAndSchema();
  }
  dvs->Sort();
  schema::Document doc(dvs);
  return nilSchema ? doc.Data() : doc.DataAndSchema();
}


namespace {

// Leaves the service unset: ServeDevices adds it, and RegisterRoutes passes it separately.
component::base::Tree DevicesTree() {
  using component::base::Form;
  return {
      .root = kDevicesURI,
      .top = "Storage",
      .name = "Storage",
      .methods = [](bool instance) {
        return instance ? instanceHTTPInformationSchema() : collectionHTTPInformationSchema();
      },
      .known = [](Call& c) { return reqDeviceIDIsID(c.r, Ctx(c)) && !NamedUnknown(Ctx(c).First()); },
      .document = [](Call& c) {
        // Building the context also fills sesEncs. Without it requestedSesEnclosure finds nothing,
        // so the known and precheck callbacks would treat each ID as missing.
        auto ctx = std::make_shared<Context>(NewContext(c.r, false));
        // The I/O module the request's SlotNumber chose.
        if (device::Device* first = ctx->First()) {
          // Must be read here, because each later call of requestedSesEnclosure clears
          // inBandController before matching again. "IOMA" becomes slot 1 and "IOMB" slot 2,
          // replacing what SesDevice worked out.
          if (ctx->inBandController == "IOMA") first->SlotNumber = 1;
          if (ctx->inBandController == "IOMB") first->SlotNumber = 2;
        }
        return ctx;
      },
      // The tag covers the form a PUT is compared with: with the schema parts.
      .text = [](Call& c, Form f) { return toJSON(c.r, Ctx(c).Devices, c.instance, f != Form::Tagged); },
      .documentFirst = true,
      // ?AllLog=true asks the controllers for their log bundle, wherever it
      // is sent.
      .reroute = [](Call& c) -> std::string_view {
        // Key and value are compared without regard to case, so "?alllog=TRUE" also gives
        // "Controllers". The first value of a key counts.
        std::string_view allLog;
        for (const auto& [key, values] : c.r.Query())
          if (http::EqualFold(key, "alllog") && !values.empty()) allLog = values.front();
        return http::EqualFold(allLog, "true") ? "Controllers" : "";
      },
      .unknown = unknownDevice,
      .precheck = Precheck,
      .put = [](Call& c) {
        // For a body that is not valid JSON getReqDevice has already sent the 400, so nothing more
        // may be written on an error.
        auto [reqDev, err] = getReqDevice(c, true, Ctx(c).First());
        if (err) return;
        enclosureActions(c, Ctx(c), *reqDev);
      },
      .refused = refusedMethods,
      .routes = deviceRoutes(),
      .device = TMQDeviceID(),
      .defaultMessage = "Storage default route, no valid ID or component found in URI.",
      .answerFailures = true,
  };
}

}  // namespace

void ServeDevices(http::ResponseWriter& w, http::Request& r, const std::string& user) {
  // Built on the first request and shared by the later ones. DoInit must have run by then, since
  // the tree copies TMQDeviceID() when it is built.
  static const component::base::Tree tree = [] {
    component::base::Tree t = DevicesTree();
    t.service = &Svc();
    return t;
  }();
  component::base::Call c(w, r, user, Svc(), tree.root);
  component::base::ServeTree(tree, c);
}

void RegisterRoutes() {
  component::base::RegisterTree(DevicesTree(), Svc());
}

}  // namespace veltrane::storage
