// The requests below a device's zone sets: the collection, one zone set and
// one zone of a zone set; putting a zone set in force, switching the power
// of a zone's drives, and zoning file uploads.
#include <malloc.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "component/base/resource.h"
#include "global/context.h"
#include "global/paths.h"
#include "global/settings.h"
#include "global/uri.h"
#include "libs/logx/log.h"
#include "component/base/call.h"
#include "libs/netx/httpx/requestlog.h"
#include "libs/netx/httpx/transfer.h"
#include "libs/netx/httpx/writer.h"
#include "platform/fmt/fmt.h"
#include "platform/json/dump.h"
#include "zoneset/zoneset.h"

namespace veltrane::zoneset {

namespace httpx = netx::httpx;
namespace base = component::base;

namespace {

constexpr std::string_view kMissingZoneID = "Missing ZoneID parameter in the request URI.";
constexpr std::string_view kUploadFile = "ZoneSet_Configuration.fwdl";
constexpr int64_t kUploadMemory = 16777216;
// A proxied enclosure whose storage document carries no zoning state gets a
// collection without an enclosure ID: there is nothing to address a change to.
constexpr std::string_view kNoZoningState = "the enclosure reports no zoning state";

// One upload file for every enclosure: saving and loading of two uploads
// never overlap.
std::mutex uploadMutex;

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The parts of the request path behind the collection.
struct Path {
  std::string compID;   // the zone set
  std::string next;     // "Zones" for a zone
  std::string nextID;   // the zone
  bool redirect = false;
  bool zones() const { return equalFold(next, "Zones"); }
};

Path splitPath(http::Request& r) {
  component::base::Route u = component::base::RouteOf(r, "ZoneSets");
  logx::Debug.Printf("CompID in URL:%+v", u.reqID);
  logx::Debug.Printf("URL NextRoute :%+v", u.nextRoute);
  logx::Debug.Printf("URL NextRouteID :%+v", u.nextRouteID);
  return {u.reqID, u.nextRoute, u.nextRouteID, u.needsRedirect};
}

ZoneSetPtr findSet(const ZoneSets& zs, std::string_view id) {
  for (const auto& m : zs.Members)
    if (m && m->ID && *m->ID == id) return m;
  return nullptr;
}

ZonePtr findZone(const ZoneSet& set, std::string_view id) {
  for (const auto& z : set.Zones)
    if (z && z->ID && *z->ID == id) return z;
  return nullptr;
}

// The body of a zone power request.
struct PowerRequest {
  std::optional<nlohmann::json> PowerState;
  static constexpr auto JSONFields() { return json::Describe(JSON_FIELD(PowerRequest, PowerState, json::Optional)); }
};

// The body of a proxied zoning file upload.
struct FileRequest {
  std::optional<nlohmann::json> ZoneSetsFile;
  static constexpr auto JSONFields() { return json::Describe(JSON_FIELD(FileRequest, ZoneSetsFile, json::Optional)); }
};


// A handler of one request, with the collection built for it.
class Requests {
 public:
  Requests(ZoneSets& zs, http::Request& r) : zs_(zs), path_(splitPath(r)) {}

  std::shared_ptr<schema::HTTPInformationSchema> Methods() const {
    if (!path_.compID.empty()) return instanceHTTPInformationSchema();
    if (fileType()) return collectionFileHTTPInformationSchema();
    return collectionHTTPInformationSchema();
  }
  bool fileType() const { return zs_.Type && zs_.Type->ID && *zs_.Type->ID == TypeCustomFileN; }

  base::Target Target() const {
    return {.methods = Methods(),
            .collection = "ZoneSets",
            .instance = "ZoneSet",
            .kind = path_.compID.empty() ? "collection" : "instance",
            .id = path_.compID,
            .addSlash = path_.redirect};
  }

  // The document of the request, or its answer when the path or the
  // method's own form answers it.
  schema::Document Document(base::Call& c) {
    if (!path_.next.empty() && !path_.zones()) {
      logx::Error.Printf("Resource not found: %s", c.r.path);
      httpx::Page404HandlerFuncWithMessage(c.w, c.r, "Resource not found.");
      return {};
    }
    if (c.r.method == "OPTIONS") {
      if (path_.zones()) {
        c.w.Header().Set("Allow", "GET,PUT,HEAD,OPTIONS");
        httpx::Page200HandlerFuncWithBody(c.w, c.r, zs_.InfoZones(component::base::TreeWordOf(c.r)));
        return {};
      }
      std::string body = zs_.toJSON(c.r, path_.compID);
      base::ServeTagged(c, body);
      return {};
      return {};
    }
    if (c.r.method == "GET" && path_.zones()) {
      if (path_.nextID.empty()) return c.BadRequest(kMissingZoneID), schema::Document();
      ZoneSetPtr set = findSet(zs_, path_.compID);
      if (!set) {
        c.BadRequest(fmt::Sprintf(
            "Zoneset ID %s does not match with any of the Zonesets. Failed to perform group power operation.",
            path_.compID));
        return {};
      }
      ZonePtr zone = findZone(*set, path_.nextID);
      if (!zone) {
        c.BadRequest(fmt::Sprintf("Zone ID %s does not match with any of the Zones.", path_.nextID));
        return {};
      }
      return zone;
    }
    // The data toJSON gives: the one zone set named, else the collection.
    std::shared_ptr<ZoneSets> self(std::shared_ptr<ZoneSets>(), &zs_);
    if (zs_.Members.size() == 1 && !path_.compID.empty()) return zs_.Members.front();
    return self;
  }

  void Put(base::Call& c) {
    if (path_.zones()) return ZonePower(c);
    std::string body;
    if (!c.Body(body, "Body was nil, or error getting body, on PUT")) return;
    ZoneSet in;
    if (!c.DecodeBody(body, in, "Device")) return;
    // Only a zone set put in force is a change; false changes nothing.
    if (!in.Active || !*in.Active) return c.BadRequest("The 'Active' attribute is invalid or nil.");
    if (!c.facts.proxied) {
      // An SES enclosure changes its zoning by a zoning file only.
      return c.BadRequest("Error modifying Active state");
    }
    if (zs_.encID.empty())
      return c.BadRequest("Error modifying Active state: " + std::string(kNoZoningState) + ".");
    switch (setRedfishZoningConfiguration(c, zs_.encID, path_.compID)) {
      case Outcome::Done:
        return httpx::GenericHandlerFunc(c.w, c.r, 200, std::nullopt);
      case Outcome::Failed:
        return httpx::Page400HandlerFuncWithMessage(c.w, c.r, "Error modifying Active state");
      case Outcome::Answered:
        return;
    }
  }

  void ZonePower(base::Call& c) {
    ZoneSetPtr set = findSet(zs_, path_.compID);
    if (!set)
      return c.BadRequest(fmt::Sprintf(
          "Zoneset ID %s does not match with any of the Zonesets. Failed to perform group power operation.",
          path_.compID));
    if (!set->Active.value_or(false))
      return c.BadRequest(fmt::Sprintf(
          "Zoneset ID %s is not enabled. Cannot perform group power state operation on this zoneset.",
          path_.compID));
    if (path_.compID == "0") return c.BadRequest("Cannot perform group power state operation when zoning is disabled.");
    std::string body;
    if (!c.Body(body, "Body was nil, or error getting body, on PUT")) return;
    PowerRequest in;
    if (!c.DecodeBody(body, in, "Zoneset Power State")) return;
    if (path_.nextID.empty()) return c.BadRequest(kMissingZoneID);
    const std::string missing =
        fmt::Sprintf("Missing PowerState parameter/key in the input for Zoneset Power State:%s", httpx::BodyEcho(body));
    if (!in.PowerState || !in.PowerState->is_object()) return c.BadRequest(missing);
    auto id = in.PowerState->find("ID");
    if (id == in.PowerState->end() || !id->is_number()) return c.BadRequest(missing);
    const double value = id->get<double>();
    const int64_t state = value >= -9.2e18 && value <= 9.2e18 ? static_cast<int64_t>(value) : -1;
    if (state != 2 && state != 4)
      return c.BadRequest(fmt::Sprintf(
          "Invalid or unsupported power state value %d. Cannot perform group power state operation.", state));
    ZonePtr zone = findZone(*set, path_.nextID);
    if (!zone)
      return c.BadRequest(fmt::Sprintf(
          "Zone ID %s does not match with any of the Zones. Failed to perform group power operation.", path_.nextID));

    // Drives are switched through the enclosure's Redfish service: on an
    // SES enclosure none can be.
    const bool redfish = c.facts.proxied;
    const Waits wt = CurrentWaits();
    int changed = 0;
    std::string failed;
    for (const auto& name : zone->Media) {
      bool ok = redfish && drivePowerState(c, zs_.encID, name, state);
      if (c.w.WroteHeader()) return;  // answered by the drive operation
      if (ok) {
        ++changed;
      } else {
        logx::Error.Printf("Unable to change power state of media with Device ID:%s", name);
        if (!failed.empty()) failed += ", ";
        failed += name;
      }
      if (redfish) std::this_thread::sleep_for(wt.betweenDrives);
    }
    std::string msg = fmt::Sprintf("Successfully changed power state of %d out of %d media in the zone.", changed,
                                   zone->Media.size());
    if (!failed.empty()) msg += " " + fmt::Sprintf("Falied to change the power state of media wih device ID(s) - %s", failed);
    logx::Error.Print(msg);
    if (changed == 0 && !zone->Media.empty()) return httpx::Page400HandlerFuncWithMessage(c.w, c.r, msg);
    c.w.Header().Set("Content-Type", "text/plain");
    httpx::GenericHandlerFunc(c.w, c.r, 200, msg);
  }

  void Post(base::Call& c) {
    if (c.facts.proxied) return PostRedfish(c);
    // Only the models with a loading sequence take a zoning file: for any
    // other nothing would load it, so nothing is taken.
    if (!ZoningUploadSupported(zs_.model))
      return c.Refuse(501, fmt::Sprintf("Zone Set Configuration upload is not supported on enclosure model %s: only "
                                        "models whose name holds \"H\" or \"U\" load a zoning file",
                                        zs_.model));
    std::unique_lock lock(uploadMutex, std::try_to_lock);
    if (!lock.owns_lock()) {
      logx::Error.Print("Error posting file, error:another Zone Set Configuration upload is in progress");
      return httpx::Page409HandlerFuncWithMessage(c.w, c.r, "A Zone Set Configuration upload is in progress.");
    }
    logx::Info.Print("Preparing to update the ZoneSet configuration");
    const std::string filePath = global::Ctx().paths.sesZoneSetUpload + "/" + std::string(kUploadFile);
    logx::Info.Print("Posting Zone Set Configuration file...");
    Error err = httpx::ProcessPost(c.w, c.r, filePath, kUploadMemory, "ZoneSetsFile", 0644);
    malloc_trim(0);
    if (err) {
      logx::Error.Printf("Error posting file, error:%s", err.Message());
      return;
    }
    logx::Info.Print("Zone Set Configuration file successfully posted");
    Finish(c, setSESZoningConfigurationImageFile(zs_.enclosureHandle, zs_.model, filePath));
  }

  void PostRedfish(base::Call& c) {
    std::string body;
    if (!c.Body(body, "Body was nil, or error getting body, on POST")) return;
    FileRequest in;
    (void)json::Unmarshal(body, in);  // a body that does not parse has no members
    if (!in.ZoneSetsFile || in.ZoneSetsFile->is_null())
      return c.BadRequest("Error calling Zone Set File Update, error: Invalid Parameter; missing ZoneSetsFile attribute");
    std::string uri = json::Text(*in.ZoneSetsFile);
    if (zs_.encID.empty())
      return c.BadRequest("Error uploading Zone Set Configuration File: " + std::string(kNoZoningState) + ".");
    Finish(c, setRedfishZoningConfigurationImageFile(c, zs_.encID, uri));
  }

  void Finish(base::Call& c, const Result& res) {
    if (res.outcome == Outcome::Done) {
      logx::Info.Print("Uploading Zone Set Configuration File successful");
      c.w.Header().Set("Location", zs_.Self.value_or(""));
      return httpx::GenericHandlerFunc(c.w, c.r, 201, std::nullopt);
    }
    if (res.outcome == Outcome::Answered) return;
    httpx::Page400HandlerFuncWithMessage(c.w, c.r, "Error uploading Zone Set Configuration File: " + res.text);
  }

  const Path& path() const { return path_; }

 private:
  ZoneSets& zs_;
  Path path_;
};

}  // namespace

void ZoneSets::Handler(base::Call& c) {
  auto& w = c.w;
  auto& r = c.r;
  auto req = std::make_shared<Requests>(*this, r);
  base::Resource res{.name = "ZoneSets",
                     .target = [req](http::Request&) { return req->Target(); },
                     .document = [req](base::Call& c) { return req->Document(c); },
                     .methods = {{"PUT", base::Access::Admin, [req](base::Call& c) { req->Put(c); }}}};

  // Two requests the common path does not carry: a proxied PUT (the
  // enclosure checks its own state, no If-Match) and a zoning upload, taken
  // on every path of a collection that accepts files.
  const bool redfishPut = r.method == "PUT" && c.facts.proxied;
  const bool upload = r.method == "POST" && req->fileType();
  if (!redfishPut && !upload) return base::Serve(res, c);

  base::Target t = req->Target();
  if (t.addSlash) return httpx::Page301AddSlash(w, r);
  c.allowed = t.methods->AllowedMethods();
  httpx::AddHeaders(w, r, c.allowed);
  if (!req->path().next.empty() && !req->path().zones()) {
    logx::Error.Printf("Resource not found: %s", r.path);
    return httpx::Page404HandlerFuncWithMessage(w, r, "Resource not found.");
  }
  if (upload) return req->Post(c);
  req->Put(c);
}

}  // namespace veltrane::zoneset
