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

std::optional<std::string> BeginRequest(http::ResponseWriter& w, http::Request& r, std::string_view relativeURI,
                                        bool noMembers) {
  component::base::Route parts = component::base::RouteOf(r, relativeURI);
  if (parts.needsRedirect) {
    httpx::Page301AddSlash(w, r);
    return std::nullopt;
  }
  logx::Debug.Printf("CompID in URL:%+v", parts.reqID);
  if (!parts.reqID.empty() && noMembers) {
    Refuse(w, r, 404, fmt::Sprintf("%s is nil or %s has no instances.", relativeURI, relativeURI));
    return std::nullopt;
  }
  return parts.reqID;
}

std::string DocumentBytes(const http::Request& r, const Answer& a) {
  if (r.method != "OPTIONS") return a.doc.Data();
  const std::string usage = a.methods ? a.methods->MethodsAndResponseCodes(a.collection, a.instance, a.kind) : "";
  auto [body, err] = a.doc.Options(r, usage);
  if (err) logx::Error.Printf("%v", err);
  return body;
}

bool AnswerRead(http::ResponseWriter& w, const http::Request& r, const std::vector<std::string>& allowed,
                const std::function<Answer()>& answer) {
  httpx::AddHeaders(w, r, allowed);
  if (r.method == "HEAD" || (r.method == "OPTIONS" && r.header.Get("Documentation").empty())) {
    httpx::Page200HandlerFuncWithBody(w, r, std::nullopt);
    return true;
  }
  if (r.method != "GET" && r.method != "OPTIONS") return false;
  const std::string body = DocumentBytes(r, answer());
  component::base::ServeTagged(w, r, allowed, body);
  return true;
  return true;
}

bool PreconditionFailed(http::ResponseWriter& w, const http::Request& r, const schema::Document& current,
                        const std::vector<std::string>& allowed) {
  return component::base::Conditional(w, r, allowed, current.Data());
}

void AnswerRefusal(http::ResponseWriter& w, const http::Request& r, const veltrane::fabric::spdk::RPCError& rpcErr) {
  HTTPResponseToSPDKError(w, r, rpcErr);
  if (w.WroteHeader()) return;
  Refuse(w, r, 400, rpcErr.Message ? *rpcErr.Message : rpcErr.String());
}

bool NullBody(std::string_view body) {
  auto first = body.find_first_not_of(" \t\r\n");
  auto last = body.find_last_not_of(" \t\r\n");
  return first != std::string_view::npos && body.substr(first, last - first + 1) == "null";
}

}  // namespace veltrane::fabric
