/*
 * Serves the Hosts collection and its members: reads are answered from the loaded Hosts object,
 * while POST, PUT and DELETE are passed to the storage stack as spdk::Host records. Handler drives
 * this: it resolves the ID in the URL to a member's UUID, lets the shared helpers answer reads,
 * then checks, decodes and forwards a change. Records cross between the two forms through
 * toSPDKHost and newFromSPDKHost. The loaded collection is not updated after a change; the answer
 * is made from the record instead.
 */
#include "fabric/host/host.h"

#include "libs/goutil/goutil.h"
#include "libs/logx/log.h"
#include "component/base/call.h"
#include "libs/netx/httpx/requestlog.h"
#include "libs/netx/httpx/transfer.h"
#include "libs/netx/httpx/uri.h"
#include "libs/netx/httpx/writer.h"
#include "libs/schema/usage.h"
#include "platform/fmt/fmt.h"
#include "fabric/handling.h"
#include "global/devicetype.h"

namespace veltrane::fabric::host {

namespace httpx = netx::httpx;
namespace spdk = veltrane::fabric::spdk;

// Used both to find the member ID in the request and to build the links in Load, so routes and
// links change together.
constexpr std::string_view kRelativeURI = "Hosts";

JSON_RECORD_DEFINE(Host)
JSON_RECORD_DEFINE(Hosts)

std::shared_ptr<schema::HTTPInformationSchema> collectionHTTPInformationSchema() {
  // Built on the first call and then shared by every caller, so a change made through the returned
  // pointer would show in all documents that use it.
  static const auto m = schema::NewHTTPInformationSchema(
      {403, 405, 429}, {}, {200, 304, 401, 403, 404, 429}, {}, {200, 401, 403, 404, 429}, {}, {200, 403, 404, 429}, {},
      {403, 405, 429}, {}, {403, 405, 429}, {});
  return m;
}
// Handler takes the headers of a member request from this, while the member's document describes
// its methods with memberHTTPInformationSchema.
std::shared_ptr<schema::HTTPInformationSchema> instanceHTTPInformationSchema() { return collectionHTTPInformationSchema(); }
std::shared_ptr<schema::HTTPInformationSchema> memberHTTPInformationSchema() {
  static const auto m = schema::NewHTTPInformationSchema(
      {204, 401, 403, 404, 412, 428, 429, 500}, {}, {200, 304, 401, 403, 404, 429}, {}, {200, 401, 403, 404, 429}, {},
      {200, 403, 404, 429}, {}, {403, 405, 429}, {}, {200, 400, 403, 404, 405, 409, 412, 428, 429, 500}, {});
  return m;
}

std::string Host::String() const { return goutil::PrettyJSON(json::MarshalIndent(*this)); }
std::string Hosts::String() const { return goutil::PrettyJSON(json::MarshalIndent(*this)); }

// Carries over just the stack's own values; the base and the links to paths, pools and volumes
// stay behind.
spdk::Host Host::toSPDKHost() const {
  spdk::Host h = spdk::NewHost();
  h.Description = Description;
  h.Name = Name;
  h.NQN = NQN;
  h.UUID = UUID;
  return h;
}

// The ID lists and links stay empty, so a document made from a fresh record shows no links to
// paths, pools or volumes.
std::shared_ptr<Host> newFromSPDKHost(const spdk::Host& rec) {
  auto h = std::make_shared<Host>();
  h->Base = std::make_shared<component::base::Base>();
  h->Base->Initialize();
  h->Base->HTTPInformationSchema = memberHTTPInformationSchema();
  h->Description = rec.Description;
  h->Name = rec.Name;
  h->NQN = rec.NQN;
  h->UUID = rec.UUID;
  return h;
}

// Appends the collection name to the parent URL, so a ParentURL of "/x/" gives "/x/Hosts"; without
// Bases it is just "Hosts". A link is set only when the matching ID list has entries, and an empty
// list leaves the field as it was. A member without a Base or an ID gets its links built with an
// empty ID.
void Hosts::Load(const http::Request& r) {
  (void)r;
  const std::string url = (Bases ? Bases->ParentURL : std::string()) + std::string(kRelativeURI);
  for (auto& m : Members) {
    const std::string id = m->Base ? m->Base->ID.value_or("") : std::string();
    if (!m->pathIDs.empty()) m->Paths = httpx::CreateQueryStringLink(id, kRelativeURI, "Paths", url, "Hosts");
    if (!m->poolIDs.empty()) m->Pools = httpx::CreateQueryStringLink(id, kRelativeURI, "Pools", url, "Hosts");
    if (!m->volumeIDs.empty()) m->Volumes = httpx::CreateQueryStringLink(id, kRelativeURI, "Volumes", url, "Hosts");
  }
}

std::string Hosts::Usage(const std::string& tree) {
  const std::string url = schema::UsageURL(tree, "Hosts/");
  return schema::RenderUsage(
      {.resource = "Hosts Collection",
       .uri = "/Hosts/",
       .purpose = schema::UsageCollectionPurpose("Hosts", "Host", true),
       .examples = {schema::UsageGet(url),
                    schema::UsagePost(url, "{\"Name\":\"Host1\",\"Description\":\"rack 4 server\"}",
                                      "201 Created with Location URI of new Host")}});
}

// The URL is made for the current device type, unlike Hosts::Usage, which is handed its tree.
// Handler does not itself look at a host's paths before a delete; it passes on the stack's answer.
std::string Host::Info() {
  const std::string url = schema::UsageURL(global::GetDeviceType(), "Hosts/0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0/");
  return schema::RenderUsage(
      {.resource = "Host Instance",
       .uri = "/Hosts/{ID}/ (ID = unique identifier for the Host)",
       .purpose =
           "A Host is the masking connection between the Volumes of the Device and a consuming host initiator; a Path "
           "maps a Volume to a Host.\n"
           "The host initiator connects with the NVMe command-line tool's connect command to the Device's fabric "
           "address, "
           "naming the Host NQN and the Volume NQN.",
       .examples = {schema::UsageGet(url),
                    schema::UsagePut(url, "{\"Name\":\"Host2\"}", "200 OK and JSON output",
                                     "PUT Request (Modify the name)"),
                    schema::UsageDelete(url)},
       .after = {{"", "NOTE: A Host that is a member of a Path cannot be deleted until the Path is deleted."}}});
}

namespace {

// Picks what a request is shown: the member itself if a UUID was resolved and the collection holds
// exactly one member, otherwise the collection. The result shares ownership of the object, and
// also serves as the current document for the If-Match checks in Handler.
Answer Document(const std::shared_ptr<Hosts>& hosts, const http::Request& r, const std::string& uuid) {
  if (r.method == "OPTIONS" && hosts->Members.size() > 1) {
    // OPTIONS documents one member as a sample, so five members become one. The cut is made on a
    // copy because the caller's collection must keep its members; the copy shares the Host
    // objects. The recursion ends after one step, since the copy has a single member.
    auto cut = std::make_shared<Hosts>(*hosts);
    cut->Members.resize(1);
    return Document(cut, r, uuid);
  }
  if (!uuid.empty() && hosts->Members.size() == 1)
    return {hosts->Members.front(), memberHTTPInformationSchema(), "Hosts", "Host", "instance"};
  auto methods = hosts->Bases && hosts->Bases->HTTPInformationSchema ? hosts->Bases->HTTPInformationSchema
                                                                     : collectionHTTPInformationSchema();
  return {hosts, methods, "Hosts", "Host", "collection"};
}

// The schema attached to Bases wins over the default one, as in Document, so headers and
// documentation agree for the collection.
std::vector<std::string> CollectionAllowed(const Hosts& hosts) {
  return (hosts.Bases && hosts.Bases->HTTPInformationSchema ? hosts.Bases->HTTPInformationSchema
                                                            : collectionHTTPInformationSchema())
      ->AllowedMethods();
}

// Any status other than 201 is answered as 200. Headers such as Location must be set before this
// call, because it writes the answer.
void Respond(component::base::Call& c, int status, const spdk::Host& rec) {
  const std::string body = schema::Document(newFromSPDKHost(rec)).Data();
  if (status == 201) return httpx::Page201HandlerFuncWithBody(c.w, c.r, body);
  httpx::Page200HandlerFuncWithBody(c.w, c.r, body);
}

}  // namespace

// Each path through here ends in one answer, so every helper that reports having answered is
// followed by a return. Reads are settled before any branch that can reach the stack.
void Handler(const std::shared_ptr<Hosts>& hosts, component::base::Call& c) {
  auto& w = c.w;
  auto& r = c.r;
  // A null collection counts as empty, so a request for a member is already answered here; the
  // null check below is left with requests for the collection.
  auto compID = BeginRequest(c, kRelativeURI, !hosts || hosts->Members.empty());
  if (!compID) return;
  if (!hosts) return c.Refuse(404, "Hosts is nil or Hosts has no instances.");
  const auto allowed = (compID->empty() ? collectionHTTPInformationSchema() : instanceHTTPInformationSchema())
                           ->AllowedMethods();
  // The URL carries the MakeID form of a UUID, while the stack needs the UUID as the member holds
  // it, so the original is kept. It stays empty when no member matches, and the branches below
  // then treat the request as one without a member.
  std::string uuid;
  if (!compID->empty()) {
    for (const auto& m : hosts->Members) {
      if (m->UUID && httpx::MakeID(*m->UUID) == *compID) {
        uuid = *m->UUID;
        break;
      }
    }
  }
  logx::Debug.Printf("Target SW HostID in URL:%+v", uuid);
  if (AnswerRead(c, allowed, [&] { return Document(hosts, r, uuid); })) return;

  const auto collectionAllowed = CollectionAllowed(*hosts);
  if (r.method == "POST" || r.method == "PUT") {
    const bool post = r.method == "POST";
    if (post && !uuid.empty())
      return c.Refuse(405, "POST to instance not allowed.", logx::Error, collectionAllowed);
    if (!post && uuid.empty()) {
      logx::Error.Print("PUT to collection not allowed.");
      return httpx::Page405HandlerFuncWithMessage(w, r, "", "", collectionAllowed);
    }
    // Runs before the body is read and the stack is called, so a failed precondition changes
    // nothing. POST skips it, having no existing member to compare with.
    if (!post && PreconditionFailed(c, Document(hosts, r, uuid).doc, collectionAllowed)) return;
    std::string body;
    if (httpx::GetBodyFromRequest(w, r, body)) return;
    spdk::Host rec;
    // The literal null is caught separately because it decodes to no record and would otherwise go
    // on as an empty host.
    if (NullBody(body) || json::Unmarshal(body, rec))
      return c.Refuse(400, fmt::Sprintf("Error calling Unmarshal on body for Host:%s", httpx::BodyEcho(body)));
    // The URL decides which host is changed: a UUID in the body is overwritten by that of the
    // addressed member.
    if (!post) rec.UUID = uuid;
    logx::Info.Printf(post ? "Creating host:%s" : "Modifying host:%s", rec.String());
    if (post) {
      auto created = rec.TmqCreateHost();
      // Err is tested before RPCErr, and Value is read only after both. Err is answered 400
      // directly, while a refusal of the stack gets its status from its code.
      if (created.Err) return c.Refuse(400, fmt::Sprintf("Error creating/modifying, error:%+v", created.Err.Message()));
      if (created.RPCErr) return AnswerRefusal(c, *created.RPCErr);
      w.Header().Set("Location",
                     httpx::JoinURLAndURI(httpx::ProtocolHostPort(r), {r.path, created.Value->UUID.value_or("")}));
      return Respond(c, 201, *created.Value);
    }
    auto modified = rec.TmqModifyHost();
    if (modified.Err) return c.Refuse(400, fmt::Sprintf("Error creating/modifying, error:%+v", modified.Err.Message()));
    if (modified.RPCErr) return AnswerRefusal(c, *modified.RPCErr);
    // The answer shows the record as decoded from the body, with the UUID set above, not the
    // loaded member.
    return Respond(c, 200, rec);
  }
  if (r.method == "DELETE") {
    if (uuid.empty()) return httpx::Page405HandlerFuncWithMessage(w, r, "", "", collectionAllowed);
    if (PreconditionFailed(c, Document(hosts, r, uuid).doc, allowed)) return;
    std::shared_ptr<Host> member;
    // uuid was copied from one of these members, so a match is certain and member is not null
    // below. An unset UUID never equals it.
    for (const auto& m : hosts->Members)
      if (m->UUID == uuid) member = m;
    // Only the log line uses this record, which keeps it to the UUID; the delete itself sends the
    // member's full set of values.
    spdk::Host named;
    named.UUID = uuid;
    logx::Info.Printf("Deleting host:%v, by user:%+v", named.String(), c.user);
    auto deleted = member->toSPDKHost().TmqDeleteHost();
    if (deleted.Err) return c.Refuse(400, fmt::Sprintf("Error deleting host:%+v", deleted.Err.Message()));
    if (deleted.RPCErr) return AnswerRefusal(c, *deleted.RPCErr);
    return httpx::Page204HandlerFunc(w, r);
  }
  // Reached by methods no branch above handles, such as PATCH.
  httpx::Page405HandlerFuncWithMessage(w, r, "", "", collectionAllowed);
}

}  // namespace veltrane::fabric::host

JSON_FIELD_TYPE_DEFINE(std::shared_ptr<veltrane::fabric::host::Hosts>)
