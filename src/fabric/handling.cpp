/*
 * Holds the steps that the resource handlers run around their own work. A handler calls
 * BeginRequest first, then AnswerRead, and goes on to a change only if neither has answered;
 * PreconditionFailed guards the change and AnswerRefusal reports a refusal of it. The results tell
 * the caller whether an answer has already been written, so it must return at once in that case.
 */
#include "fabric/handling.h"

#include "global/devicetype.h"
#include "global/uri.h"
#include "component/base/resource.h"
#include "libs/logx/log.h"
#include "component/base/call.h"
#include "libs/netx/httpx/writer.h"
#include "platform/fmt/fmt.h"
#include "fabric/fabric.h"

namespace veltrane::fabric {

namespace httpx = netx::httpx;

// An empty string means the collection itself is addressed, which differs from nullopt, where the
// caller must stop.
std::optional<std::string> BeginRequest(component::base::Call& c, std::string_view relativeURI, bool noMembers) {
  component::base::Route parts = component::base::RouteOf(c.r, relativeURI);
  if (parts.needsRedirect) {
    httpx::Page301AddSlash(c.w, c.r);
    return std::nullopt;
  }
  logx::Debug.Printf("CompID in URL:%+v", parts.reqID);
  if (!parts.reqID.empty() && noMembers) {
    c.Refuse(404, fmt::Sprintf("%s is nil or %s has no instances.", relativeURI, relativeURI));
    return std::nullopt;
  }
  return parts.reqID;
}

// An Options error is only logged; the body that came with it is still returned.
std::string DocumentBytes(const http::Request& r, const Answer& a) {
  if (r.method != "OPTIONS") return a.doc.Data();
  const std::string usage = a.methods ? a.methods->MethodsAndResponseCodes(a.collection, a.instance, a.kind) : "";
  auto [body, err] = a.doc.Options(r, usage);
  if (err) logx::Error.Printf("%v", err);
  return body;
}

// The document comes from a callback, so it is not built for HEAD, a pre-flight OPTIONS or a
// changing method. The common headers are added even when the result is false.
bool AnswerRead(component::base::Call& c, const std::vector<std::string>& allowed,
                const std::function<Answer()>& answer) {
  const http::Request& r = c.r;
  httpx::AddHeaders(c.w, r, allowed);
  if (r.method == "HEAD" || (r.method == "OPTIONS" && r.header.Get("Documentation").empty())) {
    httpx::Page200HandlerFuncWithBody(c.w, r, std::nullopt);
    return true;
  }
  if (r.method != "GET" && r.method != "OPTIONS") return false;
  const std::string body = DocumentBytes(r, answer());
  component::base::ServeTagged(c.w, r, allowed, body);
  return true;
}

bool PreconditionFailed(component::base::Call& c, const schema::Document& current,
                        const std::vector<std::string>& allowed) {
  return component::base::Conditional(c.w, c.r, allowed, current.Data());
}

// HTTPResponseToSPDKError writes nothing for code 0, so an unwritten header is the sign that the
// fallback is needed.
void AnswerRefusal(component::base::Call& c, const veltrane::fabric::spdk::RPCError& rpcErr) {
  HTTPResponseToSPDKError(c, rpcErr);
  if (c.w.WroteHeader()) return;
  c.Refuse(400, rpcErr.Message ? *rpcErr.Message : rpcErr.String());
}

// For " null\n" first is 1 and last is 4, so the four characters "null" are compared. An empty or
// blank body gives false.
bool NullBody(std::string_view body) {
  auto first = body.find_first_not_of(" \t\r\n");
  auto last = body.find_last_not_of(" \t\r\n");
  return first != std::string_view::npos && body.substr(first, last - first + 1) == "null";
}

}  // namespace veltrane::fabric
