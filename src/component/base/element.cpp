/*
 * Supplies the parts of serving an element collection that do not depend on the member type:
 * method schemas, usage texts and the steps of one request. ServeElements calls Open first and
 * stops if that has already answered with a redirect or a 404. Otherwise it fills in the stored
 * schemas, takes the method functions from ResourceOf, and lets TargetOf describe the target from
 * the same ElementRequest. That record points to the kind and does not own it, so the kind must
 * outlive the request.
 */
#include "component/base/element.h"

#include "global/devicetype.h"
#include "global/settings.h"
#include "global/uri.h"
#include "libs/logx/log.h"
#include "component/base/call.h"
#include "libs/netx/httpx/writer.h"
#include "platform/fmt/fmt.h"

namespace veltrane::component::base {

namespace httpx = netx::httpx;

namespace {

constexpr std::string_view kExampleDevice = "https://192.168.0.10/";
constexpr std::string_view kSpacer = "\t\t\t \n";

// Searching resumes behind the inserted text, so a replacement that contains `what` is not
// replaced again. `what` must not be empty, since an empty string is found at every position and
// the loop would not end.
void ReplaceAll(std::string& text, std::string_view what, std::string_view with) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

}  // namespace

std::shared_ptr<schema::HTTPInformationSchema> ElementMethodSchema(ElementMethods column) {
  // Both schemas are built once and the same objects are handed to every caller, so changing one
  // through a collection or member would change it for all the others.
  static const auto readOnly = schema::NewHTTPInformationSchema(
      {403, 405, 429}, {}, {200, 304, 401, 403, 404, 429}, {}, {200, 401, 403, 404, 429}, {},  // DELETE GET HEAD
      {200, 403, 404, 429}, {}, {403, 405, 429}, {}, {403, 405, 429}, {});                      // OPTIONS POST PUT
  static const auto withPut = schema::NewHTTPInformationSchema(
      {403, 405, 429}, {}, {200, 304, 401, 403, 404, 429}, {}, {200, 401, 403, 404, 429}, {},  // DELETE GET HEAD
      {200, 403, 404, 429}, {}, {403, 405, 429}, {},                                            // OPTIONS POST
      {200, 400, 401, 403, 404, 412, 428, 429}, {});                                            // PUT
  return column == ElementMethods::WithPut ? withPut : readOnly;
}

std::string ElementUsage(const ElementKind& kind, const http::Request* r, bool instance) {
  // Without a request the text uses the words for a device that is not proxied, and the facts are
  // not touched.
  const bool proxied = r && FactsOf(*r).proxied;
  const std::string_view name = instance ? kind.instance : kind.collection;
  const std::string_view word = instance ? "Instance" : "Collection";
  const std::string collectionURL =
      std::string(kExampleDevice) + global::GetDeviceType(proxied) + "/Devices/Device_0/" + std::string(kind.collection) + "/";
  // For the collection "Slots" and the default example member, the instance URL ends in
  // "/Devices/Device_0/Slots/ID_0/".
  const std::string url = instance ? collectionURL + std::string(kind.exampleMember) + "/" : collectionURL;

  std::string out = "\nResource:    " + std::string(name) + " " + std::string(word) + "\n";
  out += "URI:         /" + std::string(kind.collection) + "/";
  if (instance) out += "{ID}/ (ID = unique identifier for the " + std::string(kind.instance) + ")";
  out += "\nDescription: The Device-level methods and attributes for operations on the " + std::string(name) + " " +
         std::string(word) + " resource.\n";
  out += "Usage:       Use allowable HTTP Methods below with the URI along with proper attributes to operate on the " +
         std::string(name) + " " + std::string(word) + " resource.\n";
  out += "\n";
  if (instance) {
    out += "Purpose:     The purpose of the " + std::string(name) +
           " Instance is to display the current information of the " + std::string(name) + ".\n";
  } else {
    out += "Purpose:     The purpose of the " + std::string(name) +
           " Collection is to provide 0 or more available entries in the Collection.\n";
  }
  out += kSpacer;
  out += "Examples:    These examples use the cURL command line commands to give samples of how to use the API as a "
         "web client communicating with the Device.\n";
  out += kSpacer;
  out += "             GET Request (Retrieve):\n"
         "               curl -i -u <user>:<password> " +
         url +
         "\n"
         "               Response: 200 OK with ETag and JSON output\n";
  if (instance && !kind.instanceExamples.empty()) {
    // The kind holds only a view of constant text, so the placeholders are replaced in a copy.
    std::string more(kind.instanceExamples);
    ReplaceAll(more, "{URL}", url);
    out += more;
  }
  return out;
}

// Each link of the chain may be missing, and the page itself may be null, so callers must test the
// result. The pointer is borrowed from the enclosure and must not be kept beyond it.
const scsi::ses::Page02* StatusPage(const enclosure::SesEnclosure* enc) {
  if (!enc || !enc->SCSIEnclosureDevice || !enc->SCSIEnclosureDevice->Pages) return nullptr;
  return enc->SCSIEnclosureDevice->Pages->Page02.get();
}

namespace detail {

ElementRequest Open(const ElementKind& kind, const ElementActions& actions, Call& c, bool present,
                    std::size_t members) {
  http::ResponseWriter& w = c.w;
  http::Request& r = c.r;
  ElementRequest q;
  q.kind = &kind;
  Route parts = RouteOf(r, kind.collection);
  // Comes before the 404 test, so a collection named without its slash is redirected even when the
  // device lacks it.
  if (parts.needsRedirect) {
    httpx::Page301AddSlash(w, r);
    q.answered = true;
    return q;
  }
  logx::Debug.Printf("CompID in URL:%+v", parts.reqID);
  // Moved out only after the debug line above has read it.
  q.id = std::move(parts.reqID);
  // An existing collection without members is still served when no ID was given; the same empty
  // collection with an ID in the path answers 404.
  if (!present || (!q.id.empty() && members == 0)) {
    const std::string msg = fmt::Sprintf("%s is nil or %s has no instances.", kind.collection, kind.collection);
    logx::Error.Print(msg);
    httpx::Page404HandlerFuncWithMessage(w, r, msg);
    q.answered = true;
    return q;
  }
  q.proxied = c.facts.proxied;
  // Both must hold: a PUT for this host keeps its If-Match check even if the kind waives it for
  // proxied devices.
  q.unconditional = q.proxied && actions.proxiedPutUnconditional;
  return q;
}

Target TargetOf(const ElementRequest& q, std::size_t members) {
  const ElementKind& kind = *q.kind;
  const bool named = !q.id.empty();
  // An ID alone does not make a member answer; exactly one member must have been selected. With an
  // ID and three members, the allowed methods come from the instance column, while the documented
  // schema and the kind are the collection's.
  const bool member = named && members == 1;
  Target t;
  t.methods = ElementMethodSchema(named ? kind.instanceMethods : ElementMethods::ReadOnly);
  t.documented = member ? q.storedMember : q.storedCollection;
  t.collection = kind.collection;
  t.instance = kind.instance;
  t.kind = member ? "instance" : "collection";
  t.id = q.id;
  t.bareUsage = q.proxied;
  t.unconditional = q.unconditional;
  // Limited to requests with an ID here; ServeElements widens it when the kind has a POST or
  // DELETE function.
  t.serveUnlisted = named && kind.putBeyondAllowed;
  t.optionsAlwaysDocumented = kind.optionsAlwaysDocumented;
  // Left empty otherwise, in which case a 405 lists the allowed methods. The collection's schema
  // may be null when it has no common head.
  if (kind.refuseWithCollectionMethods && q.storedCollection) t.refused = q.storedCollection->AllowedMethods();
  return t;
}

bool NoMemberDocument(const ElementRequest& q, const http::Request& r) {
  // The header value is compared exactly, letter case included.
  return q.proxied && r.header.Get("Documentation") == "Schema";
}

// Lists only the methods the kind has a function for, all at admin level. `member` here means that
// the path carried an ID, not that one member was selected, and without it DELETE is left out. The
// caller still has to set target and document.
Resource ResourceOf(const ElementKind& kind, const ElementActions& actions, bool member) {
  Resource res;
  res.name = kind.collection;
  if (actions.put) res.methods.push_back({"PUT", Access::Admin, actions.put});
  if (actions.post) res.methods.push_back({"POST", Access::Admin, actions.post});
  if (actions.del && member) res.methods.push_back({"DELETE", Access::Admin, actions.del});
  if (kind.tagBasis) res.tagBasis = kind.tagBasis;
  return res;
}

}  // namespace detail

}  // namespace veltrane::component::base
