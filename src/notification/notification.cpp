/*
 * Keeps notifications (mail alerts and SNMP traps) in one JSON file and serves them as a
 * collection and as single members. Records are not cached between requests: documents come from
 * load, which can mask the secrets, while changes go through Working, which holds the file's mutex
 * from the read to the save and sees the real secrets. In both cases collectionOf turns the stored
 * records into the request's collection, and save writes the whole document back. DoInit has to
 * run before schema documentation is produced, because it fills the enum lists shown there.
 */
#include "notification/notification.h"
#include "global/context.h"

#include <algorithm>

#include "component/base/resource.h"
#include "global/devicetype.h"
#include "global/paths.h"
#include "global/settings.h"
#include "global/uri.h"
#include "libs/goutil/goutil.h"
#include "libs/logx/log.h"
#include "component/base/call.h"
#include "libs/netx/httpx/requestlog.h"
#include "libs/netx/httpx/route.h"
#include "libs/netx/httpx/uri.h"
#include "libs/netx/httpx/writer.h"
#include "libs/schema/usage.h"
#include "platform/file/file.h"
#include "platform/fmt/fmt.h"

namespace veltrane::notification {

JSON_RECORD_DEFINE(Type)
JSON_RECORD_DEFINE(SMTPSettings)
JSON_RECORD_DEFINE(SNMPSettings)
JSON_RECORD_DEFINE(Distribution)
JSON_RECORD_DEFINE(Notification)
JSON_RECORD_DEFINE(Notifications)

namespace httpx = netx::httpx;
namespace base = component::base;

namespace {

constexpr std::string_view kRelativeURI = "Notifications";
// Logged when a change comes without a readable body (400 answered).
constexpr std::string_view kBodyLog = "Body was nil, or error getting body, on PUT/POST";
// The two limits serve both the documented schema and the checks in change, so what is announced
// and what is enforced stay the same.
constexpr std::size_t kNameMax = 64;
constexpr std::size_t kDescriptionMax = 256;

// The supported types as schema enums, written by DoInit and read by Type::Documented.
struct Enums {
  std::vector<schema::EnumValue> typeIDs;
  std::vector<schema::EnumValue> typeNames;
};
Enums& enums() {
  static Enums e;
  return e;
}

// Replaces only a secret that is present, so a reader can still tell an unset one from a set one.
// keepMasked recognises the same text when a client sends it back.
void maskSecret(std::optional<std::string>& s) {
  if (s) *s = std::string(kMask);
}

}  // namespace

// Source of the names that NewType gives and of the enum lists in the documentation. change
// compares with the two constants itself, so a new type has to be added there as well.
const std::map<int64_t, std::string>& notificationTypeMap() {
  static const std::map<int64_t, std::string> m = {{kSMTPAlert, "SMTPAlert"}, {kSNMPTrap, "SNMPTrap"}};
  return m;
}

// Guards the file: load holds it for one read, Working for a whole read, change and save. It is
// not recursive, so code that already holds it must call loadLocked, as load would deadlock.
std::mutex& notificationsMutex() {
  static std::mutex m;
  return m;
}

// Uses assign, so a second call replaces the lists instead of doubling them. It takes no lock and
// belongs at start-up.
void DoInit() {
  auto [ids, names] = goutil::EnumsFromMapIntString(notificationTypeMap());
  Enums& e = enums();
  e.typeIDs.assign(ids.begin(), ids.end());
  e.typeNames.assign(names.begin(), names.end());
}

// The name is read-only because NewType derives it from the ID. A schema pointer may be null,
// hence the tests.
void Type::Documented() {
  if (IDSchema) IDSchema->SchemaEnum = enums().typeIDs;
  if (NameSchema) {
    NameSchema->SchemaEnum = enums().typeNames;
    NameSchema->SchemaReadOnly = true;
  }
}

// The dates are read-only because change sets them from the clock and does not take over values
// sent by a client.
void Notification::Documented() {
  if (NameSchema) {
    NameSchema->SchemaMinLength = 1;
    NameSchema->SchemaMaxLength = kNameMax;
  }
  if (DescriptionSchema) DescriptionSchema->SchemaMaxLength = kDescriptionMax;
  if (CreateDateSchema) CreateDateSchema->SchemaReadOnly = true;
  if (LastModifiedSchema) LastModifiedSchema->SchemaReadOnly = true;
}

// Formats only the link, the ID and the name, which leaves the settings and their secrets out of
// the text.
std::string Notification::String() const {
  base::Base common;
  common.Self = Self;
  common.ID = ID;
  common.Name = Name;
  return common.String();
}

std::string Notifications::Usage(const std::string& tree) {
  const std::string url =
      schema::UsageURL(tree, "Notifications/");
  return schema::RenderUsage(
      {.resource = "Notifications Collection",
       .uri = "/Notifications/",
       .purpose = schema::UsageCollectionPurpose("Notifications", "Notification", true),
       .examples = {schema::UsageGet(url), schema::UsagePost(url, "{<Notification attributes>}",
                                                             "201 Created with Location URI of new Notification")}});
}

std::string Notification::Info() {
  const std::string url =
      schema::UsageURL(global::GetDeviceType(), "Notifications/0f8fad5b-d9cb-469f-a165-70867728950e/");
  return schema::RenderUsage(
      {.resource = "Notification Instance",
       .uri = "/Notifications/{ID}/ (ID = unique identifier for the Notification)",
       .purpose = "The purpose of the Notification Instance is to manage an existing notification of the Device.",
       .examples = {schema::UsageGet(url), schema::UsagePut(url, "{<Notification attributes>}", "200 OK"),
                    schema::UsageDelete(url)}});
}

// The collection offers POST but not PUT, the reverse of the instance table below; change enforces
// the same split through the ID.
std::shared_ptr<schema::HTTPInformationSchema> collectionHTTPInformationSchema() {
  static const auto m = schema::NewHTTPInformationSchema(
      {403, 405, 429}, {}, {200, 304, 401, 403, 404, 429}, {}, {200, 401, 403, 404, 429}, {}, {200, 403, 404, 429}, {},
      {201, 400, 401, 403, 409, 429}, {}, {403, 405, 429}, {});
  return m;
}

// Each call returns the same object, so the members of a collection share one method table.
std::shared_ptr<schema::HTTPInformationSchema> instanceHTTPInformationSchema() {
  static const auto m = schema::NewHTTPInformationSchema(
      {204, 401, 403, 404, 409, 412, 428, 429}, {}, {200, 304, 401, 403, 404, 429}, {}, {200, 401, 403, 404, 429}, {},
      {200, 403, 404, 429}, {}, {403, 405, 429}, {}, {200, 400, 401, 403, 404, 412, 428, 429}, {});
  return m;
}

// ---- records ----

std::shared_ptr<notification::Type> NewType(NotificationTypeN nt) {
  auto t = std::make_shared<notification::Type>();
  t->ID = nt;
  auto it = notificationTypeMap().find(nt);
  // A type that is not in the map keeps its number and gets no name.
  if (it != notificationTypeMap().end()) t->Name = it->second;
  return t;
}

// Copies the settings and drops the Schema member, so one sent by a client is not stored with the
// record.
std::shared_ptr<notification::SMTPSettings> NewSMTPSettings(const notification::SMTPSettings& in) {
  auto s = std::make_shared<notification::SMTPSettings>(in);
  s->Schema.reset();
  return s;
}

// Secrets are copied as they stand, so a mask in the input must have been resolved or refused
// before this call.
std::shared_ptr<notification::SNMPSettings> NewSNMPSettings(const notification::SNMPSettings& in) {
  auto s = std::make_shared<notification::SNMPSettings>(in);
  s->Schema.reset();
  return s;
}

// Takes over Name and Recipients only; anything else in the input is left behind.
DistributionPtr NewDistribution(const Distribution& in) {
  auto d = std::make_shared<Distribution>();
  d->Name = in.Name;
  d->Recipients = in.Recipients;
  return d;
}

// A null entry stays null in its place, so the result has the size and order of the input.
std::vector<DistributionPtr> NewDistributions(const std::vector<DistributionPtr>& in) {
  std::vector<DistributionPtr> out;
  out.reserve(in.size());
  for (const auto& d : in) out.push_back(d ? NewDistribution(*d) : nullptr);
  return out;
}

// Checks nothing itself: change has validated the values before. The dates are left unset and the
// record belongs to no collection until the caller adds it. When no UUID can be made, the pointer
// is null and the error is set.
std::pair<NotificationPtr, Error> NewNotification(const std::string& name, const std::string& description,
                                                  NotificationTypeN type,
                                                  const std::vector<DistributionPtr>& distributions,
                                                  const notification::SMTPSettings& smtp,
                                                  const notification::SNMPSettings& snmp) {
  auto [id, err] = global::UUIDGenerator();
  if (err) return {nullptr, err};
  auto n = std::make_shared<Notification>();
  n->HTTPInformationSchema = instanceHTTPInformationSchema();
  n->ID = id;
  n->Name = name;
  n->Description = description;
  n->Type = NewType(type);
  n->Distributions = NewDistributions(distributions);
  n->SMTPSettings = NewSMTPSettings(smtp);
  n->SNMPSettings = NewSNMPSettings(snmp);
  return {n, {}};
}

// ---- the file ----

NotificationsPtr loadLocked(bool maskSensitive, Error* unreadable) {
  // The caller must hold notificationsMutex. The returned collection is never null; the error
  // tells a file that cannot be read from one that is absent or empty, both of which simply mean
  // no notifications.
  if (unreadable) *unreadable = {};
  auto out = std::make_shared<Notifications>();
  const std::string& path = global::Ctx().paths.notifications;
  std::string text;
  Error why;
  const file::Found found =
      path.empty() ? file::Found::Missing : file::ReadRegular(path, file::kStoredDocumentLimit, text, why);
  if (found == file::Found::Missing) {
    logx::Debug.Print("No notifications file found.");
    return out;
  }
  // A caller that passes no error pointer gets an empty collection here, and only the log tells
  // why.
  if (found == file::Found::Refused) {
    logx::Error.Printf("Notifications file not read: %s", why.Message());
    if (unreadable) *unreadable = why;
    return out;
  }
  logx::Debug.Printf("Notifications file found: %+v", path);
  if (text.empty()) {
    logx::Debug.Print("Notifications file found but is empty");
    return out;
  }
  Notifications::Stored stored;
  // A decoding error does not end the function: what stored holds is still adopted, so a plain
  // listing can show it, while the error makes the changing requests refuse.
  if (Error err = json::Unmarshal(text, stored)) {
    // The file's text may hold secrets: the log leaves it out.
    logx::Error.Printf("Error calling Unmarshal (invalid JSON) on body for Notifications:%s", err.Message());
    if (unreadable) *unreadable = Error(global::PersistNotificationsFileName + " does not decode: " + err.Message());
  }
  out->Adopt(std::move(stored), [maskSensitive](const std::string& id, const NotificationPtr& n) {
    logx::Debug.Printf("Adding Member from Notifications file, ID:%+v", id);
    if (!maskSensitive) return n;
    // A copy: the stored record stays as read.
    auto masked = std::make_shared<Notification>(*n);
    // Copying the notification copies only the pointers to its settings, so each settings record
    // needs its own copy before masking. Otherwise the mask would overwrite the stored secrets.
    if (n->SMTPSettings) {
      masked->SMTPSettings = std::make_shared<notification::SMTPSettings>(*n->SMTPSettings);
      maskSecret(masked->SMTPSettings->Password);
    }
    // The checks for masks in change name the same secrets as this function; a new secret field
    // has to be added in both places.
    if (n->SNMPSettings) {
      masked->SNMPSettings = std::make_shared<notification::SNMPSettings>(*n->SNMPSettings);
      maskSecret(masked->SNMPSettings->AuthenticationPassphrase);
      maskSecret(masked->SNMPSettings->PrivacyPassphrase);
      maskSecret(masked->SNMPSettings->Community);
    }
    return masked;
  });
  return out;
}

// Holds the lock for the read alone. A change must use Working instead, since another request
// could save between this read and a later write.
NotificationsPtr load(bool maskSensitive, Error* unreadable) {
  std::lock_guard lk(notificationsMutex());
  return loadLocked(maskSensitive, unreadable);
}

// Rewrites the file from the collection's maps, so the caller must hold the mutex and must have
// loaded the file whole. Members is emptied first and cannot be used for an answer afterwards.
// With ntfcnSave false everything happens except the write.
Error Notifications::save(bool ntfcnSave) {
  Members.clear();
  // The whole collection: its link and the two maps.
  Notifications doc;
  doc.Bases = Bases;
  doc.Named = Named;
  doc.HiddenMap = HiddenMap;
  const std::string text = json::Marshal(doc);
  if (!ntfcnSave) return {};
  // Mode 0600 keeps other users of the system from reading the file, which holds passwords and
  // community strings. The size limit is the same one that loadLocked reads with.
  if (Error err = file::WriteBounded(global::Ctx().paths.notifications, text, 0600, file::kStoredDocumentLimit)) {
    logx::Error.Printf("Error persisting notification data:%+v", err.Message());
    return Error("Error persisting notification data:" + err.Message());
  }
  return {};
}

// ---- the collection of a request ----

namespace {

// Declared ahead because of a circle: the handler needs the resource, whose functions use
// collectionOf, which in turn needs the handler.
const base::Resource& notificationsResource();

const http::Handler& wrappedHandler() {
  static const http::Handler h = base::Handler(notificationsResource());
  return h;
}

// Builds the request's collection from a loaded one.
NotificationsPtr collectionOf(http::Request& r, NotificationsPtr loaded, bool registerRoutes) {
  // Gets one entry per member, even for a member without an ID, so the list keeps the length and
  // order of Members.
  std::vector<std::string> ids;
  ids.reserve(loaded->Members.size());
  for (const auto& m : loaded->Members) {
    ids.push_back(m->ID.value_or(""));
    logx::Debug.Printf("NewNotifications loaded from file Notification with ID:%v", ids.back());
  }
  // Works out from the request which IDs are selected. The handler is passed only when routes are
  // to be registered; the request functions below pass false.
  auto bss = base::New(r, kRelativeURI, ids, {}, registerRoutes ? wrappedHandler() : http::Handler(), registerRoutes);
  auto out = std::make_shared<Notifications>();
  out->Bases = bss;
  out->Bases->HTTPInformationSchema = collectionHTTPInformationSchema();
  // The loaded collection is moved from and must not be used after this. Each selected member gets
  // its link, its ID and the instance methods for this request.
  out->TakeSelected(std::move(*loaded), bss->Selected, [](Notification& m, const base::Base& b) {
    m.Self = b.Self;
    m.ID = b.ID;
    m.HTTPInformationSchema = instanceHTTPInformationSchema();
  });
  return out;
}

}  // namespace

// Passes no error pointer to load, so here an unreadable file looks like a collection without
// members and is reported in the log only.
NotificationsPtr NewNotifications(http::Request& r, bool maskSensitive, bool registerRoutes) {
  return collectionOf(r, load(maskSensitive), registerRoutes);
}

// ---- the handler ----

namespace {

base::Target notificationsTarget(http::Request& r) {
  component::base::Route uc = component::base::RouteOf(r, kRelativeURI);
  logx::Debug.Printf("ID in URL:%+v", uc.reqID);
  // Worked out before reqID is moved into the target below. A path with an ID addresses an
  // instance, one without addresses the collection.
  const bool one = !uc.reqID.empty();
  return {.methods = one ? instanceHTTPInformationSchema() : collectionHTTPInformationSchema(),
          .collection = "Notifications",
          .instance = "Notification",
          .kind = one ? "instance" : "collection",
          .id = std::move(uc.reqID),
          .addSlash = uc.needsRedirect};
}

// The documentation example an OPTIONS without credentials gets: no stored
// data, only the records' shape.
schema::Document documentationOnly(bool one) {
  // Empty settings and one empty distribution are put in so that the nested records are present in
  // the example.
  auto n = std::make_shared<Notification>();
  n->HTTPInformationSchema = instanceHTTPInformationSchema();
  n->Type = NewType(kSMTPAlert);
  n->SMTPSettings = std::make_shared<notification::SMTPSettings>();
  n->SNMPSettings = std::make_shared<notification::SNMPSettings>();
  n->Distributions = std::vector<DistributionPtr>{std::make_shared<Distribution>()};
  if (one) return n;
  auto c = std::make_shared<Notifications>();
  c->Members.push_back(n);
  return c;
}

// The paths below the collection that name no notification; true when the
// request was answered.
bool routeRefused(base::Call& c) {
  // True means that the answer has been written, so the caller must return without writing
  // another.
  const std::string jobID = component::base::RouteOf(c.r, "Jobs").reqID;
  if (!jobID.empty()) {
    logx::Debug.Printf("Invalid device ID, ID:%s", jobID);
    httpx::Page400HandlerFuncWithMessage(c.w, c.r, fmt::Sprintf("Invalid device ID, ID:%s", jobID), {});
    return true;
  }
  component::base::Route uc = component::base::RouteOf(c.r, kRelativeURI);
  // A further path segment below the collection is answered with 404 unless the route is the full
  // form.
  if (!uc.nextRoute.empty() && !uc.full) {
    httpx::Refuse(c.w, c.r, 404, "Notifications default route, no valid ID or component found in URI.");
    return true;
  }
  return false;
}

// The headers alone, whatever the ID: nothing is read.
void headNotifications(base::Call& c) {
  if (routeRefused(c)) return;
  httpx::Page200HandlerFuncWithBody(c.w, c.r, std::nullopt);
}

// An empty document means that a refusal has already been written to the response.
schema::Document notificationsDocument(base::Call& c) {
  const bool one = !c.id.empty();
  if (routeRefused(c)) return {};
  // Tested before the file is loaded, so a caller without credentials learns neither stored values
  // nor whether an ID exists.
  if (c.r.method == "OPTIONS" && c.user.empty()) return documentationOnly(one);
  Error unreadable;
  // The mask flag is set, so no stored secret reaches an answer. The lock is free again once load
  // returns.
  NotificationsPtr answer = collectionOf(c.r, load(true, &unreadable), false);
  // A GET of the whole collection goes on in spite of the error and shows what could be read,
  // possibly nothing.
  if (unreadable && (one || c.r.method != "GET")) {
    // No member is known absent, and nothing is changed, while the file
    // cannot be read.
    httpx::Refuse(c.w, c.r, 503,
                  fmt::Sprintf("Error reading the notifications file (%s); nothing was changed.", unreadable.Message()));
    return {};
  }
  // collectionOf keeps only the selected members, so none left for a named ID means that it is not
  // stored.
  if (one && answer->Members.empty()) {
    httpx::Refuse(c.w, c.r, 404, fmt::Sprintf("Notification ID doesn't exist: %s", c.id));
    return {};
  }
  // Takes only the links and the members; the maps used for storing stay out of the answer.
  auto copy = std::make_shared<Notifications>();
  copy->Bases = answer->Bases;
  copy->Members = answer->Members;
  if (c.r.method == "OPTIONS") {
    // A short example: the first member with its first distribution.
    if (!copy->Members.empty()) {
      auto first = std::make_shared<Notification>(*copy->Members.front());
      // The vector belongs to this copy, so cutting it to one entry leaves the loaded record
      // alone.
      if (first->Distributions && first->Distributions->size() > 1) first->Distributions->resize(1);
      copy->Members = {first};
      if (one) return first;
    }
    return copy;
  }
  if (one && copy->Members.size() == 1) return copy->Members.front();
  copy->Sort();
  return copy;
}

bool isMask(const std::optional<std::string>& s) { return s && *s == kMask; }

// A secret given as the mask stands for the stored one only while it still
// goes where it went (`sameDestination`): then the stored value takes its
// place. False when it would follow a new destination.
bool keepMasked(std::optional<std::string>& given, const std::optional<std::string>& stored, bool sameDestination) {
  // Example with "abc" stored: the mask becomes "abc" for the same destination and gives false for
  // a new one. A new value such as "xyz", or no value at all, is left as given and accepted.
  if (!isMask(given)) return true;
  if (!sameDestination) return false;
  given = stored;
  return true;
}

// Writes the working copy and answers `ok`, or 500 with the save's text.
void saveAndAnswer(base::Call& c, Notifications& work, int ok, const std::string& location = {}) {
  if (Error err = work.save(true)) {
    if (file::OverBound(err)) return httpx::Refuse(c.w, c.r, 507, err.Message());
    httpx::Page500HandlerFuncWithMessage(c.w, c.r, err.Message(), {});
    return;
  }
  // Reached only after the write returned without an error, so a client is told of success only
  // for a saved change.
  if (ok == 201) {
    c.w.Header().Set("Location", location);
    httpx::Page201HandlerFuncWithBody(c.w, c.r, std::nullopt);
  } else if (ok == 204) {
    httpx::Page204HandlerFunc(c.w, c.r);
  } else {
    httpx::Page200HandlerFuncWithBody(c.w, c.r, std::nullopt);
  }
}

// The working copy under the lock, or 503 naming the file while it cannot
// be read back whole (a rewrite would drop what it holds).
struct Working {
  // Declared first, so the mutex is locked before the constructor reads the file and is released
  // after work is destroyed. No other change can come between the read and the save.
  std::unique_lock<std::mutex> lock{notificationsMutex()};
  NotificationsPtr work;
  // False means that the 503 is already written, and the caller may only return.
  bool ok = false;
  explicit Working(base::Call& c) {
    Error unreadable;
    // Calls loadLocked because the lock is already held, and asks for unmasked records, since save
    // would otherwise write the masks over the real secrets.
    work = collectionOf(c.r, loadLocked(false, &unreadable), false);
    if (unreadable) {
      httpx::Refuse(c.w, c.r, 503, fmt::Sprintf("Error reading the notifications file (%s); nothing was changed.",
                                                unreadable.Message()));
      return;
    }
    ok = true;
  }
};

void deleteNotification(base::Call& c) {
  Working wk(c);
  if (!wk.ok) return;
  Notifications& work = *wk.work;
  // Tested before anything is erased, so an unknown ID does not cause the file to be rewritten.
  if (!work.Find(c.id)) {
    httpx::Refuse(c.w, c.r, 404, "No notification found.");
    return;
  }
  logx::Info.Printf("Deleting notification, ID:%+v", c.id);
  // Compares the ID inside each record, not the map key. erase returns the next position, which is
  // needed because the erased iterator is no longer valid.
  for (auto it = work.Named.begin(); it != work.Named.end();) {
    if (it->second && it->second->ID == c.id)
      it = work.Named.erase(it);
    else
      ++it;
  }
  if (Error err = work.save(true)) {
    if (file::OverBound(err)) return httpx::Refuse(c.w, c.r, 507, err.Message());
    httpx::Refuse(c.w, c.r, 500, fmt::Sprintf("Error saving notifications file, error:%+v", err.Message()));
    return;
  }
  httpx::Page204HandlerFunc(c.w, c.r);
}

// Compares exactly, so names that differ only in case are different. A record being renamed is in
// the map too, so PUT has to allow for its own name.
bool nameTaken(const Notifications& work, const std::string& name) {
  for (const auto& [id, n] : work.Named)
    if (n && n->Name && *n->Name == name) return true;
  return false;
}

// With the limit at 64, a size of 64 passes; 0 and 65 do not.
bool badNameLength(const std::string& name) { return name.empty() || name.size() > kNameMax; }

// Creates on POST and updates on PUT. The file is written only by the last step of each branch, so
// any refusal before that leaves it as it was.
void change(base::Call& c) {
  std::string body;
  // The body is read before the lock is taken, so a slow client does not hold up other requests
  // that need the file.
  if (!c.Body(body, kBodyLog)) return;
  const bool post = c.r.method == "POST";
  // True for a POST with an ID and for a PUT without one; both get 405.
  if (post == !c.id.empty()) return httpx::Page405HandlerFuncWithMessage(c.w, c.r, "", "", c.refused);
  Working wk(c);
  if (!wk.ok) return;
  Notifications& work = *wk.work;
  Notification in;
  if (Error err = json::Unmarshal(body, in)) {
    // The body may hold secrets, so the log gets only this fixed text.
    logx::Error.Print("Error calling Unmarshal (invalid JSON) on body for Notification");
    httpx::Page400HandlerFuncWithMessage(
        c.w, c.r,
        fmt::Sprintf("Error calling Unmarshal (invalid JSON) on body for Notification:%s", httpx::BodyEcho(body)), {});
    return;
  }
  const auto bad = [&](const std::string& msg) { httpx::Refuse(c.w, c.r, 400, msg); };
  const std::string nameLength =
      fmt::Sprintf("Invalid Name length; must be %d to %d characters.", 1, static_cast<int>(kNameMax));
  const std::string descriptionLength = fmt::Sprintf(
      "Invalid Notification Description length; must be %d characters or less.", static_cast<int>(kDescriptionMax));

  // These become mail headers: a line break would start a header of its own.
  bool breaks = false;
  const auto hasBreak = [](const std::optional<std::string>& v) {
    return v && v->find_first_of("\r\n") != std::string::npos;
  };
  // Runs ahead of the split into POST and PUT, so it covers both.
  if (in.SMTPSettings) breaks = hasBreak(in.SMTPSettings->From) || hasBreak(in.SMTPSettings->Subject);
  if (in.Distributions)
    for (const DistributionPtr& d : *in.Distributions)
      if (d && d->Recipients)
        for (const std::string& to : *d->Recipients) breaks = breaks || hasBreak(to);
  if (breaks) return bad("Invalid Notification; From, Subject and Recipients must not hold a CR or LF.");

  if (post) {
    if (!in.Type) return bad("Type entry is required.");
    // Only the ID counts; a type name in the body is ignored, and NewType looks up the stored one.
    if (!in.Type->ID || (*in.Type->ID != kSMTPAlert && *in.Type->ID != kSNMPTrap))
      return bad("A valid Type ID entry is required. Supported values are 1 (SMTPAlert) and 2 (SNMPTrap).");
    const NotificationTypeN type = *in.Type->ID;
    if (!in.Name) {
      logx::Error.Print("Missing required parameter: 'Name'");
      httpx::Page400HandlerFuncWithMessage(
          c.w, c.r, fmt::Sprintf("Missing required parameter: 'Name': %s", httpx::BodyEcho(body)), {});
      return;
    }
    if (badNameLength(*in.Name)) return bad(nameLength);
    // A missing description becomes empty text, so the dereferences below are valid.
    if (!in.Description) in.Description = "";
    if (in.Description->size() > kDescriptionMax) return bad(descriptionLength);
    if (type == kSMTPAlert && !in.SMTPSettings)
      return bad("Invalid Notification; SMTP Settings (Email) entry is required.");
    // A trap has no mail settings, so an empty record replaces whatever was sent. Together with
    // the mirror case for mail below, this leaves both settings pointers set for either type,
    // which the mask checks and the NewNotification call rely on.
    if (type == kSNMPTrap) in.SMTPSettings = std::make_shared<notification::SMTPSettings>();
    if (type == kSNMPTrap && !in.SNMPSettings)
      return bad("Invalid Notification; SNMP Settings (SNMP Trap) entry is required.");
    if (type == kSMTPAlert) in.SNMPSettings = std::make_shared<notification::SNMPSettings>();
    if (type == kSMTPAlert && (!in.Distributions || in.Distributions->empty()))
      return bad("Invalid Notification; at least one distribution entry is required.");
    // Distributions belong to mail alerts only; any sent with a trap are dropped.
    if (type == kSNMPTrap) in.Distributions.reset();
    // The mask stands for a stored secret; a new notification has none.
    if (isMask(in.SMTPSettings->Password) || isMask(in.SNMPSettings->AuthenticationPassphrase) ||
        isMask(in.SNMPSettings->PrivacyPassphrase) || isMask(in.SNMPSettings->Community))
      return bad("Invalid Notification; '*******' is not a valid value.");
    // The lock held by wk keeps a free name free until the save.
    if (nameTaken(work, *in.Name)) {
      const std::string msg = fmt::Sprintf("Notification Name '%+v' already exists.", *in.Name);
      logx::Warning.Print(msg);
      httpx::Page409HandlerFuncWithMessage(c.w, c.r, msg, {});
      return;
    }
    auto [n, err] = NewNotification(*in.Name, *in.Description, type,
                                    in.Distributions.value_or(std::vector<DistributionPtr>{}), *in.SMTPSettings,
                                    *in.SNMPSettings);
    if (err) return httpx::Refuse(c.w, c.r, 500, err.Message());
    // The call above turned the missing list into an empty one; this restores "none" for a trap.
    if (type == kSNMPTrap) n->Distributions.reset();
    // Read once, so both dates of a new record are equal.
    const std::string now = global::GetTimestamp();
    n->CreateDate = now;
    n->LastModified = now;
    // save writes the Named map and not Members, so the new record has to be entered here under
    // its ID to reach the file.
    work.Named[*n->ID] = n;
    const std::string location = httpx::JoinURLAndURI(httpx::ProtocolHostPort(c.r), {c.r.path, *n->ID});
    return saveAndAnswer(c, work, 201, location);
  }

  // PUT: the type never changes.
  if (in.Name && badNameLength(*in.Name)) return bad(nameLength);
  if (in.Description && in.Description->size() > kDescriptionMax) return bad(descriptionLength);
  // The edits below go through this pointer into the working copy, which is then saved.
  NotificationPtr target = work.Find(c.id);
  if (!target) return httpx::Refuse(c.w, c.r, 404, "No notification found.");
  // The last test lets a client send the present name back unchanged; without it the record would
  // clash with itself.
  if (in.Name && nameTaken(work, *in.Name) && target->Name != in.Name) {
    const std::string msg = fmt::Sprintf("Notification Name '%+v' already exists.", *in.Name);
    logx::Warning.Print(msg);
    httpx::Page409HandlerFuncWithMessage(c.w, c.r, msg, {});
    return;
  }
  // Missing settings are treated as an empty record, so the comparisons below need no null tests.
  const notification::SMTPSettings storedSMTP = target->SMTPSettings ? *target->SMTPSettings : notification::SMTPSettings{};
  const notification::SNMPSettings storedSNMP = target->SNMPSettings ? *target->SNMPSettings : notification::SNMPSettings{};
  // A masked secret is kept for the same server and account only: sent
  // on to a new one it would hand the stored secret to whoever runs it.
  if (const auto* smtp = in.SMTPSettings.get()) {
    // The settings are compared as sent, so leaving out a field that was stored counts as a change
    // of destination.
    const bool same = smtp->Server == storedSMTP.Server && smtp->Port == storedSMTP.Port &&
                      smtp->Username == storedSMTP.Username;
    if (!keepMasked(in.SMTPSettings->Password, storedSMTP.Password, same))
      return bad("Invalid Notification; the SMTP Password must be given again when the Server, Port or Username "
                 "changes.");
  }
  if (const auto* snmp = in.SNMPSettings.get()) {
    const bool same = snmp->TargetIP == storedSNMP.TargetIP && snmp->TargetPort == storedSNMP.TargetPort &&
                      snmp->UserName == storedSNMP.UserName;
    // Stops at the first secret that is refused. Earlier ones may have been filled in by then, but
    // only in the parsed input, which is dropped unsaved.
    if (!keepMasked(in.SNMPSettings->AuthenticationPassphrase, storedSNMP.AuthenticationPassphrase, same) ||
        !keepMasked(in.SNMPSettings->PrivacyPassphrase, storedSNMP.PrivacyPassphrase, same) ||
        !keepMasked(in.SNMPSettings->Community, storedSNMP.Community, same))
      return bad("Invalid Notification; the SNMP Community and pass phrases must be given again when the TargetIP, "
                 "TargetPort or UserName changes.");
  }
  // Editing starts only here, after the last check. Type and CreateDate are left alone.
  target->LastModified = global::GetTimestamp();
  if (in.Name) target->Name = in.Name;
  if (in.Description) target->Description = in.Description;
  // Settings are replaced whole, not merged: a password left out of the sent record is gone
  // afterwards, whereas a masked one was restored above. A settings record absent from the body
  // stays as stored.
  if (in.SMTPSettings) target->SMTPSettings = NewSMTPSettings(*in.SMTPSettings);
  if (in.SNMPSettings) target->SNMPSettings = NewSNMPSettings(*in.SNMPSettings);
  if (in.Distributions) target->Distributions = NewDistributions(*in.Distributions);
  saveAndAnswer(c, work, 200);
}

const base::Resource& notificationsResource() {
  // POST and PUT share one function, which tells them apart by method and ID. Changes need admin
  // access, while HEAD needs read access only.
  static const base::Resource res{.name = "Notifications",
                                  .target = notificationsTarget,
                                  .document = notificationsDocument,
                                  .methods = {{"HEAD", base::Access::Read, headNotifications},
                                              {"POST", base::Access::Admin, change, kBodyLog},
                                              {"PUT", base::Access::Admin, change, kBodyLog},
                                              {"DELETE", base::Access::Admin, deleteNotification}}};
  return res;
}

}  // namespace

// Serves a call that is already set up, while RouteHandler returns the wrapped handler for
// routing; both use the same resource table.
void Handler(base::Call& c) { base::Serve(notificationsResource(), c); }

http::Handler RouteHandler() { return wrappedHandler(); }

}  // namespace veltrane::notification

JSON_FIELD_TYPE_DEFINE(std::shared_ptr<veltrane::notification::Notifications>)
