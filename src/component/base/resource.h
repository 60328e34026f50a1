// The one method dispatcher of every resource. A resource is its records,
// a function that builds the current document of the request's target, and
// one function per method it carries out; the dispatcher does the rest:
// the gate (credentials, request limit, client filter), the role each
// method needs, the common headers, HEAD, every OPTIONS form, the entity
// tag (304 for reads, If-Match for PUT and DELETE: 428 / 412), 405 with
// "Allow", and 500 for a failure that escapes a method function.
//
// A complete resource (a greeting anyone signed in may read and an
// administrator may change):
//
//   struct Greeting : schema::OptionsDocumentation {
//     schema::SchemaPtr Schema;
//     std::shared_ptr<schema::HTTPInformationSchema> HTTPInformationSchema;
//     SCHEMA_DOC(Text, std::optional<std::string>);
//     std::string Info() override { return "Resource:    Greeting\n"; }
//     static constexpr auto JSONFields() {
//       return json::Describe(json::Own("A greeting.", "Greeting"), JSON_EMBED(Greeting, Schema),
//                             JSON_NEVER(Greeting, HTTPInformationSchema),
//                             JSON_DOC(Greeting, Text, "The text.", "Text", json::Optional | json::Writable));
//     }
//   };
//   std::string stored = "hello";
//
//   std::shared_ptr<schema::HTTPInformationSchema> GreetingMethods() {
//     static const auto m = schema::NewHTTPInformationSchema(
//         {403, 405, 429}, {}, {200, 304, 401, 403, 429}, {}, {200, 401, 403, 429}, {},  // DELETE GET HEAD
//         {200, 403, 429}, {}, {403, 405, 429}, {}, {200, 400, 401, 403, 412, 428, 429}, {});  // OPTIONS POST PUT
//     return m;
//   }
//   base::Target GreetingTarget(http::Request&) { return {.methods = GreetingMethods(), .instance = "Greeting"}; }
//   schema::Document GreetingDocument(base::Call&) {
//     auto g = std::make_shared<Greeting>();   // data only: OPTIONS adds the documentation
//     g->Text = stored;
//     return g;
//   }
//   void PutGreeting(base::Call& c) {            // If-Match already checked
//     Greeting in;
//     if (!c.Decode(in, "Greeting")) return;     // 400 answered
//     if (!in.Text) return c.BadRequest("Text is required.");
//     stored = *in.Text;
//     httpx::Page200HandlerFuncWithBody(c.w, c.r, std::nullopt);
//   }
//   void RegisterRoutes() {
//     base::Register("/Compute/Greeting/", {.target = GreetingTarget, .document = GreetingDocument,
//                                           .methods = {{"PUT", base::Access::Admin, PutGreeting}}});
//   }
//
// GET is answered from the document's data form unless the resource lists a
// GET of its own; HEAD answers what GET would (status, ETag, type, length)
// without the body unless it lists a HEAD; OPTIONS is always the
// dispatcher's. PUT and DELETE
// reach their function only with an If-Match equal to the tag of the
// current document's data form; a method marked `bodyFirst` has its body
// read before that check (and before the allowed methods are looked at). A
// method neither listed nor answered here gets 405 with the target's
// allowed methods.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "component/base/call.h"
#include "libs/schema/document.h"
#include "libs/schema/methods.h"
#include "platform/error/error.h"
#include "platform/http/http.h"
#include "platform/json/record.h"

namespace veltrane::component::base {

// The role a method needs: Read, any signed-in user; Admin, administrators.
enum class Access { Read, Admin };

// How requests reach the resource.
enum class Gate {
  SignedIn,  // credentials of the authentication type in force, limit, filter
  Doorbell,  // no credentials: the request limit and the client filter only
  Open,      // nothing at all (the GUI pages): every method goes to the "*" function
};

// What the request's target is.
struct Target {
  // Its method information: the allowed methods and the method usage text.
  std::shared_ptr<schema::HTTPInformationSchema> methods{};
  // The method documentation the usage text shows, when it is not the
  // allowed methods' own (a read-only view of a resource that documents
  // the changes of its writable variant).
  std::shared_ptr<schema::HTTPInformationSchema> documented{};
  // The words of the usage text: MethodsAndResponseCodes(collection, instance, kind).
  std::string_view collection{};
  std::string_view instance{};
  std::string_view kind = "single";
  // The member the request names ("" for the collection itself or a single
  // resource); handed to the functions as Call::id.
  std::string id{};
  // The request names the target without its final "/": answered 301 to
  // the same path with the "/" (the query kept), nothing else done.
  bool addSlash = false;
  // OPTIONS "Info" answers the record's usage text alone, without the
  // method documentation.
  bool bareUsage = false;
  // PUT and DELETE reach their function without the If-Match check.
  bool unconditional = false;
  // The methods a 405 lists, when they are not the allowed ones.
  std::vector<std::string> refused{};
  // The resource's own PUT and DELETE functions are reached although the
  // allowed methods leave them out (the entity-tag check warns about it).
  bool serveUnlisted = false;
  // OPTIONS without a "Documentation" header answers the compact
  // documentation instead of the headers alone.
  bool optionsAlwaysDocumented = false;
};

using MethodFunc = std::function<void(Call&)>;

struct Method {
  std::string_view name{};  // "GET", "PUT", ...; "*" = every method (Open gate only)
  Access access = Access::Admin;
  MethodFunc fn{};
  // Set: the body is read before anything else about the change is decided
  // (the target's allowed methods, If-Match), and a request without a
  // readable body answers 400 there, logged with this line. The function
  // then takes the body from Call::Body. Unset: the function reads the body
  // itself, after those checks.
  std::string_view bodyFirst{};
};

struct Resource {
  Gate gate = Gate::SignedIn;
  std::string_view name{};  // for log lines ("HTTP Request (<name>):")
  std::function<Target(http::Request&)> target{};
  // The current document of the target. A function that answers the
  // request itself (404 for a missing member) ends it; its document is
  // then not used.
  std::function<schema::Document(Call&)> document{};
  std::vector<Method> methods{};
  // The text the entity tag is taken over, made from the document's data
  // form (a document whose moving readings must not change its tag); unset,
  // the data form itself. The body sent is always the whole data form.
  std::function<std::string(const std::string& data)> tagBasis{};
};

// The entity tag of an answer that a function sends itself (a sub-route, a
// form the dispatcher does not make): Conditional answers the conditional
// request on the tag of `tagged` (304 to a read whose If-None-Match holds
// it, 428 / 412 to a change without the tag in If-Match) and gives true when
// it did; ServeTagged sends `body` 200 with its tag (taken over `tagged`
// when given, else over the body) unless the condition answered.
bool Conditional(http::ResponseWriter& w, const http::Request& r, const std::vector<std::string>& allowed,
                 std::string_view tagged);
void ServeTagged(http::ResponseWriter& w, const http::Request& r, const std::vector<std::string>& allowed,
                 std::string_view body, std::optional<std::string_view> tagged = std::nullopt);
inline bool Conditional(Call& c, std::string_view tagged) { return Conditional(c.w, c.r, c.allowed, tagged); }
inline void ServeTagged(Call& c, std::string_view body, std::optional<std::string_view> tagged = std::nullopt) {
  ServeTagged(c.w, c.r, c.allowed, body, tagged);
}
// ServeTagged of a body that many answers share: sent without a copy.
void ServeShared(Call& c, std::shared_ptr<const std::string> body);

// The handler of a resource: its gate and Serve.
http::Handler Handler(Resource res);
// Registers the resource's handler for `route` (and its lower-case form).
void Register(std::string_view route, Resource res);
// Serves one request that has passed a gate already, on the request's call
// (a sub-resource its parent hands on).
void Serve(const Resource& res, Call& c);

// Who is an administrator. Start-up sets it (the accounts' check) before
// routes are registered; unset, nobody is.
void SetAdminCheck(std::function<bool(const std::string& user)> isAdmin);
// Whether `user` is an administrator by that check.
bool IsAdmin(const std::string& user);
// Whether the user of a request is an administrator: the role the gate
// decided for it (a directory group's role included), else the check.
bool IsAdmin(const http::Request& r, const std::string& user);

}  // namespace veltrane::component::base
