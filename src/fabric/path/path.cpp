/*
 * Serves the Paths collection, whose members each map a volume to a host. Handler answers reads
 * from the loaded Paths object and forwards POST and DELETE to the storage stack; there is no
 * branch for PUT. DELETE has two forms: with a member in the URL it removes that path, and on the
 * collection it removes all paths of the host named in the body. toSPDKPath and newFromSPDKPath
 * convert between the document form and the stack's record, and the loaded collection is not
 * updated after a change.
 */
#include "fabric/path/path.h"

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

namespace veltrane::fabric::path {

namespace httpx = netx::httpx;
namespace spdk = veltrane::fabric::spdk;

constexpr std::string_view kRelativeURI = "Paths";

JSON_RECORD_DEFINE(Path)
JSON_RECORD_DEFINE(Paths)

std::shared_ptr<schema::HTTPInformationSchema> collectionHTTPInformationSchema() {
  // One instance is created on first use and handed to all callers, so it must be treated as
  // read-only.
  static const auto m = schema::NewHTTPInformationSchema(
      {403, 405, 429}, {}, {200, 304, 401, 403, 404, 429}, {}, {200, 401, 403, 404, 429}, {}, {200, 403, 404, 429}, {},
      {403, 405, 429}, {}, {403, 405, 429}, {});
  return m;
}
// Members and the collection share the same allowed methods for their headers; only the document
// of a member describes DELETE as available.
std::shared_ptr<schema::HTTPInformationSchema> instanceHTTPInformationSchema() { return collectionHTTPInformationSchema(); }
std::shared_ptr<schema::HTTPInformationSchema> memberHTTPInformationSchema() {
  // The last group holds only 403, 405 and 429, unlike that of a host member, because a path
  // cannot be changed with PUT.
  static const auto m = schema::NewHTTPInformationSchema(
      {204, 401, 403, 404, 412, 428, 429, 500}, {}, {200, 304, 401, 403, 404, 429}, {}, {200, 401, 403, 404, 429}, {},
      {200, 403, 404, 429}, {}, {403, 405, 429}, {}, {403, 405, 429}, {});
  return m;
}

std::string Path::String() const { return Base ? Base->String() : std::string("{}"); }
std::string Paths::String() const { return goutil::PrettyJSON(json::MarshalIndent(*this)); }

// Both ends of the mapping are copied in both forms, NQN and UUID, whichever of them are set. The
// base and the links are not part of the stack's record.
spdk::Path Path::toSPDKPath() const {
  spdk::Path p = spdk::NewPath();
  p.HostNQN = HostNQN;
  p.HostUUID = HostUUID;
  p.VolumeNQN = VolumeNQN;
  p.VolumeUUID = VolumeUUID;
  p.UUID = UUID;
  return p;
}

// The Base is created and initialized before its method schema is attached. The host, pool and
// volume ID lists stay empty, so the document has no links until they are filled and Paths::Load
// runs.
std::shared_ptr<Path> newFromSPDKPath(const spdk::Path& rec) {
  auto p = std::make_shared<Path>();
  p->Base = std::make_shared<component::base::Base>();
  p->Base->Initialize();
  p->Base->HTTPInformationSchema = memberHTTPInformationSchema();
  p->HostNQN = rec.HostNQN;
  p->HostUUID = rec.HostUUID;
  p->VolumeNQN = rec.VolumeNQN;
  p->VolumeUUID = rec.VolumeUUID;
  p->UUID = rec.UUID;
  return p;
}

// Needs the ID lists and each member's Base ID to be filled beforehand, since the links are
// derived from them. With only volumeIDs filled, Volumes gets a link while Hosts and Pools keep
// their present values.
void Paths::Load(const http::Request& r) {
  (void)r;
  const std::string url = (Bases ? Bases->ParentURL : std::string()) + std::string(kRelativeURI);
  for (auto& m : Members) {
    const std::string id = m->Base ? m->Base->ID.value_or("") : std::string();
    if (!m->hostIDs.empty()) m->Hosts = httpx::CreateQueryStringLink(id, kRelativeURI, "Hosts", url, "Paths");
    if (!m->poolIDs.empty()) m->Pools = httpx::CreateQueryStringLink(id, kRelativeURI, "Pools", url, "Paths");
    if (!m->volumeIDs.empty()) m->Volumes = httpx::CreateQueryStringLink(id, kRelativeURI, "Volumes", url, "Paths");
  }
}

// The note describes the branch of Handler that deletes by HostUUID, and the POST example uses the
// fields of the stack's path record; keep the text in step with both.
std::string Paths::Usage(const std::string& tree) {
  const std::string url = schema::UsageURL(tree, "Paths/");
  return schema::RenderUsage(
      {.resource = "Paths Collection",
       .uri = "/Paths/",
       .purpose = schema::UsageCollectionPurpose("Paths", "Path", true),
       .examples = {schema::UsageGet(url),
                    schema::UsagePost(url, "{\"VolumeUUID\":\"<volume UUID>\",\"HostUUID\":\"<host UUID>\"}",
                                      "201 Created with Location URI of new Path")},
       .after = {
           {"",
            "NOTE: A DELETE of /Paths/ with the body {\"HostUUID\": \"<UUID>\"} deletes all Paths of that Host."}}});
}

std::string Path::Info() {
  const std::string url = schema::UsageURL(global::GetDeviceType(), "Paths/0f1e2d3c4b5a69788796a5b4c3d2e1f0/");
  return schema::RenderUsage(
      {.resource = "Path Instance",
       .uri = "/Paths/{ID}/ (ID = unique identifier for the Path)",
       .purpose =
           "A Path is the masking connection that maps a Volume to a Host.\n"
           "The host initiator then connects with the NVMe command-line tool's connect command to the Device's fabric "
           "address, naming the Host NQN and the Volume NQN.",
       .examples = {schema::UsageGet(url), schema::UsageDelete(url)}});
}

namespace {

// Returns the single member when a UUID was resolved, otherwise the whole collection. With three
// members, a GET yields the collection even if uuid is set, because the instance form needs
// exactly one.
Answer Document(const std::shared_ptr<Paths>& paths, const http::Request& r, const std::string& uuid) {
  if (r.method == "OPTIONS" && paths->Members.size() > 1) {
    // Trimming happens on a copy so that an OPTIONS request leaves the loaded collection intact.
    // The Path objects themselves are shared, not duplicated.
    auto cut = std::make_shared<Paths>(*paths);
    cut->Members.resize(1);
    return Document(cut, r, uuid);
  }
  if (!uuid.empty() && paths->Members.size() == 1)
    return {paths->Members.front(), memberHTTPInformationSchema(), "Paths", "Path", "instance"};
  auto methods = paths->Bases && paths->Bases->HTTPInformationSchema ? paths->Bases->HTTPInformationSchema
                                                                     : collectionHTTPInformationSchema();
  return {paths, methods, "Paths", "Path", "collection"};
}

}  // namespace

// The order matters: the common steps and reads come first, then POST, then DELETE of a member,
// and only then DELETE on the collection. Once a helper has answered, the function returns without
// writing again.
void Handler(const std::shared_ptr<Paths>& paths, component::base::Call& c) {
  auto& w = c.w;
  auto& r = c.r;
  auto compID = BeginRequest(c, kRelativeURI, !paths || paths->Members.empty());
  if (!compID) return;
  // Only a request for the collection gets this far with a null pointer, since BeginRequest treats
  // null as having no members and answers a member request itself.
  if (!paths) return c.Refuse(404, "Paths is nil or Paths has no instances.");
  const auto allowed = (compID->empty() ? collectionHTTPInformationSchema() : instanceHTTPInformationSchema())
                           ->AllowedMethods();
  // Holds the UUID exactly as the member has it, not the ID from the URL, because the later
  // comparisons and log lines use that form. Empty means that no member was resolved, which steers
  // DELETE to its collection form.
  std::string uuid;
  if (!compID->empty()) {
    for (const auto& m : paths->Members) {
      if (m->UUID && httpx::MakeID(*m->UUID) == *compID) {
        uuid = *m->UUID;
        break;
      }
    }
  }
  logx::Debug.Printf("Target SW PathID in URL:%+v", uuid);
  // The lambda captures by reference, which is sound because AnswerRead calls it before returning.
  if (AnswerRead(c, allowed, [&] { return Document(paths, r, uuid); })) return;

  const auto collectionAllowed =
      (paths->Bases && paths->Bases->HTTPInformationSchema ? paths->Bases->HTTPInformationSchema
                                                           : collectionHTTPInformationSchema())
          ->AllowedMethods();
  if (r.method == "POST") {
    if (!uuid.empty()) return c.Refuse(400, "POST to instance not allowed.");
    std::string body;
    if (httpx::GetBodyFromRequest(w, r, body)) return;
    spdk::Path rec;
    // Without the NullBody test a body of null would pass as a path with nothing set.
    if (NullBody(body) || json::Unmarshal(body, rec))
      return c.Refuse(400, fmt::Sprintf("Error calling Unmarshal on body for Path:%s", httpx::BodyEcho(body)));
    // The outer test is needed because two unset optionals compare equal: a body without a UUID
    // would otherwise clash with any member that has none. Only the loaded members are compared;
    // other conflicts are left to the stack.
    if (rec.UUID) {
      for (const auto& m : paths->Members)
        if (m->UUID == rec.UUID) return c.Refuse(409, "Path already exists.");
    }
    logx::Info.Printf("Creating path:%s", rec.String());
    auto created = rec.TmqCreatePath();
    if (created.Err) return c.Refuse(400, fmt::Sprintf("Error creating/modifying, error:%+v", created.Err.Message()));
    if (created.RPCErr) return AnswerRefusal(c, *created.RPCErr);
    // A warning does not turn the creation into an error: the answer is still 201 with the path,
    // only without a Location header. The header has to be set before the body is written.
    if (!created.Warning || created.Warning->empty())
      w.Header().Set("Location",
                     httpx::JoinURLAndURI(httpx::ProtocolHostPort(r), {r.path, created.Path->UUID.value_or("")}));
    return httpx::Page201HandlerFuncWithBody(w, r, schema::Document(newFromSPDKPath(*created.Path)).Data());
  }
  if (r.method == "DELETE" && !uuid.empty()) {
    // The tag is compared before the stack is called, so a client with an outdated document
    // deletes nothing.
    if (PreconditionFailed(c, Document(paths, r, uuid).doc, allowed)) return;
    std::shared_ptr<Path> member;
    // The UUID came from this same list, so member is found and can be dereferenced below.
    for (const auto& m : paths->Members)
      if (m->UUID == uuid) member = m;
    logx::Info.Printf("Deleting path:%+v, by user:%+v", uuid, c.user);
    auto deleted = member->toSPDKPath().TmqDeletePath();
    if (deleted.Err) return c.Refuse(400, fmt::Sprintf("Error deleting, error:%+v", deleted.Err.Message()));
    if (deleted.RPCErr) return AnswerRefusal(c, *deleted.RPCErr);
    return httpx::Page204HandlerFunc(w, r);
  }
  // Only a DELETE without a resolved member arrives here, as the branch above returns in every
  // case.
  if (r.method == "DELETE") {
    std::string body;
    if (httpx::GetBodyFromRequest(w, r, body)) return;
    // The body is decoded as a Paths collection rather than a single path, since the HostUUID is
    // read from the collection itself.
    Paths in;
    if (NullBody(body) || json::Unmarshal(body, in))
      return c.Refuse(400, fmt::Sprintf("Error calling Unmarshal on body for Paths:%s", httpx::BodyEcho(body)));
    // The host is the only thing that limits this delete, so a body without it is refused before
    // the stack is called.
    if (!in.HostUUID) return c.Refuse(400, "No HostUUID provided on DELETE call to Paths");
    logx::Info.Printf("Deleting paths with HostUUID:%+v, by user:%+v", *in.HostUUID, c.user);
    // One call covers all paths of the host; the loaded members are not walked, so the outcome
    // does not depend on what the collection holds.
    auto deleted = spdk::TmqDeleteAllPathsForHost(*in.HostUUID);
    if (deleted.Err) return c.Refuse(400, fmt::Sprintf("Error deleting path:%+v", deleted.Err.Message()));
    if (deleted.RPCErr) return AnswerRefusal(c, *deleted.RPCErr);
    return httpx::Page204HandlerFunc(w, r);
  }
  // PUT ends here for the collection and for members alike, as does any other method without a
  // branch.
  httpx::Page405HandlerFuncWithMessage(w, r, "", "", collectionAllowed);
}

}  // namespace veltrane::fabric::path

JSON_FIELD_TYPE_DEFINE(std::shared_ptr<veltrane::fabric::path::Paths>)
