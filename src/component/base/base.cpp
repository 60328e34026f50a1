#include "component/base/base.h"

#include <algorithm>
#include <cctype>

#include "global/devicetype.h"
#include "global/uri.h"
#include "libs/goutil/goutil.h"
#include "libs/logx/log.h"
#include "component/base/call.h"
#include "libs/netx/httpx/uri.h"

namespace veltrane::component::base {

namespace httpx = netx::httpx;

namespace {

// The text before the first occurrence of `part`, or all of it.
std::string Before(std::string_view text, std::string_view part) {
  return std::string(text.substr(0, std::min(text.find(part), text.size())));
}

// What stands in front of the collection's name in a URL, the name looked
// for in its path only (in whatever case the path spells it).
std::string BeforeRelative(std::string_view url, std::string_view relativeURI) {
  size_t path = url.find("://");
  path = path == std::string_view::npos ? 0 : std::min(url.find('/', path + 3), url.size());
  const size_t at = global::FindRelativeURI(url.substr(path), relativeURI);
  return std::string(url.substr(0, at == std::string_view::npos ? url.size() : path + at));
}

using http::EqualFold;

bool Contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Whether a member with these associations is selected by the query: some
// query key names one of its association keys (letter case ignored) and one
// of that association's values equals one of the query's values exactly.
bool SelectedByAssociation(const std::map<std::string, std::vector<std::string>>& query,
                           const std::map<std::string, std::vector<std::string>>& member, const std::string& id) {
  for (const auto& [key, wanted] : query) {
    logx::Debug.Printf("Bases.newCommon processing QueryMap key: %s", key);
    bool known = false;
    for (const auto& [assocKey, values] : member) {
      if (!EqualFold(assocKey, key)) continue;
      known = true;
      for (const std::string& v : values) {
        if (Contains(wanted, v)) {
          logx::Debug.Printf("Bases.newCommon including by association:%s", id);
          return true;
        }
        logx::Debug.Printf("Bases.newCommon not included by association:%s", id);
      }
    }
    if (!known) logx::Debug.Printf("QueryMap key not in associations, key: %s, ID:%s", key, id);
  }
  return false;
}

}  // namespace

void Base::Initialize() {
  Status = cim::NewStatus(cim::SystemStateUnknownN, cim::HealthOkN);
  IndicatorLED.reset();
}

std::string Base::String() const { return goutil::PrettyJSON(json::MarshalIndent(*this)); }

std::string Bases::String() const { return goutil::PrettyJSON(json::MarshalIndent(*this)); }

void Bases::addSchemaAssociations() {
  std::vector<std::string> keys = {"ID"};
  for (const auto& [id, byKey] : associations)
    for (const auto& [key, values] : byKey)
      if (!Contains(keys, key)) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  if (Schema) Schema->SchemaAssociations = std::move(keys);
}

void Bases::Documented() { addSchemaAssociations(); }

JSON_RECORD_DEFINE(Base)
JSON_RECORD_DEFINE(Bases)

std::vector<int> Bases::newCommon(const http::Request& r, bool skipItemZero, const httpx::Handler& handler,
                                  bool registerRoutes, bool defaultStatus) {
  // Parent URLs: what stands in front of the collection's name.
  std::string callerURL = httpx::CallerURL(r, {"Full"});
  ParentURL = BeforeRelative(Before(callerURL, "?"), RelativeURI);
  std::string callerURI = httpx::CallerURI(r, {"Full"});
  std::size_t relAt = callerURI.find(RelativeURI);
  ParentURLPath = Before(callerURI, RelativeURI);

  // The route, registered once per parent. Only a parent that the
  // request path really goes through counts: the collection's name must
  // stand in the path (not only in the query), and the route must begin the
  // path, so the registry never grows with texts a client made up.
  if (!ParentURL.empty() && handler && registerRoutes) {
    std::string route = httpx::JoinURLAndURI(ParentURLPath, {RelativeURI});
    std::string path = httpx::JoinURIs({r.path});
    if (relAt != std::string::npos && callerURI.find('?') > relAt && path.starts_with(route)) {
      httpx::RegisterRoute(route, handler, true);
    }
  }

  // The member ID of the request path. On the storage tree (the storage
  // blade, and the access server for a Redfish-proxied device) it selects
  // nothing here.
  Route parts = RouteOf(r, RelativeURI);
  if (!parts.reqID.empty() && global::GetDeviceType(FactsOf(r).treeWord) != "Storage") reqID = parts.reqID;
  logx::Debug.Printf("Bases.newCommon reqID:%+v, bss.RelativeURI:%+v, request.URL:%+v", parts.reqID, RelativeURI,
                     r.requestURI);

  // Query values.
  if (const auto* query = httpx::ParseRequestURLQueryMap(&r)) QueryMap = *query;
  if (!QueryMap.empty() && parts.isRelativeURIRequest) {
    logx::Debug.Printf("Bases.newCommon got query map:%+v", QueryMap);
    if (auto it = QueryMap.find("ID"); it != QueryMap.end()) {
      logx::Debug.Printf("Bases.newCommon found reqID in query string:%s", it->second);
      QueryIds.insert(QueryIds.end(), it->second.begin(), it->second.end());
    }
  }

  // The collection's own link.
  Self = httpx::JoinURLAndURI(ParentURL, {RelativeURI});

  // Unique member IDs; the collection's name counts as taken.
  std::vector<std::string> names;
  names.reserve(ids.size() + 1);
  names.push_back(RelativeURI);
  names.insert(names.end(), ids.begin(), ids.end());
  auto [unique, duplicates] = goutil::UniqueStrings(names, "%s_%03d");
  ids.assign(std::make_move_iterator(unique.begin() + 1), std::make_move_iterator(unique.end()));

  // The members.
  std::vector<int> drop;
  Selected.assign(ids.size(), nullptr);
  bool byAssociation = !QueryMap.empty() && !associations.empty() && parts.isRelativeURIRequest;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (skipItemZero && i == 0) continue;
    const std::string& id = ids[i];
    auto b = std::make_shared<Base>();
    b->ID = id;
    if (defaultStatus) b->Status = cim::NewStatus(cim::SystemStateInServiceN, cim::HealthUnknownN);
    Selected[i] = b;

    if (reqID) {
      if (id == *reqID) {
        logx::Debug.Printf("Bases.newCommon including:%s", id);
      } else {
        drop.push_back(static_cast<int>(i));
        logx::Debug.Printf("Bases.newCommon skipping:%s", id);
      }
    }
    if (!QueryIds.empty()) {
      if (Contains(QueryIds, id)) {
        logx::Debug.Printf("Bases.newCommon including by query:%s", id);
      } else {
        drop.push_back(static_cast<int>(i));
        logx::Debug.Printf("Bases.newCommon skipping by query:%s", id);
        continue;
      }
    }
    if (byAssociation) {
      logx::Debug.Printf("Associations info, QueryMap:%+v, associations:%+v, filterOnQueryStringIDs:%+v", QueryMap,
                         associations, parts.isRelativeURIRequest);
      QueryMap.erase("SlotNumber");
      QueryMap.erase("slotnumber");
      bool selects = std::any_of(QueryMap.begin(), QueryMap.end(), [](const auto& kv) { return kv.first != "ID"; });
      auto entry = associations.find(id);
      if (selects && entry != associations.end() && !SelectedByAssociation(QueryMap, entry->second, id)) {
        drop.push_back(static_cast<int>(i));
        logx::Debug.Printf("Bases.newCommon skipping by association:%s", id);
        continue;
      }
    }
    b->Self = httpx::JoinURLAndURI(*Self, {id});
  }

  // Highest position first, each once.
  std::sort(drop.begin(), drop.end(), std::greater<>());
  drop.erase(std::unique(drop.begin(), drop.end()), drop.end());
  return drop;
}

std::shared_ptr<Bases> New(http::Request& r, std::string_view relativeURI, const std::vector<std::string>& ids,
                           Associations associations, const httpx::Handler& handler, bool registerRoutes) {
  auto bss = std::make_shared<Bases>();
  bss->associations = std::move(associations);
  bss->RelativeURI = relativeURI;
  bss->ids.reserve(ids.size());
  for (const std::string& id : ids) bss->ids.push_back(httpx::MakeID(id));

  std::vector<int> drop = bss->newCommon(r, false, handler, registerRoutes, false);

  // Members the request does not select go; the others keep their source
  // position and get the default head.
  for (int i : drop) bss->Selected[i].reset();
  for (std::size_t i = 0; i < bss->Selected.size(); ++i) {
    if (!bss->Selected[i]) continue;
    bss->Selected[i]->SourceIndex = static_cast<int>(i);
    bss->Selected[i]->Initialize();
  }
  std::erase(bss->Selected, nullptr);
  return bss;
}

}  // namespace veltrane::component::base

JSON_FIELD_TYPE_DEFINE(std::shared_ptr<veltrane::component::base::Base>)
JSON_FIELD_TYPE_DEFINE(std::shared_ptr<veltrane::component::base::Bases>)
