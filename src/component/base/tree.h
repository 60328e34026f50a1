// The frame of a device tree ("/Compute/Devices/", "/Memory/Devices/", ...).
// A tree is declared as data and registered once at start-up; the frame
// serves the collection and its devices: the gate, the common headers,
// HEAD (but for the sub-routes that answer their own), every OPTIONS form,
// the entity tag (304 for reads, If-Match for PUT: 428 / 412), 405 with
// "Allow", the device ID check, and the hand-off to a sub-route by its name
// in any letter case.
//
//   base::Tree t{.root = "/Memory/Devices/", .top = "Memory", .name = "Memory",
//                .methods = [](bool) { return Methods(); },
//                .known = [](base::Call& c) { return c.uc.reqID == MemoryID(); },
//                .document = Build,            // the collection with its device(s)
//                .text = Text,                 // the document in the form asked for
//                .tagOverData = true,
//                .routes = {{"Files", false, true, FilesRoute},
//                           {"Modules", true, true, ModulesRoute}},
//                .defaultMessage = "Memory default route, no valid ID or component found in URI."};
//   base::RegisterTree(std::move(t), svc);    // the service context main built
//
// A sub-collection of a tree is one row (part.h): the builder that links it
// in the device document and its entry of the route table.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "component/base/call.h"
#include "component/base/service.h"
#include "libs/schema/methods.h"
#include "platform/http/http.h"

namespace veltrane::cim {
struct OperatingSystem;
}

namespace veltrane::component::base {

struct Tree;

// The forms a tree's document is asked in.
enum class Form {
  Tagged,   // the form the entity tag is taken over (what a PUT is compared with)
  Data,     // the body of a GET
  Options,  // the OPTIONS documentation the request's header asks for
};

struct SubRoute {
  std::string_view name{};      // as linked ("Files"); matched in any letter case
  bool needsDocument = false;   // the device document is built before the handler runs
  bool canonical = false;       // the handler gets the request with `name` spelled as here
  std::function<void(Call&)> serve{};  // unset: the tree's default 404
  // The sub-resource's own handler, registered under the tree's `device`
  // (see part.h).
  http::Handler own{};
  // `serve` answers HEAD itself (a file's type, its own 404): a HEAD naming
  // it is handed to it before the tree builds anything or looks at the
  // device, where the tree answers every other HEAD with the headers alone.
  bool ownHead = false;
};

struct Tree {
  // The service context (RegisterTree sets it).
  const Service* service = nullptr;
  // Serves the requests under `root` that name an enclosure address (the
  // request's facts: proxied) in place of the root's own tree.
  bool proxied = false;
  std::string_view root{};  // "/Compute/Devices/"
  std::string_view top{};   // "Compute": the root's parent answers 403
  std::string_view name{};  // "Compute" in log lines
  // The method information of the collection (false) or a device (true).
  std::function<std::shared_ptr<schema::HTTPInformationSchema>(bool instance)> methods{};
  // Whether the request's device ID names a device of the tree.
  std::function<bool(Call&)> known{};
  // The tree's document of the request (the collection with its devices).
  std::function<std::shared_ptr<void>(Call&)> document{};
  // The document in a form.
  std::function<std::string(Call&, Form)> text{};
  // The tag is taken over the data form (no separate Tagged form).
  bool tagOverData = false;
  // Whether a HEAD is answered at once with the headers alone (unset:
  // always); it may add headers of its own. A HEAD it declines goes the way
  // of the other methods (a proxied device answers its own). A HEAD naming a
  // sub-route that answers its own is never asked about here.
  std::function<bool(Call&)> headAtOnce{};
  // The document is built before anything else is decided (the device
  // check included), for every request past HEAD and the pre-flight.
  bool documentFirst = false;
  // The sub-route a request is sent to whatever its path names ("": the one
  // it names); a request so sent skips the device check.
  std::function<std::string_view(Call&)> reroute{};
  // The answer to a request for a device the tree does not know (unset:
  // 400 "Invalid device ID.").
  std::function<void(Call&)> unknown{};
  // Runs once the document is built, before the collection or a device is
  // answered in any method; true when it answered the request itself.
  std::function<bool(Call&)> precheck{};
  // Runs once the document is built, before a GET of the collection or a
  // device is answered; true when it answered the request itself.
  std::function<bool(Call&)> beforeGet{};
  // PUT on a device, after If-Match; unset, PUT answers 405.
  std::function<void(Call&)> put{};
  // Whether PUT reaches `put` for this request (default: a device).
  std::function<bool(Call&)> putAllowed{};
  // The methods a refused PUT lists (default: the allowed ones).
  std::function<std::vector<std::string>(Call&)> putRefused{};
  // The methods a 405 of another method lists (default: the allowed ones).
  std::function<std::vector<std::string>(Call&)> refused{};
  // The sub-routes behind a device's ID.
  std::vector<SubRoute> routes{};
  // The ID of the device under which the sub-routes with a handler of their
  // own are registered (empty: under the root itself).
  std::string device{};
  // The 404 of a sub-route not in the table.
  std::string_view defaultMessage{};
  bool defaultLoggedAsError = true;  // else at debug level
  // An exception escaping the tree's functions is answered 500 with its text
  // (else the server's bare 500).
  bool answerFailures = false;
};

// The "OperatingSystem" sub-route of a device whose system record takes no
// change: GET its data, OPTIONS its documentation, 405 to PUT and POST, the
// headers alone to the other methods.
struct OperatingSystemRoute {
  std::string_view collection{};        // "/Compute/": the usage text's words
  std::vector<std::string> allowed{};   // the methods its tag is checked with
  std::vector<std::string> refused{};   // what a PUT's or POST's 405 lists
  bool ownHeaders = false;              // sets the headers of `allowed` over the tree's
  bool bareOptions = false;             // OPTIONS without "Documentation": the headers alone
};
void ServeOperatingSystem(Call& c, const std::shared_ptr<cim::OperatingSystem>& os,
                          const OperatingSystemRoute& how);

// The device's "Location" sub-route (the device's self link `deviceSelf`);
// a device without one answers 404 "No Location found.".
void ServeDeviceLocation(Call& c, bool has, std::string_view deviceSelf);

// The method information of a collection or device that is only read:
// GET, HEAD and OPTIONS answer, DELETE, POST and PUT 405.
std::shared_ptr<schema::HTTPInformationSchema> ReadOnlyMethods();

// Serves one request on `tree` behind the gate, on the request's call (made
// with the tree's service and rooted at the tree's root).
void ServeTree(const Tree& tree, Call& c);
// Registers the tree's root (behind the gate; administrators change), its
// parent "/<top>/" (403) and the own routes of its sub-routes under
// `device`; the tree's calls see `svc`, which must outlive the tree.
// A `proxied` tree registers no route of its own: it joins the root's
// tree, registered before or after it, for the requests that name an
// enclosure address. Trees are registered before requests are served.
void RegisterTree(Tree tree, const Service& svc);

}  // namespace veltrane::component::base
