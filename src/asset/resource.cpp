// The Assets resource: the collection at the access server's device URI +
// "Assets/", one asset at the collection URI + its ID + "/". Every request
// loads the inventory afresh (only an administrator's load writes the
// index's copies back); a change holds assetsMutex() from its load to its
// save.
#include <algorithm>
#include <chrono>

#include "asset/asset.h"
#include "component/base/call.h"
#include "asset/inventory.h"
#include "component/base/resource.h"
#include "global/escredentials.h"
#include "global/uri.h"
#include "libs/es/es.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/address.h"
#include "libs/netx/httpx/collect.h"
#include "libs/netx/httpx/route.h"
#include "libs/netx/httpx/uri.h"
#include "libs/netx/httpx/writer.h"
#include "platform/fmt/fmt.h"
#include "platform/httpclient/httpclient.h"

namespace veltrane::asset {

namespace httpx = netx::httpx;
namespace base = component::base;

namespace {

constexpr std::string_view kRelativeURI = "Assets";
// Logged when a change comes without a readable body (400 answered).
constexpr std::string_view kBodyLog = "Body was nil, or error getting body, on PUT/POST";
constexpr int kProbeSeconds = 20;

const base::Resource& assetsResource();

const http::Handler& wrappedHandler() {
  static const http::Handler h = base::Handler(assetsResource());
  return h;
}

// `writeBack`: an administrator's request, whose load brings the assets
// index's copies up to date; anyone else's only reads.
AssetsPtr newAssets(http::Request& r, bool registerRoutes, bool locked, bool writeBack, Error* failure = nullptr,
                    std::map<std::string, Error>* unreadable = nullptr) {
  AssetsPtr inventory = load(r.ClientGoneToken(), locked, failure, writeBack, unreadable);
  std::vector<std::string> ids;
  ids.reserve(inventory->Members.size());
  for (const auto& m : inventory->Members) {
    ids.push_back(m->ID.value_or(""));
    logx::Debug.Printf("NewAssets loaded, Asset with ID:%v", ids.back());
  }
  auto assets = std::make_shared<Assets>();
  assets->Bases = base::New(r, kRelativeURI, ids, {}, wrappedHandler(), registerRoutes);
  assets->TakeSelected(std::move(*inventory), assets->Bases->Selected, [](Asset& m, const base::Base& b) {
    m.Self = b.Self;
    m.ID = b.ID;
    m.HTTPInformationSchema = instanceHTTPInformationSchema();
  });
  assets->Bases->HTTPInformationSchema = collectionHTTPInformationSchema();
  return assets;
}

// The answer document: one asset or the collection, passwords masked, the
// maps left out; OPTIONS documents one member at most.
schema::Document answerDocument(const http::Request& r, const Assets& assets, bool one) {
  const bool options = r.method == "OPTIONS";
  if (one && (options ? !assets.Members.empty() : assets.Members.size() == 1))
    return std::make_shared<Asset>(Masked(*assets.Members.front()));
  auto out = std::make_shared<Assets>();
  if (assets.Bases) out->Bases = std::make_shared<base::Bases>(*assets.Bases);
  for (const auto& m : assets.Members) {
    out->Members.push_back(std::make_shared<Asset>(Masked(*m)));
    if (options) break;
  }
  out->Sort();
  return out;
}

// The documentation an OPTIONS without credentials gets: that of an asset
// and of the collection as such, never what the inventory holds.
schema::Document documentationOnly(bool one) {
  AssetPtr a = NewAsset("", "", "", 0, 0, nullptr);
  a->Accounts = std::vector<Account>{Account{}};
  if (one) return a;
  auto assets = std::make_shared<Assets>();
  assets->Members.push_back(a);
  return assets;
}

// What a request works on: its collection and, for a change, the lock held
// until the save.
struct Work {
  std::unique_lock<std::mutex> lock;
  AssetsPtr assets;
  std::map<std::string, Error> unreadable;  // assets whose stored copy could not be read
};

// Answers the paths behind the collection that name no asset; true when it did.
bool refusedRoute(base::Call& c) {
  component::base::Route uc = component::base::RouteOf(c.r, kRelativeURI);
  logx::Debug.Printf("ID in URL:%+v", uc.reqID);
  std::string next = uc.nextRoute;
  std::transform(next.begin(), next.end(), next.begin(), [](unsigned char ch) { return std::tolower(ch); });
  if (next == "jobs" && !uc.nextRouteID.empty()) {
    const std::string msg = fmt::Sprintf("Invalid device ID, ID:%s", uc.reqID);
    logx::Debug.Print(msg);
    httpx::Page400HandlerFuncWithMessage(c.w, c.r, msg);
    return true;
  }
  if (!uc.full && !next.empty() && next != "assets") {
    httpx::Refuse(c.w, c.r, 404, "Assets default route, no valid ID or component found in URI.");
    return true;
  }
  return false;
}

schema::Document assetsDocument(base::Call& c) {
  if (refusedRoute(c)) return {};
  const bool one = !c.id.empty();
  if (c.r.method == "OPTIONS" && c.user.empty()) return documentationOnly(one);
  auto work = std::make_shared<Work>();
  if (c.r.method == "PUT" || c.r.method == "DELETE") work->lock = std::unique_lock(assetsMutex());
  Error failure;
  work->assets = newAssets(c.r, false, work->lock.owns_lock(), base::IsAdmin(c.r, c.user), &failure, &work->unreadable);
  if (failure) {
    // A store that could not be read is not an empty inventory.
    httpx::Refuse(c.w, c.r, es::ReaderStatus(failure, c.w),
                  fmt::Sprintf("Error reading the stored assets: %s", failure.Message()));
    return {};
  }
  if (one && work->assets->Members.empty()) {
    httpx::Refuse(c.w, c.r, 404, fmt::Sprintf("Asset ID doesn't exist: %s", c.id));
    return {};
  }
  // What was not read is never written: a change of an asset whose stored
  // copy (its accounts) could not be read waits until it can be, before
  // its tag is even compared.
  if (one && c.r.method == "PUT")
    if (AssetPtr target = work->assets->Find(c.id))
      for (const auto& [key, m] : work->assets->Named) {
        auto it = m == target ? work->unreadable.find(key) : work->unreadable.end();
        if (it == work->unreadable.end()) continue;
        c.w.Header().Set("Retry-After", "1");
        httpx::Refuse(c.w, c.r, 503,
                      fmt::Sprintf("The stored copy of asset %s cannot be read (%s); nothing was changed.", c.id,
                                   it->second.Message()));
        return {};
      }
  c.Keep(work);
  return answerDocument(c.r, *work->assets, one);
}

// HEAD: the headers alone; the ID is not looked up.
void headAssets(base::Call& c) {
  if (refusedRoute(c)) return;
  httpx::Page200HandlerFuncWithBody(c.w, c.r, std::nullopt);
}

// The address an asset's accounts are checked at: the ID itself when it is
// an address written with "_", else the address its information names.
std::string probeAddress(const std::string& id, const Asset& stored) {
  if (std::count(id.begin(), id.end(), '_') == 3) {
    std::string a = id;
    std::replace(a.begin(), a.end(), '_', '.');
    return a;
  }
  return AddressOf(stored.AssetInformation);
}

// One HEAD probe; the result when a response came.
std::optional<httpx::URLCollectionData> probe(const std::string& url, const std::string& authorization,
                                              const char* errorLine) {
  httpclient::Request req{.method = "HEAD", .url = url};
  if (!authorization.empty()) req.header.Set("Authorization", authorization);
  for (auto& res : httpx::CollectRequests({req}, kProbeSeconds, 1)) {
    if (res.Err) {
      logx::Debug.Printf(errorLine, res.URL);
      continue;
    }
    if (!res.Response) {
      logx::Debug.Printf("Update of accounts in Assets, no response:%+v", res.URL);
      continue;
    }
    return res;
  }
  return std::nullopt;
}

// Checks the new accounts with the device. True when the accounts may be
// stored; otherwise the answer has been given.
bool checkCredentials(base::Call& c, const Asset& stored, std::vector<Account>& accounts) {
  const std::string address = probeAddress(c.id, stored);
  httpx::IP ip;
  // A whole IPv4 literal only: nothing else may become part of a probe URL.
  if (!httpx::ParseIP(address, ip) || !ip.IsIPv4()) {
    c.BadRequest(fmt::Sprintf("Not a valid IP Address: %+v", address));
    return false;
  }
  logx::Debug.Printf("IP Address %+v matched", address);
  Account& first = accounts.front();
  if (first.BasicAuthentication && first.BasicAuthentication->UserPassword == kMaskedPassword && stored.Accounts &&
      !stored.Accounts->empty()) {
    const Account& was = stored.Accounts->front();
    first.BasicAuthentication = std::make_shared<BasicAuthentication>(*first.BasicAuthentication);
    first.BasicAuthentication->UserPassword =
        was.BasicAuthentication ? was.BasicAuthentication->UserPassword : std::nullopt;
  }
  const std::string user = first.UserID.value_or("");
  const std::string password =
      first.BasicAuthentication ? first.BasicAuthentication->UserPassword.value_or("") : std::string();
  const std::string authorization = !user.empty() && !password.empty() ? httpclient::BasicAuth(user, password) : "";

  logx::Debug.Print("Checking for redfish device");
  std::optional<httpx::URLCollectionData> answer =
      probe("https://" + address + ":443/redfish/v1/Chassis/Enclosure/", authorization,
            "Update of accounts in Assets, Redfish received error from system:%+v");
  if (answer && answer->Response->header.Get("X-Powered-By").find("Express") != std::string::npos) {
    logx::Debug.Printf("Update of accounts in Assets, Redfish received HEAD from:%+v", answer->URL);
  } else {
    answer.reset();
    logx::Debug.Print("Checking for dralt device");
    // An instance of this service is asked on its TLS service port too: a
    // given or stored account never travels in clear.
    answer = probe("https://" + address + ":443/Query/InformationStructure/", authorization,
                   "Update of accounts in Assets, received error from system:%+v");
    if (answer) logx::Info.Printf("Update of accounts in Assets, received HEAD from:%+v", answer->URL);
  }
  if (!answer) {
    httpx::Refuse(c.w, c.r, 500, fmt::Sprintf("Server access to %v failed", address));
    return false;
  }
  if (answer->Response->statusCode == 401) {
    httpx::Refuse(c.w, c.r, 401, fmt::Sprintf("Device credentials invalid, unauthorized access %v", address));
    return false;
  }
  return true;
}

void putAsset(base::Call& c) {
  Work& work = c.Kept<Work>();
  std::string body;
  if (!c.Body(body, kBodyLog)) return;
  Asset in;
  if (!c.DecodeBody(body, in, "Asset")) return;
  if (in.Name && (in.Name->empty() || in.Name->size() > 64))
    return c.BadRequest(fmt::Sprintf("Invalid Name length; must be %d to %d characters.", 1, 64));
  if (in.Description && in.Description->size() > 256)
    return c.BadRequest(fmt::Sprintf("Invalid Asset Description length; must be %d characters or less.", 256));
  AssetPtr stored = work.assets->Find(c.id);
  if (!stored) return httpx::Refuse(c.w, c.r, 404, "No asset found.");

  // The change is made on a copy: an answer before the save leaves the
  // asset as it was.
  auto a = std::make_shared<Asset>(*stored);
  a->LastModified = global::GetTimestamp();
  if (in.Name) a->Name = in.Name;
  if (in.Description) a->Description = in.Description;
  if (in.Accounts && !in.Accounts->empty()) {
    if (!checkCredentials(c, *stored, *in.Accounts)) return;
    a->Accounts = in.Accounts;
  }
  // A type without its ID changes nothing.
  if (in.Type && in.Type->ID) a->Type = global::NewSystemType(*in.Type->ID);
  if (in.SubType && in.SubType->ID) a->SubType = NewAssetSubType(*in.SubType->ID);
  if (!in.AssetInformation.is_null()) a->AssetInformation = std::move(in.AssetInformation);

  Assets& assets = *work.assets;
  for (auto& [key, m] : assets.Named)
    if (m == stored) m = a;
  for (auto& m : assets.Members)
    if (m == stored) m = a;
  if (Error err = save(assets, true, {}, c.id)) return httpx::Refuse(c.w, c.r, 500, err.Message());
  httpx::Page200HandlerFuncWithBody(c.w, c.r, json::MarshalData(Masked(*a)));
}

void deleteAsset(base::Call& c) {
  Assets& assets = *c.Kept<Work>().assets;
  AssetPtr a = assets.Find(c.id);
  if (!a) return httpx::Refuse(c.w, c.r, 404, "No asset found.");
  logx::Info.Printf("Deleting asset, ID:%+v", c.id);
  for (auto it = assets.Named.begin(); it != assets.Named.end();)
    it = it->second == a ? assets.Named.erase(it) : std::next(it);
  std::erase(assets.Members, a);
  logx::Debug.Printf("Deleting ID %+v from ES", c.id);
  es::Storage index(global::Elastic, kAssetsIndex, false, {}, std::chrono::seconds(2));
  if (Error err = index.Delete(c.id))
    return httpx::Refuse(c.w, c.r, 500, fmt::Sprintf("Error deleting from ES, error:%+v", err.Message()));
  if (Error err = save(assets, true, {}, std::nullopt))
    return httpx::Refuse(c.w, c.r, 500, fmt::Sprintf("Error saving assets file, error:%+v", err.Message()));
  httpx::Page204HandlerFunc(c.w, c.r);
}

base::Target assetsTarget(http::Request& r) {
  component::base::Route uc = component::base::RouteOf(r, kRelativeURI);
  const bool one = !uc.reqID.empty();
  return {.methods = one ? instanceHTTPInformationSchema() : collectionHTTPInformationSchema(),
          .collection = "Assets",
          .instance = "Assets",
          .kind = one ? "instance" : "collection",
          .id = std::move(uc.reqID),
          .addSlash = uc.needsRedirect && r.rawQuery.empty(),
          // A member's DELETE is carried out although its methods leave it out.
          .serveUnlisted = one};
}

const base::Resource& assetsResource() {
  static const base::Resource res{.name = "Assets",
                                  .target = assetsTarget,
                                  .document = assetsDocument,
                                  .methods = {{"HEAD", base::Access::Read, headAssets},
                                              {"PUT", base::Access::Admin, putAsset, kBodyLog},
                                              {"DELETE", base::Access::Admin, deleteAsset}}};
  return res;
}

}  // namespace

AssetsPtr NewAssets(http::Request& r, bool registerRoutes) {
  return newAssets(r, registerRoutes, false, base::IsAdmin(r, httpx::AdmittedUser(r)));
}

AssetsPtr NewAssetsLink(const std::string& deviceURL) {
  auto assets = std::make_shared<Assets>();
  assets->Bases = std::make_shared<base::Bases>();
  assets->Bases->Self = httpx::JoinURLAndURI(deviceURL, {kRelativeURI});
  return assets;
}

void Handler(base::Call& c) {
  base::Serve(assetsResource(), c);
  es::TrimAfterLargeAnswers();  // a large answer's memory goes back to the system
}

http::Handler RouteHandler() { return wrappedHandler(); }

}  // namespace veltrane::asset
