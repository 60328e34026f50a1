/*
 * Turns a refusal of the storage stack into an HTTP error answer, and builds the enclosure
 * collection for a request. The error side maps the stack's code to a status and picks the 409 or
 * 400 page from it; the collection side wraps each base selected for the request in an Enclosure.
 */
#include "fabric/fabric.h"

#include "global/context.h"
#include "libs/goutil/goutil.h"
#include "libs/netx/httpx/uri.h"
#include "libs/netx/httpx/writer.h"
#include "libs/osx/hostfacts.h"

namespace veltrane::fabric {

// For example, 5 gives 409, while 3 or a negative code falls to the default and gives 400.
int RPCCodeToHTTPStatus(int64_t code) {
  switch (code) {
    case 0:
      return 200;
    case 1: case 5: case 6: case 9: case 10: case 14:
    case 25: case 27: case 37: case 47: case 65: case 77:
      return 409;
    default:
      return 400;
  }
}

void HTTPResponseToSPDKError(component::base::Call& c, const std::optional<veltrane::fabric::spdk::RPCError>& rpcErr) {
  // A refusal without a code (only a message) is still a refusal: 400.
  if (!rpcErr || rpcErr->Code == 0) return;
  std::string msg = rpcErr->Message ? *rpcErr->Message : rpcErr->String();
  // Code may be unset here; testing it first avoids dereferencing an empty optional and leads to
  // the 400 branch.
  if (rpcErr->Code && RPCCodeToHTTPStatus(*rpcErr->Code) == 409)
    netx::httpx::Page409HandlerFuncWithMessage(c.w, c.r, msg);
  else
    netx::httpx::Page400HandlerFuncWithMessage(c.w, c.r, msg);
}

std::string Enclosure::String() const { return goutil::PrettyJSON(json::MarshalIndent(*this)); }

// Members follows the order of Bases->Selected; an empty selection yields an empty list, not a
// null pointer.
std::shared_ptr<Enclosures> NewEnclosures(http::Request& r, std::string_view relativeURI, std::string_view id) {
  std::string memberID(id.empty() ? std::string_view(global::Ctx().host.OSMachineID) : id);
  auto out = std::make_shared<Enclosures>();
  out->Bases = component::base::New(r, relativeURI, {memberID}, {}, {}, false);
  for (auto& b : out->Bases->Selected) {
    auto e = std::make_shared<Enclosure>();
    e->Base = b;
    out->Members.push_back(std::move(e));
  }
  return out;
}

JSON_RECORD_DEFINE(Enclosure)
JSON_RECORD_DEFINE(Enclosures)

}  // namespace veltrane::fabric
