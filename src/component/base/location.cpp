/*
 * Answers requests on a device's Location by describing it as a Resource and handing it to the
 * shared dispatcher, Serve. The device ID goes from ServeLocation into the Target, and Serve moves
 * it to Call::id, which the document, PUT and DELETE functions use as the key into the cim store.
 * The two change functions run only after the dispatcher has built the current document and
 * checked If-Match.
 */
#include "component/base/location.h"

#include <nlohmann/json.hpp>

#include "component/base/resource.h"
#include "libs/cim/location.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/requestlog.h"
#include "libs/netx/httpx/writer.h"
#include "platform/fmt/fmt.h"

namespace veltrane::component::base {

namespace httpx = netx::httpx;

namespace {

// Counts bytes, not characters: a value of exactly 256 bytes passes, while 129 two-byte UTF-8
// characters (258 bytes) are refused.
constexpr size_t kMaxEntryBytes = 256;

// Without a '?' find gives npos and the whole string is kept; "/a/Location?x=1" gives
// "/a/Location". The result is a view into the argument and must not outlive it.
std::string_view PathOf(std::string_view requestURI) { return requestURI.substr(0, requestURI.find('?')); }

void DeleteLocation(Call& c) {
  if (Error err = cim::DeleteLocation(c.id)) {
    return httpx::Refuse(c.w, c.r, cim::LocationChangeStatus(err),
                         fmt::Sprintf("Error deleting locations data, error:%+v", err));
  }
  httpx::Page204HandlerFunc(c.w, c.r);
}

// The body replaces the stored entry whole; no text member may exceed 256
// bytes (members the record does not know included).
void PutLocation(Call& c) {
  std::string body;
  if (!c.Body(body, "Body was nil, or error getting body, on PUT")) return;
  // An empty body can still count as read, so it needs its own 400 here.
  if (body.empty()) {
    logx::Error.Print("Body was nil, or error getting body, on PUT");
    return httpx::Page400HandlerFuncWithMessage(c.w, c.r);
  }
  nlohmann::json raw;
  // The length check needs a parsed object; a body that does not parse is left to Unmarshal below.
  if (!json::Parse(body, raw) && raw.is_object()) {
    for (const auto& [key, value] : raw.items()) {
      if (!value.is_string()) continue;
      const size_t n = value.get_ref<const std::string&>().size();
      if (n > kMaxEntryBytes) {
        return c.BadRequest(fmt::Sprintf("Location.%+v : Entry greater than 256 characters; Length: %d", key, n));
      }
    }
  }
  cim::Location entry;
  if (Error err = json::Unmarshal(body, entry)) {
    // The log tells where the body breaks, never what it holds.
    logx::Error.Printf("Error calling Unmarshal (invalid JSON) on body for Location:%v", err);
    return httpx::Page400HandlerFuncWithMessage(c.w, c.r, httpx::BodyEcho(body));
  }
  // The answer is built from the entry StoreLocation returns, not from the request body.
  auto [stored, err] = cim::StoreLocation(c.id, entry);
  if (err) {
    return httpx::Refuse(c.w, c.r, cim::LocationChangeStatus(err),
                         fmt::Sprintf("Error saving locations data, error:%+v", err));
  }
  httpx::Page200HandlerFuncWithBody(c.w, c.r, schema::Document(stored).Data());
}

}  // namespace

void ServeLocation(Call& c, const std::string& deviceID, const std::string& self) {
  // Built on the first call and shared by later requests.
  static const auto methods = cim::NewLocation(std::nullopt)->HTTPInformationSchema;
  // The lambdas hold deviceID and self by reference. That works because Serve finishes before this
  // function returns; such a Resource must not be given to Handler or Register, which keep it.
  const Resource res{
      .name = "Location",
      .target =
          [&deviceID](http::Request& r) {
            const std::string_view path = PathOf(r.requestURI);
            return Target{.methods = methods,
                          .instance = "Location",
                          .id = deviceID,
                          .addSlash = path.empty() || path.back() != '/'};
          },
      .document = [&self](Call& c) -> schema::Document { return cim::LocationFor(c.id, self); },
      .methods = {{"PUT", Access::Admin, PutLocation}, {"DELETE", Access::Admin, DeleteLocation}}};
  Serve(res, c);
}

}  // namespace veltrane::component::base
