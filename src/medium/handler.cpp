// Requests on a device's Media: the frame's reads with the "smartlog" and
// "e6log" queries, the drives' E6 log bundles, and PUT.
#include <array>
#include <filesystem>
#include <mutex>

#include "global/paths.h"
#include "global/scratch.h"
#include "global/settings.h"
#include "global/uri.h"
#include "libs/logx/log.h"
#include "component/base/call.h"
#include "libs/netx/httpx/requestlog.h"
#include "libs/netx/httpx/transfer.h"
#include "libs/netx/httpx/writer.h"
#include "medium/e6log/e6log.h"
#include "medium/media.h"
#include "medium/redfish.h"
#include "medium/smartlog/reading.h"
#include "medium/smartlog/smartlog.h"
#include "component/base/resource.h"
#include "global/devicetype.h"
#include "platform/fmt/fmt.h"

namespace veltrane::medium {

namespace base = component::base;

namespace {

constexpr std::string_view kCollection = "Media";

// Bundle work of one device runs one request at a time; devices share a
// lock only by chance (a fixed set, so that no request grows it).
std::mutex& DeviceLock(const std::string& deviceID) {
  // The hash picks one of 16 mutexes, so two device IDs can map to the same one. They are not
  // recursive: a thread that holds one must not ask for another, even for a different device.
  static std::array<std::mutex, 16> locks;
  return locks[std::hash<std::string>{}(deviceID) % locks.size()];
}

// A request cleans up its device's earlier E6 directories once: a telemetry
// request builds the Media of every enclosure and keeps each bundle. The mark
// is a request header whose value only this process knows.
constexpr std::string_view kCleanedMark = "X-Veltrane-Media-E6-Cleanup";
const std::string& CleanedToken() {
  static const std::string token = [] {
    auto [id, err] = global::UUIDGenerator();
    return err ? std::string("cleaned") : id;
  }();
  return token;
}

std::string Fields(const logx::CmdError& e) { return fmt::Sprintf("{Stderr:%s ReturnCode:%d}", e.Stderr, e.ReturnCode); }

// The first value of the query parameter named `key` in any case, lower-cased.
std::string QueryValue(const http::Request& r, std::string_view key) {
  // Keys without a value are passed over, and only the first value of a match counts:
  // "SmartLog=True" yields "true". The cast to unsigned char is needed because tolower is
  // undefined for negative char values.
  for (const auto& [k, v] : r.Query()) {
    if (!http::EqualFold(k, key) || v.empty()) continue;
    std::string s = v.front();
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  return {};
}

}  // namespace

// Collects the E6 logs of one member, or of all members when `mediumID` is empty. For a named
// member E6Log sends the bundle itself and the loop ends there; otherwise the drives' bundles are
// gathered and packed into one outer archive. A telemetry request runs with a null writer, so
// nothing is answered and the directory stays. Get calls this to answer a query, Load while the
// Media is still being built. A non-zero return code does not tell whether an answer was already
// written.
logx::CmdError e6LogCheck(http::ResponseWriter* w, http::Request& r, Media& media, const std::string& mediumID) {
  const bool telemetry = r.requestURI.find("telemetry=true") != std::string::npos;
  http::ResponseWriter* out = telemetry ? nullptr : w;
  const std::string deviceID = component::base::RouteOf(r, "/Storage/Devices/").reqID;
  // Held until return. `remove` is declared later and so destroyed earlier, which keeps the
  // removal of the directory under the lock.
  std::lock_guard lock(DeviceLock(deviceID));

  const std::string prefix = "tirn_e6Logs_" + deviceID + "_media_";
  if (r.header.Get(kCleanedMark) != CleanedToken()) {
    // Has to come before MakeScratchDir, as the new directory's name starts with the same prefix.
    global::RemoveScratchEntries(prefix);
    r.header.Set(std::string(kCleanedMark), CleanedToken());
  }
  const std::string stamp = global::FileStamp();
  auto [dir, derr] = global::MakeScratchDir(prefix + stamp);
  if (derr) {
    logx::Error.Printf("Error creating E6 log directory: %v", derr);
    if (out) netx::httpx::Page500HandlerFuncWithMessage(*out, r, derr.Message());
    return {derr.Message(), 1};
  }
  // A bundle that is sent takes its directory with it.
  struct Remove {
    http::ResponseWriter* w;
    const std::string& dir;
    ~Remove() {
      if (!w) return;
      // Comes before remove_all because the answer may still depend on the archive inside the
      // directory. The error_code overload keeps a failed removal from throwing out of the
      // destructor.
      netx::httpx::KeepFileAnswerInMemory(*w);
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } remove{out, dir};

  std::vector<std::string> bundles;
  for (const auto& m : media.Members) {
    const std::string id = m->Base->ID.value_or("");
    if (!mediumID.empty() && id != mediumID) continue;
    // `download` is set only for a named member. In a collection run the single bundles must stay
    // unsent, since the outer archive is the answer.
    auto [path, cerr] = e6log::E6Log(out, r, m->DeviceHandle.value_or(""), id, PackageRunner(), dir, !mediumID.empty());
    if (!mediumID.empty()) {
      if (cerr.ReturnCode != 0) {
        logx::Warning.Printf("Warning: %s: E6 Log not supported for this medium: %+v", Fields(cerr), mediumID);
        return cerr;
      }
      return {};
    }
    if (cerr.ReturnCode != 0)
      logx::Warning.Printf("Warning: %s: E6 Log not supported for this medium: %+v", Fields(cerr), id);
    // Tests the path and not the return code: a drive whose directory read failed can still bring
    // a bundle that holds its note file.
    if (!path.empty()) bundles.push_back(path);
  }
  if (!mediumID.empty()) return {"", 1};  // no member of that ID
  const std::string name = "e6Log_" + deviceID + "_Media_Collection_" + stamp + ".tgz";
  http::ResponseWriter unused;
  Error err = netx::httpx::TarAndDownload(out ? *out : unused, r, bundles, name, dir, true, out != nullptr);
  for (const std::string& b : bundles) ::unlink(b.c_str());
  if (err) {
    if (out) netx::httpx::Page500HandlerFuncWithMessage(*out, r, err.Message());
    return {err.Message(), 1};
  }
  return {};
}

namespace {

// Made once and shared by all requests, so a caller must not alter the returned object.
std::shared_ptr<schema::HTTPInformationSchema> ReadOnlyMethods() {
  static const auto m = schema::NewHTTPInformationSchema(
      {403, 405, 429}, {}, {200, 304, 401, 403, 404, 429}, {}, {200, 401, 403, 404, 429}, {},  // DELETE GET HEAD
      {200, 403, 404, 429}, {}, {403, 405, 429}, {}, {403, 405, 429}, {});                     // OPTIONS POST PUT
  return m;
}

// Differs from ReadOnlyMethods only in the PUT codes, which gain 200, 400, 401, 404, 412 and 428
// and lose 405.
std::shared_ptr<schema::HTTPInformationSchema> WithPutMethods() {
  static const auto m = schema::NewHTTPInformationSchema(
      {403, 405, 429}, {}, {200, 304, 401, 403, 404, 429}, {}, {200, 401, 403, 404, 429}, {},
      {200, 403, 404, 429}, {}, {403, 405, 429}, {}, {200, 400, 401, 403, 404, 412, 428, 429}, {});
  return m;
}

// A member takes PUT only for a Redfish-proxied drive, never through the
// compute node's own tree.
bool PutAllowed(const base::Call& c) {
  if (!c.facts.proxied) return false;
  return !(global::DeviceType == global::DeviceComputeN && c.r.requestURI.find("/Compute/Devices/") != std::string::npos);
}

// The collection, or its one member for a request that names it.
schema::Document DocumentOf(Media& media, const std::string& id) {
  if (!id.empty() && media.Members.size() == 1) return media.Members.front();
  media.SortMembers();
  // The aliasing constructor with an empty owner gives a pointer that neither keeps `media` alive
  // nor deletes it, so the document must be used while the caller still holds the Media.
  return std::shared_ptr<Media>(std::shared_ptr<Media>{}, &media);
}

std::string NoInstances() { return fmt::Sprintf("%s is nil or %s has no instances.", kCollection, kCollection); }

// The checks run in a fixed order and the first that fails answers: ID, members, preconditions,
// body, JSON, then whether the drive is proxied. A local drive therefore gets 400 for malformed
// JSON and 405 only once the body parses. A request that passes ends in exactly one of two Redfish
// actions, LED or power state.
void Put(Media* media, base::Call& c, const std::string& id, const std::vector<std::string>& allowed,
         const std::string& model) {
  auto& w = c.w;
  auto& r = c.r;
  if (id.empty() || !media || media->Members.empty()) {
    if (id.empty()) return netx::httpx::Page405HandlerFuncWithMessage(w, r, "", "", allowed);
    return c.Refuse(404, NoInstances());
  }
  const bool proxied = c.facts.proxied;
  if (!proxied) {
    const std::string current = DocumentOf(*media, id).Data();
    // True means that the answer is already written, as with GetBodyFromRequest below.
    if (base::Conditional(w, r, allowed, current)) return;
  }
  std::string body;
  if (netx::httpx::GetBodyFromRequest(w, r, body)) return;
  Medium in;
  if (Error err = json::Unmarshal(body, in)) {
    const std::string msg =
        fmt::Sprintf("Error calling Unmarshal (invalid JSON) on body for Device:%s", netx::httpx::BodyEcho(body));
    logx::Error.Print(msg);
    return netx::httpx::Page400HandlerFuncWithMessage(w, r, msg);
  }
  const bool ledAsked = in.Base && in.Base->IndicatorLED && in.Base->IndicatorLED->ActivationState &&
                        in.Base->IndicatorLED->ActivationState->ID;
  const bool powerAsked = in.Base && in.Base->PowerState && in.Base->PowerState->ID;
  const int64_t ledID = ledAsked ? *in.Base->IndicatorLED->ActivationState->ID : 0;
  const int64_t powerID = powerAsked ? *in.Base->PowerState->ID : 0;
  // Only a proxied drive can be changed; every drive of this service's
  // own trees is read-only.
  if (!proxied) return netx::httpx::Page405HandlerFuncWithMessage(w, r, "", "", allowed);
  if (!ledAsked && !powerAsked) {
    const std::string msg = "Updateable fields were nil or the enclosure was not found.";
    logx::Error.Print(msg);
    return netx::httpx::Page400HandlerFuncWithMessage(w, r, msg);
  }
  if (media->Members.size() != 1) {
    const std::string msg = "No members found, or more than one member found.";
    logx::Error.Print(msg);
    return netx::httpx::Page404HandlerFuncWithMessage(w, r, msg);
  }
  const Medium& m = *media->Members.front();
  std::string storageID;
  if (m.Associations)
    if (auto it = m.Associations->find("Device"); it != m.Associations->end() && !it->second.empty())
      storageID = it->second.front();
  // A property must be present both in the body and on the drive. When the body asks for both,
  // only the LED is changed if the drive has one; the power state is taken if it has none.
  const bool led = ledAsked && m.Base && m.Base->IndicatorLED;
  const bool power = !led && powerAsked && m.Base && m.Base->PowerState;
  if (storageID.empty() || (!led && !power)) {
    const std::string msg = "Updateable fields were nil or the enclosure was not found.";
    logx::Error.Print(msg);
    return netx::httpx::Page400HandlerFuncWithMessage(w, r, msg);
  }
  // A capital U anywhere in the enclosure model refuses power changes; LED changes skip this test.
  if (power && model.find('U') != std::string::npos)
    return netx::httpx::Page400HandlerFuncWithMessage(w, r, "Error: Media Power State not supported");
  const bool done = led ? setRedfishDriveIndicatorLED(c, storageID, id, ledID)
                       : SetRedfishDrivePowerState(c, storageID, id, powerID);
  if (w.WroteHeader()) return;  // answered by the action's guard
  if (!done)
    return netx::httpx::Page400HandlerFuncWithMessage(
        w, r, led ? "Error modifying Media IndicatorLED" : "Error modifying Media Power State");
  netx::httpx::GenericHandlerFunc(w, r, 200, std::nullopt);
}

void Get(Media& media, base::Call& c) {
  // Looked at before "e6log", so a request with both set to "true" gets the SMART data and no
  // bundle.
  const std::string smart = QueryValue(c.r, "smartlog");
  if (smart == "true") {
    for (const auto& m : media.Members) {
      if (!c.id.empty() && m->Base->ID.value_or("") != c.id) continue;
      if (m->DeviceHandle) {
        auto res = smartlog::SmartLog(*m->DeviceHandle, PackageRunner());
        // A failed read leaves SmartLog unset, and the member is still listed.
        if (res.Err.ReturnCode == 0 && res.Document) m->SmartLog = json::RawJSON{*res.Document};
      }
      if (!c.id.empty()) break;
    }
    return netx::httpx::Page200HandlerFuncWithBody(c.w, c.r, DocumentOf(media, c.id).Data());
  }
  if (QueryValue(c.r, "e6log") == "true") {
    logx::CmdError err = e6LogCheck(&c.w, c.r, media, c.id);
    // e6LogCheck may already have answered 500, so the header test avoids a second answer. Without
    // an ID, errors are left to what e6LogCheck itself wrote.
    if (!c.id.empty() && err.ReturnCode != 0 && !c.w.WroteHeader()) {
      logx::Info.Printf("E6 Log retrieval possibly not supported or not found: %s", Fields(err));
      netx::httpx::Page404HandlerFuncWithMessage(c.w, c.r, "E6 Log retrieval possibly not supported or not found.");
    }
    return;
  }
  const std::string body = DocumentOf(media, c.id).Data();
  base::ServeTagged(c, body);
}

}  // namespace

// Handles PUT itself and leaves the other methods to base::Serve, which is why the PUT branch adds
// its own headers. `methods` feeds both paths, so the allowed methods agree between them; the PUT
// variant is used only when the request names a member and PutAllowed agrees.
void Handler(const std::shared_ptr<Media>& media, base::Call& call, const std::string& enclosureModel) {
  const component::base::Route uc = component::base::RouteOf(call.r, kCollection);
  if (uc.needsRedirect) return netx::httpx::Page301AddSlash(call.w, call.r);
  logx::Debug.Printf("CompID in URL:%+v", uc.reqID);
  const auto methods = !uc.reqID.empty() && PutAllowed(call) ? WithPutMethods() : ReadOnlyMethods();
  if (call.r.method == "PUT") {
    const std::vector<std::string> allowed = methods->AllowedMethods();
    netx::httpx::AddHeaders(call.w, call.r, allowed);
    return Put(media.get(), call, uc.reqID, allowed, enclosureModel);
  }
  base::Resource res;
  res.name = kCollection;
  res.target = [&](http::Request&) {
    return base::Target{.methods = methods,
                        .collection = kCollection,
                        .instance = "Medium",
                        .kind = uc.reqID.empty() ? "collection" : "instance",
                        .id = uc.reqID};
  };
  res.document = [&](base::Call& c) -> schema::Document {
    // GET below dereferences `media`, so a null one has to be refused here. An empty collection
    // passes this test when no ID was given.
    if (!media || (!c.id.empty() && media->Members.empty())) {
      c.Refuse(404, NoInstances());
      return {};
    }
    if (c.r.method == "OPTIONS") {
      // Shrinks the list in place. DocumentOf needs exactly one member to answer a named request
      // with that member, and the other drives are gone from this Media afterwards.
      if (media->Members.size() > 1) media->Members.resize(1);
      return DocumentOf(*media, c.id);
    }
    return {};
  };
  // HEAD and a bare OPTIONS answer before the collection is looked at.
  res.methods = {{"HEAD", base::Access::Read,
                  [](base::Call& c) { netx::httpx::GenericHandlerFunc(c.w, c.r, 200, std::nullopt); }},
                 {"GET", base::Access::Read, [&](base::Call& c) { Get(*media, c); }}};
  base::Serve(res, call);
}

}  // namespace veltrane::medium
