// The request handling the fabric resources (hosts, paths, VLAN tags)
// share: the redirect of a collection named without its "/", the answer for
// a member of an empty collection, the common headers, HEAD and the
// pre-flight OPTIONS, the document answers of GET and OPTIONS, and the
// answer to a refusal of the storage stack.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "component/base/call.h"
#include "libs/fabric/spdk/rpc.h"
#include "libs/schema/document.h"
#include "libs/schema/methods.h"
#include "platform/http/http.h"

namespace veltrane::fabric {

// The member ID a request names behind `relativeURI`, once the common
// steps have not answered it: a 301 for "<collection>" without "/", a 404
// "<name> is nil or <name> has no instances." for a member of a collection
// without members. Nothing (the request is answered) otherwise.
std::optional<std::string> BeginRequest(component::base::Call& c, std::string_view relativeURI, bool noMembers);

// The document as the request asks for it: its data form, or its OPTIONS
// documentation with the method text of `methods` named (collection,
// instance, kind).
struct Answer {
  schema::Document doc;
  std::shared_ptr<schema::HTTPInformationSchema> methods;
  std::string_view collection, instance, kind;
};
std::string DocumentBytes(const http::Request& r, const Answer& a);

// The common headers with `allowed`; HEAD and a pre-flight OPTIONS are
// answered 200 with them alone, GET and a documentation OPTIONS with the
// document (304 when the client's tag matches). True when answered.
bool AnswerRead(component::base::Call& c, const std::vector<std::string>& allowed,
                const std::function<Answer()>& answer);

// The If-Match check of a change against the current document's data form
// (428 without, 412 when it differs). True when it answered.
bool PreconditionFailed(component::base::Call& c, const schema::Document& current,
                        const std::vector<std::string>& allowed);

// Answers a refusal of the stack: 409 or 400 by its code with its message
// (HTTPResponseToSPDKError); a refusal the code table leaves unanswered
// (code 0) is answered 400 with its message too, never as a success.
void AnswerRefusal(component::base::Call& c, const veltrane::fabric::spdk::RPCError& rpcErr);

// True for a body that is the JSON literal null (decodes to no record).
bool NullBody(std::string_view body);


}  // namespace veltrane::fabric
