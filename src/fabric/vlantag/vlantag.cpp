/*
 * Answers requests for a device's VLAN tags: reads return the collection or one tag, while changes
 * are checked and then refused with 501, so Handler never alters the tag list. It matches the ID
 * in the URL to a tag, offers the request to AnswerRead, and takes POST and DELETE itself.
 * Document picks what a read returns and what a DELETE's precondition is tested against, and
 * Allowed supplies the method list that goes with the answers. Load is separate and fills in the
 * members' link fields.
 */
#include "fabric/vlantag/vlantag.h"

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

namespace veltrane::fabric::vlantag {

namespace httpx = netx::httpx;

constexpr std::string_view kRelativeURI = "VLANTags";
constexpr std::string_view kNotApplied = "VLANTags changes are not applied on this device.";

JSON_RECORD_DEFINE(VLANTag)
JSON_RECORD_DEFINE(VLANTags)

std::string VLANTag::String() const { return Base ? Base->String() : std::string("{}"); }
std::string VLANTags::String() const { return goutil::PrettyJSON(json::MarshalIndent(*this)); }

// A link is set only where the matching ID list has entries: a tag with pathIDs but no volumeIDs
// gets Paths, and its Volumes stays as it was. Without Bases the link base is the bare "VLANTags".
void VLANTags::Load(const http::Request& r) {
  (void)r;
  const std::string url = (Bases ? Bases->ParentURL : std::string()) + std::string(kRelativeURI);
  for (auto& m : Members) {
    const std::string id = m->Base ? m->Base->ID.value_or("") : std::string();
    if (!m->adapterIDs.empty()) m->Adapters = httpx::CreateQueryStringLink(id, kRelativeURI, "Adapters", url, "VLANs");
    if (!m->pathIDs.empty()) m->Paths = httpx::CreateQueryStringLink(id, kRelativeURI, "Paths", url, "VLANs");
    if (!m->volumeIDs.empty()) m->Volumes = httpx::CreateQueryStringLink(id, kRelativeURI, "Volumes", url, "VLANs");
  }
}

std::string VLANTags::Usage(const std::string& tree) {
  const std::string url = schema::UsageURL(tree, "VLANTags/");
  return schema::RenderUsage(
      {.resource = "VLANTags Collection",
       .uri = "/VLANTags/",
       .purpose =
           "The purpose of the VLANTags Collection is to provide 0 or more VLANTag entries in the Collection.  The "
           "VLANTags Collection\n"
           "also provides the mechanism to create new VLANTag instances.",
       .examples = {
           schema::UsageGet(url),
           schema::UsagePost(url, "[{\"AdapterID\":\"Adapter1\",\"Tag\":100,\"IPv4Address\":\"198.51.100.20\"}]",
                             "201 Created with Location URI")}});
}

std::string VLANTag::Info() {
  const std::string url = schema::UsageURL(global::GetDeviceType(), "VLANTags/0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0/");
  return schema::RenderUsage(
      {.resource = "VLANTag Instance",
       .uri = "/VLANTags/{ID}/ (ID = unique identifier for the VLANTag)",
       .usage =
           "Changing VLAN tags needs a restart of services that disrupts service, so changes are given as arrays: a "
           "POST "
           "payload is an array of records\n"
           "with an AdapterID and a Tag, a DELETE payload an array of VLANTag IDs. The services are restarted after "
           "the "
           "whole array is processed;\n"
           "no change is made when any error is met. The restart may take up to a minute, so the commands return late.",
       .purpose =
           "A VLANTag is the masking connection that maps a Volume to a Host.\n"
           "The host initiator then connects with the NVMe command-line tool's connect command to the Device's fabric "
           "address, naming the Host NQN and the Volume NQN.",
       .examples = {schema::UsageGet(url), schema::UsageDelete(url)}});
}

namespace {

// OPTIONS on several members is cut down to the first one, on a copy of the collection, because
// resizing the caller's own Members would drop its tags. The copy still shares the tag objects.
// The recursion ends after one step, as the copy has one member. The instance form needs both a
// matched UUID and a list of exactly one.
Answer Document(const std::shared_ptr<VLANTags>& tags, const http::Request& r, const std::string& uuid) {
  if (r.method == "OPTIONS" && tags->Members.size() > 1) {
    auto cut = std::make_shared<VLANTags>(*tags);
    cut->Members.resize(1);
    return Document(cut, r, uuid);
  }
  if (!uuid.empty() && tags->Members.size() == 1) {
    auto& m = tags->Members.front();
    return {m, m->Base ? m->Base->HTTPInformationSchema : nullptr, "VLANTags", "VLANTag", "instance"};
  }
  return {tags, tags->Bases ? tags->Bases->HTTPInformationSchema : nullptr, "VLANTags", "VLANTag", "collection"};
}

// Gives an empty list, not an error, when a member is asked for and there is none, or when the
// head or its method information is null.
std::vector<std::string> Allowed(const VLANTags& tags, bool member) {
  std::shared_ptr<schema::HTTPInformationSchema> info;
  if (member && !tags.Members.empty() && tags.Members.front()->Base)
    info = tags.Members.front()->Base->HTTPInformationSchema;
  if (!member && tags.Bases) info = tags.Bases->HTTPInformationSchema;
  return info ? info->AllowedMethods() : std::vector<std::string>{};
}

}  // namespace

void Handler(const std::shared_ptr<VLANTags>& tags, component::base::Call& c) {
  auto& w = c.w;
  auto& r = c.r;
  // This runs before tags is known to be non-null, so the null test has to come first in the
  // argument. An empty string inside the result means the collection itself was addressed.
  auto compID = BeginRequest(c, kRelativeURI, !tags || tags->Members.empty());
  if (!compID) return;
  if (!tags) return c.Refuse(404, "VLANTags is nil or VLANTags has no instances.");
  std::string uuid;
  if (!compID->empty()) {
    for (const auto& m : tags->Members) {
      // The URL is compared with the MakeID form, but uuid keeps the raw UUID because the DELETE
      // loop below compares raw values.
      if (m->UUID && httpx::MakeID(*m->UUID) == *compID) {
        uuid = *m->UUID;
        break;
      }
    }
  }
  logx::Debug.Printf("Target SW VLANTagID in URL:%+v", uuid);
  const auto allowed = Allowed(*tags, !compID->empty());
  if (AnswerRead(c, allowed, [&] { return Document(tags, r, uuid); })) return;

  if (r.method == "POST") {
    if (!uuid.empty()) return c.Refuse(405, "POST to instance not allowed.", logx::Error, allowed);
    std::string body;
    if (httpx::GetBodyFromRequest(w, r, body)) {
      logx::Error.Print("Body was nil, or error getting body, on PUT/POST");
      return;
    }
    std::vector<std::shared_ptr<VLANTag>> batch;
    bool decoded = !NullBody(body) && !json::Unmarshal(body, batch);
    // The check loop below dereferences each record, so a body such as [null] has to end in the
    // 400 here.
    for (const auto& t : batch) decoded = decoded && t != nullptr;  // a null record says nothing
    if (!decoded)
      return c.Refuse(400, fmt::Sprintf("Error calling Unmarshal (invalid JSON) on body for VLAN:%s",
                                        httpx::BodyEcho(body)));
    for (const auto& t : batch) {
      // Tag is tested for presence, not value: a record with Tag 0 passes, one without Tag gets
      // 400. The first bad record refuses the whole batch.
      if (!t->AdapterID || t->AdapterID->empty() || !t->IPv4Address || t->IPv4Address->empty() || !t->Tag)
        return c.Refuse(400,
                        fmt::Sprintf("Error creating VLANTags, bad parameters with VLANTag: %s", json::Marshal(*t)));
    }
    // A valid batch: nothing on this device applies VLAN tags.
    return c.Refuse(501, std::string(kNotApplied));
  }
  if (r.method == "DELETE") {
    // A matched ID in the URL wins and the body is then not read; otherwise the body must be a
    // JSON array of ID strings.
    std::vector<std::string> ids;
    if (!uuid.empty()) {
      ids.push_back(uuid);
    } else {
      std::string body;
      if (httpx::GetBodyFromRequest(w, r, body)) {
        logx::Error.Print("Body was nil, or error getting body, on PUT/POST");
        return;
      }
      if (NullBody(body) || json::Unmarshal(body, ids))
        return c.Refuse(400, fmt::Sprintf("Error calling Unmarshal (invalid JSON) on body for VLANTag IDs:%s",
                                          httpx::BodyEcho(body)));
    }
    if (ids.empty()) return c.Refuse(400, "No VLANTag IDs in either URL or body (array of strings).");
    // Tested before the IDs are looked up, so a failed precondition is reported ahead of an
    // unknown ID.
    if (PreconditionFailed(c, Document(tags, r, uuid).doc, allowed)) return;
    for (const std::string& id : ids) {
      bool found = false;
      // IDs from a body must equal the stored UUID exactly, as no MakeID conversion is made here;
      // a tag without a UUID matches nothing. One unknown ID ends the request with 404 even if
      // earlier ones were found.
      for (const auto& m : tags->Members) found = found || m->UUID == id;
      if (!found) return c.Refuse(404, "No vlantag found.");
      logx::Info.Printf("Deleting vlantag:%+v, by user:%+v", id, c.user);
    }
    return c.Refuse(501, std::string(kNotApplied));
  }
  httpx::Page405HandlerFuncWithMessage(w, r, "", "", allowed);
}

}  // namespace veltrane::fabric::vlantag

JSON_FIELD_TYPE_DEFINE(std::shared_ptr<veltrane::fabric::vlantag::VLANTags>)
