/*
 * Presents a device's pools read-only: it fills in each pool's status and links and answers
 * requests for the collection or for one pool. Pools::Load expects the Base of each member to
 * carry its ID already, because the links are built from it. Handler refuses what it cannot serve,
 * then describes the rest to base::Serve through two callbacks, one for the target and one for the
 * document.
 */
#include "pool/pool.h"

#include "component/base/resource.h"
#include "global/devicetype.h"
#include "global/uri.h"
#include "libs/cim/records.h"
#include "libs/goutil/goutil.h"
#include "libs/logx/log.h"
#include "component/base/call.h"
#include "libs/netx/httpx/uri.h"
#include "libs/netx/httpx/writer.h"
#include "libs/schema/usage.h"

namespace veltrane::pool {

namespace httpx = netx::httpx;
namespace base = component::base;

constexpr std::string_view kRelativeURI = "Pools";
constexpr std::string_view kMissing = "Pools is nil or Pools has no instances.";

JSON_RECORD_DEFINE(Pool)
JSON_RECORD_DEFINE(Pools)

std::shared_ptr<schema::HTTPInformationSchema> collectionHTTPInformationSchema() {
  // Built on the first call and shared from then on. The instance schema is the same object, so a
  // change made through either pointer shows in both.
  static const auto m = schema::NewHTTPInformationSchema(
      {403, 405, 429}, {}, {200, 304, 401, 403, 404, 429}, {}, {200, 401, 403, 404, 429}, {}, {200, 403, 404, 429}, {},
      {403, 405, 429}, {}, {403, 405, 429}, {});
  return m;
}

std::shared_ptr<schema::HTTPInformationSchema> instanceHTTPInformationSchema() { return collectionHTTPInformationSchema(); }

// An unset UUID is treated as an empty string. Pools::Load does not call this; its links take the
// ID held by Base.
std::string Pool::ID() const { return httpx::MakeID(UUID.value_or("")); }
std::string Pool::String() const { return goutil::PrettyJSON(json::MarshalIndent(*this)); }
std::string Pools::String() const { return goutil::PrettyJSON(json::MarshalIndent(*this)); }

void Pool::Initialize() {
  if (Base) Base->Initialize();
}

void Pools::Load(const http::Request& r) {
  (void)r;
  const std::string parent = Bases ? Bases->ParentURL : std::string();
  for (auto& m : Members) {
    // A pool without Base is passed over whole and gets neither a status nor links.
    if (!m->Base) continue;
    m->Base->Status = cim::NewStatus(cim::SystemStateInServiceN, cim::HealthOkN);
    const std::string id = m->Base->ID.value_or("");
    auto link = [&](std::string_view collection) {
      return httpx::CreateQueryStringLink(id, kRelativeURI, collection, parent + std::string(kRelativeURI),
                                          kRelativeURI);
    };
    // A link is set only when the pool has at least one ID of that kind. With two volumeIDs and no
    // hostIDs, Volumes is set and Hosts keeps the value it had.
    if (!m->hostIDs.empty()) m->Hosts = link("Hosts");
    if (!m->mediumIDs.empty()) m->Media = link("Media");
    if (!m->pathIDs.empty()) m->Paths = link("Paths");
    if (!m->volumeIDs.empty()) m->Volumes = link("Volumes");
  }
}

std::string Pools::Usage(const std::string& tree) {
  const std::string url = schema::UsageURL(tree, "Pools/");
  return schema::RenderUsage({.resource = "Pools Collection",
                              .uri = "/Pools/",
                              .purpose = schema::UsageCollectionPurpose("Pools", "Pool", false),
                              .examples = {schema::UsageGet(url)}});
}

std::string Pool::Info() {
  const std::string url = schema::UsageURL(global::GetDeviceType(), "Pools/0/");
  return schema::RenderUsage({.resource = "Pool Instance",
                              .uri = "/Pools/{ID}/ (ID = unique identifier for the Pool)",
                              .purpose = "A Pool shows its current information. It provides the block storage from "
                                         "which Volumes are created, and leads "
                                         "to all Volumes created from it.",
                              .examples = {schema::UsageGet(url)}});
}

void Handler(const std::shared_ptr<Pools>& pools, base::Call& c) {
  base::Route parts = base::RouteOf(c.r, kRelativeURI);
  if (parts.needsRedirect) return httpx::Page301AddSlash(c.w, c.r);
  logx::Debug.Printf("CompID in URL:%+v", parts.reqID);
  // The callbacks below dereference pools, so null has to be refused first. Empty Members is
  // refused only when the path names a pool; the collection itself is still served without
  // members.
  if (!pools || (!parts.reqID.empty() && pools->Members.empty())) {
    logx::Error.Print(std::string(kMissing));
    return httpx::Page404HandlerFuncWithMessage(c.w, c.r, kMissing);
  }
  const std::string compID = parts.reqID;
  // The callbacks capture pools and compID by reference, so res must not be kept beyond this
  // function.
  base::Resource res{
      .name = "Pools",
      .target =
          [&](http::Request&) {
            const bool one = !compID.empty();
            return base::Target{.methods = one ? instanceHTTPInformationSchema() : collectionHTTPInformationSchema(),
                                .documented = pools->Bases ? pools->Bases->HTTPInformationSchema : nullptr,
                                .collection = "Pools",
                                .instance = "Pool",
                                .kind = one ? "instance" : "collection",
                                .id = compID};
          },
      .document =
          [&](base::Call& c) -> schema::Document {
            if (!compID.empty() && pools->Members.size() == 1) return pools->Members.front();
            if (c.r.method == "OPTIONS" && pools->Members.size() > 1) {
              // Cut on a copy, so the caller's collection keeps its members: with three pools the
              // OPTIONS answer shows one, and pools still holds three.
              auto cut = std::make_shared<Pools>(*pools);
              cut->Members.resize(1);
              return cut;
            }
            return pools;
          },
      .methods = {}};
  base::Serve(res, c);
}

}  // namespace veltrane::pool

JSON_FIELD_TYPE_DEFINE(std::shared_ptr<veltrane::pool::Pools>)
