/*
 * Keeps the stored policies in the search engine or a file and answers the HTTP requests on them.
 * Handler passes a call to base::Serve with the table from policiesResource, which names
 * policiesDocument for the answers and change and deletePolicy for the edits. Those two build a
 * Working, which takes policiesMutex and loads the collection; they edit it in memory and write it
 * back whole with save. The lock has to span all three steps, because a save replaces the entire
 * document and would otherwise undo a change made in between.
 */
#include "policy/resource.h"
#include "global/context.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "component/base/call.h"
#include "component/base/resource.h"
#include "global/escredentials.h"
#include "global/paths.h"
#include "global/settings.h"
#include "global/uri.h"
#include "libs/es/es.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/requestlog.h"
#include "libs/netx/httpx/route.h"
#include "libs/netx/httpx/uri.h"
#include "libs/netx/httpx/writer.h"
#include "libs/schema/passes.h"
#include "platform/file/file.h"
#include "platform/fmt/fmt.h"
#include "platform/json/parse.h"

namespace veltrane::policy {

namespace httpx = netx::httpx;
namespace base = component::base;

namespace {

constexpr std::string_view kRelativeURI = "Policies";
constexpr std::string_view kDocumentID = "Policies";
// Logged when a change comes without a readable body (400 answered).
constexpr std::string_view kBodyLog = "Body was nil, or error getting body, on PUT/POST";
constexpr auto kTimeout = std::chrono::seconds(2);
constexpr std::size_t kNameMax = 64;
constexpr std::size_t kDescriptionMax = 256;

// What the policy resource keeps for the process: the replaceable rule
// check and clock (guarded by m) and the lock of the stored policies.
struct Hooks {
  std::mutex m;
  std::function<Error(const std::vector<Rule>&)> ruleCheck;
  std::function<std::chrono::system_clock::time_point()> now;
  // Held by every change of the stored policies.
  std::mutex policies;
};
// Allocated once and never freed, so the mutexes and hooks still exist for code that runs while
// static objects are destroyed at exit.
Hooks& hooks() {
  static Hooks* h = new Hooks();
  return *h;
}

es::Storage DataIndex(const std::shared_ptr<const es::ElasticSearch>& conn, std::stop_token ctx) {
  return es::Storage(conn, "tirn-data", false, std::move(ctx), kTimeout);
}

using Stored = Policies::Stored;

// The search engine's answer for an index that does not exist.
bool IndexMissing(const nlohmann::json& got) {
  // The answer looked for is {"error":{"type":"index_not_found_exception"}}. Each level is checked
  // for its kind first, because get<std::string> throws on a value of another type; a different
  // shape counts as not missing.
  auto e = got.find("error");
  if (e == got.end() || !e->is_object()) return false;
  auto t = e->find("type");
  return t != e->end() && t->is_string() && t->get<std::string>() == "index_not_found_exception";
}

// Moves the stored form into the collection, so s must not be used afterwards. The callback logs
// the ID and hands the policy back as it is.
void Adopt(Stored& s, Policies& out) {
  out.Adopt(std::move(s), [](const std::string& id, const PolicyPtr& p) {
    logx::Debug.Printf("Adding Member from Policies file, ID:%+v", id);
    return p;
  });
}

}  // namespace

std::mutex& policiesMutex() { return hooks().policies; }

void SetRuleCheck(std::function<Error(const std::vector<Rule>&)> check) {
  std::lock_guard lk(hooks().m);
  hooks().ruleCheck = std::move(check);
}

void SetClock(std::function<std::chrono::system_clock::time_point()> now) {
  std::lock_guard lk(hooks().m);
  hooks().now = std::move(now);
}

std::chrono::system_clock::time_point Now() {
  // The hook is copied under m and called after the lock is released, so a clock that itself calls
  // SetClock does not deadlock on the non-recursive mutex.
  std::function<std::chrono::system_clock::time_point()> now;
  {
    std::lock_guard lk(hooks().m);
    now = hooks().now;
  }
  return now ? now() : std::chrono::system_clock::now();
}

namespace {

// Calls the check unlocked, as Now does with the clock, so a slow check does not hold up the other
// users of m. An Error that tests false means the rules pass.
Error CheckRules(const std::vector<Rule>& rules) {
  std::function<Error(const std::vector<Rule>&)> check;
  {
    std::lock_guard lk(hooks().m);
    check = hooks().ruleCheck;
  }
  return check ? check(rules) : Error();
}

}  // namespace

std::pair<PoliciesPtr, Error> Load(std::stop_token ctx) {
  auto out = std::make_shared<Policies>();
  // The connection decides the store: once there is one, every outcome returns from this branch. A
  // failed read is reported and not replaced by the file's contents, which may differ from the
  // engine's.
  if (const auto conn = global::Elastic) {
    es::Answer data;
    if (Error err = DataIndex(conn, ctx).RetrieveByID(kDocumentID, data)) {
      logx::Error.Printf("Error loading policy data from DB:%+v", err.Message());
      return {out, err};
    }
    Error spent;
    const nlohmann::json got = es::Parse(data, data.hold, spent);
    if (spent) return {out, spent};
    if (got.is_discarded() || !got.is_object()) {
      logx::Error.Printf("Error calling Unmarshal (invalid JSON) on body for Policies:%s", httpx::BodyEcho(data));
      return {out, Error("Error calling Unmarshal (invalid JSON) on body for Policies")};
    }
    auto found = got.find("found");
    // Has to come before the test of "found": the answer for a missing index has no such member
    // and would be reported as a failed read. Changes are refused after a failed read, so the
    // first policy could then not be stored.
    if (IndexMissing(got)) return {out, {}};  // nothing stored yet: nothing to lose
    if (found == got.end() || !found->is_boolean()) {
      // Not the get envelope: an error answer of the search engine.
      logx::Error.Printf("Error loading policy data from DB:%+v", httpx::BodyEcho(data));
      return {out, Error("Error loading policy data from DB")};
    }
    // The index exists but has no document of this ID, as in {"found":false}. That is an empty
    // collection without an error, so a first POST can go on.
    if (!found->get<bool>()) return {out, {}};
    Stored s;
    auto src = got.find("_source");
    if (src != got.end()) {
      if (Error err = json::FromValue(*src, s)) {
        logx::Error.Printf("Error calling Unmarshal (invalid JSON) on body for Policies:%s", err.Message());
        return {out, err};
      }
    }
    Adopt(s, *out);
    return {out, {}};
  }
  logx::Debug.Print("ElasticSearch instance not found, reading from file");
  const std::string& path = global::Ctx().paths.policies;
  std::string text;
  Error why;
  // An empty path counts as a missing file, and ReadRegular is not called. Missing gives an empty
  // collection that may be saved over; Refused is returned as an error, so that a file that exists
  // but was not read does not get overwritten.
  const file::Found found =
      path.empty() ? file::Found::Missing : file::ReadRegular(path, file::kStoredDocumentLimit, text, why);
  if (found == file::Found::Missing) {
    logx::Debug.Print("No policies file found.");
    return {out, {}};
  }
  if (found == file::Found::Refused) {
    logx::Error.Printf("Policies file not read: %s", why.Message());
    return {out, why};
  }
  logx::Debug.Printf("Policies file found: %+v", path);
  // Empty text is not valid JSON, so it is caught before Unmarshal and counts as no policies
  // instead of as an unreadable store.
  if (text.empty()) {
    logx::Debug.Print("Policies file found but is empty");
    return {out, {}};
  }
  Stored s;
  if (Error err = json::Unmarshal(text, s)) {
    logx::Error.Printf("Error calling Unmarshal (invalid JSON) on body for Policies:%s", err.Message());
    return {out, err};
  }
  Adopt(s, *out);
  return {out, {}};
}

Error save(Policies& p, bool writeFile, std::stop_token ctx) {
  // Emptied before marshalling, so the text does not carry the request's selection. The caller's
  // collection changes too: a policy needed after save must be held by its own pointer, as change
  // does with p.
  p.Members.clear();
  const std::string text = json::Marshal(p);
  std::vector<std::string> kept;
  if (writeFile) {
    // The file goes first because its size bound can refuse the text. That error is returned
    // unchanged before the engine is touched, and callers recognise it with OverBound to answer
    // 507. Another file error is noted, and the engine write still follows.
    if (Error err = file::WriteBounded(global::Ctx().paths.policies, text, 0644, file::kStoredDocumentLimit)) {
      if (file::OverBound(err)) return err;  // nothing written anywhere
      kept.push_back(fmt::Sprintf("Error persisting policy data:%+v", err.Message()));
      logx::Error.Print(kept.back());
    }
  }
  if (const auto conn = global::Elastic) {
    if (Error err = DataIndex(conn, ctx).InsertOrFullUpdate(text, kDocumentID)) {
      kept.push_back(fmt::Sprintf("Error persisting policy data in DB:%+v", err.Message()));
      logx::Error.Print(kept.back());
    }
  } else {
    logx::Debug.Print("ElasticSearch instance not found, policy not inserted to DB");
  }
  // No entry means that no attempted write failed. If both failed, the message holds the two texts
  // joined by a comma, the file's first.
  if (kept.empty()) return {};
  std::string msg = kept[0];
  if (kept.size() > 1) msg += "," + kept[1];
  return Error(msg);
}

void RemovePoliciesFR() {
  std::lock_guard lk(policiesMutex());
  auto [p, err] = Load({});
  if (err) {
    // Rewriting would keep nothing of what could not be read; the document
    // is left for a later reset.
    logx::Error.Printf("Error saving policies file, error:%+v", err.Message());
    return;
  }
  // Policies listed in Members are taken out of Named, so an entry of Named that is not in Members
  // survives. Erasing from Named does not disturb the loop, which runs over the other container.
  for (const auto& m : p->Members) {
    if (!m->ID) continue;
    logx::Debug.Printf("Removing policy, ID:%+v", *m->ID);
    p->Named.erase(*m->ID);
  }
  // Without an engine the erasures stay in memory and are dropped with p. With one, the document
  // is rewritten and the false for writeFile leaves policies.json alone.
  if (!global::Elastic) return;
  if (Error serr = save(*p, false, {})) logx::Error.Printf("Error saving policies file, error:%+v", serr.Message());
}

// ---- the collection of a request ----

namespace {

// Declared ahead to break a circle: the table names policiesDocument, which calls collectionOf,
// which calls wrappedHandler, which needs the table.
const base::Resource& policiesResource();

const http::Handler& wrappedHandler() {
  static const http::Handler h = base::Handler(policiesResource());
  return h;
}

// Gathers the IDs in the order of loaded.Members, lets base::New select among them for this
// request, and has TakeSelected give each chosen policy its link, ID and method schema. loaded is
// moved from, so callers go on with the returned collection.
PoliciesPtr collectionOf(http::Request& r, Policies& loaded, bool registerRoutes) {
  std::vector<std::string> ids;
  ids.reserve(loaded.Members.size());
  for (const auto& m : loaded.Members) {
    ids.push_back(m->ID.value_or(""));
    logx::Debug.Printf("NewPolicies loaded from file Policy with ID:%v", ids.back());
  }
  auto bss = base::New(r, kRelativeURI, ids, {}, registerRoutes ? wrappedHandler() : http::Handler(), registerRoutes);
  auto out = std::make_shared<Policies>();
  out->Bases = bss;
  out->Bases->HTTPInformationSchema = collectionHTTPInformationSchema();
  out->TakeSelected(std::move(loaded), bss->Selected, [](Policy& m, const base::Base& b) {
    m.Self = b.Self;
    m.ID = b.ID;
    m.HTTPInformationSchema = instanceHTTPInformationSchema();
  });
  return out;
}

}  // namespace

PoliciesPtr NewPolicies(http::Request& r, bool registerRoutes) {
  auto [loaded, err] = Load({});
  return collectionOf(r, *loaded, registerRoutes);
}

// ---- the handler ----

namespace {

base::Target policiesTarget(http::Request& r) {
  component::base::Route uc = component::base::RouteOf(r, kRelativeURI);
  logx::Debug.Printf("ID in URL:%+v", uc.reqID);
  // Worked out before reqID is moved into .id below. An ID in the path turns the target from the
  // collection into one policy.
  const bool one = !uc.reqID.empty();
  return {.methods = one ? instanceHTTPInformationSchema() : collectionHTTPInformationSchema(),
          .collection = "Policies",
          .instance = "Policy",
          .kind = one ? "instance" : "collection",
          .id = std::move(uc.reqID),
          .addSlash = uc.needsRedirect};
}

// A short example of the records for the documentation: a policy of one
// rule with one condition and one action.
PolicyPtr examplePolicy() {
  auto p = std::make_shared<Policy>();
  p->HTTPInformationSchema = instanceHTTPInformationSchema();
  p->Type = std::make_shared<PolicyType>(NewPolicyType(kUserDefined));
  Rule rule;
  rule.Conditions = std::vector<Condition>{Condition{}};
  rule.ActionMethods = {ActionMethod{}};
  p->Rules = {rule};
  return p;
}

// The paths below the collection that name no policy; true when the
// request was answered.
bool routeRefused(base::Call& c) {
  // An ID that RouteOf finds for Jobs is answered with 400, and a further path part on a route not
  // marked full with 404. On true the response is already written, so callers must return at once.
  const std::string jobID = component::base::RouteOf(c.r, "Jobs").reqID;
  if (!jobID.empty()) {
    httpx::Refuse(c.w, c.r, 400, fmt::Sprintf("Invalid device ID, ID:%s", jobID));
    return true;
  }
  component::base::Route uc = component::base::RouteOf(c.r, kRelativeURI);
  if (!uc.nextRoute.empty() && !uc.full) {
    httpx::Refuse(c.w, c.r, 404, "Policies default route, no valid ID or component found in URI.");
    return true;
  }
  return false;
}

// The headers alone, whatever the ID: nothing is read.
void headPolicies(base::Call& c) {
  if (routeRefused(c)) return;
  httpx::Page200HandlerFuncWithBody(c.w, c.r, std::nullopt);
}

schema::Document policiesDocument(base::Call& c) {
  const bool one = !c.id.empty();
  if (routeRefused(c)) return {};
  // Without a user the documentation is built from examplePolicy before Load is reached, so no
  // stored policy appears in it.
  if (c.r.method == "OPTIONS" && c.user.empty()) {
    PolicyPtr p = examplePolicy();
    if (one) return p;
    auto col = std::make_shared<Policies>();
    col->Members.push_back(p);
    return col;
  }
  auto [loaded, loadErr] = Load(c.r.ClientGoneToken());
  const bool read = c.r.method == "GET" || c.r.method == "HEAD" || c.r.method == "OPTIONS";
  if (loadErr && read) {  // a change refuses it itself (500, nothing changed)
    // A store that could not be read is not shown as empty.
    httpx::Refuse(c.w, c.r, es::ReaderStatus(loadErr, c.w),
                  fmt::Sprintf("Error reading the stored policies: %s", loadErr.Message()));
    return {};
  }
  PoliciesPtr answer = collectionOf(c.r, *loaded, false);
  // An ID that selects nothing leaves Members empty, which means 404 for one policy. For the
  // collection, empty Members is a normal answer.
  if (one && answer->Members.empty()) {
    httpx::Refuse(c.w, c.r, 404, fmt::Sprintf("Policy ID doesn't exist: %s", c.id));
    return {};
  }
  auto copy = std::make_shared<Policies>();
  copy->Bases = answer->Bases;
  copy->Members = answer->Members;
  if (c.r.method == "OPTIONS") {
    if (!copy->Members.empty()) {
      // Copied before it is cut, because Members holds shared pointers and the loaded policy would
      // be shortened too. The size tests matter, since resize(1) on an empty list adds a default
      // entry. A policy of three rules, the first with four conditions and two actions, is shown
      // as one rule with one of each.
      auto first = std::make_shared<Policy>(*copy->Members.front());
      if (!first->Rules.empty()) {
        first->Rules.resize(1);
        Rule& rule = first->Rules.front();
        if (rule.ActionMethods.size() > 1) rule.ActionMethods.resize(1);
        if (rule.Conditions && rule.Conditions->size() > 1) rule.Conditions->resize(1);
      }
      copy->Members = {first};
      if (one) return first;
    }
    return copy;
  }
  if (one && copy->Members.size() == 1) return copy->Members.front();
  copy->Sort();
  return copy;
}

// The stored collection under the lock, or the store's failure (503, with
// Retry-After when the engine was busy; 502 past a limit) when it could not
// be read: a change saved over it would drop every stored policy.
struct Working {
  // Declared first, so the lock is taken before the constructor body loads and, members being
  // destroyed in reverse order, is released last. Both callers keep the object until the response
  // is written.
  std::unique_lock<std::mutex> lock{policiesMutex()};
  PoliciesPtr work;
  // While this is false the refusal has already been written and work is null, so callers return
  // without touching either.
  bool ok = false;
  explicit Working(base::Call& c) {
    auto [loaded, err] = Load({});
    if (err) {
      httpx::Refuse(c.w, c.r, es::ReaderStatus(err, c.w),
                    fmt::Sprintf("Error reading the stored policies, nothing was changed: %s", err.Message()));
      return;
    }
    work = collectionOf(c.r, *loaded, false);
    ok = true;
  }
};

void deletePolicy(base::Call& c) {
  Working wk(c);
  if (!wk.ok) return;
  Policies& work = *wk.work;
  PolicyPtr p = work.Find(c.id);
  if (!p) return httpx::Refuse(c.w, c.r, 404, "No policy found.");
  logx::Info.Printf("Deleting policy, ID:%+v", c.id);
  // Matches on the policy's own ID and not on the map key, so every entry holding that ID goes.
  // erase returns the next iterator, which is why only the other branch steps forward.
  for (auto it = work.Named.begin(); it != work.Named.end();) {
    if (it->second && it->second->ID == c.id)
      it = work.Named.erase(it);
    else
      ++it;
  }
  if (Error err = save(work, true, {})) {
    if (file::OverBound(err)) return httpx::Refuse(c.w, c.r, 507, err.Message());
    return httpx::Refuse(c.w, c.r, 500, fmt::Sprintf("Error saving policies file, error:%+v", err.Message()));
  }
  httpx::Page204HandlerFunc(c.w, c.r);
}

bool nameHeldByOther(const Policies& work, const std::string& name, const std::string& self) {
  // self keeps a PUT that repeats its own name from conflicting with itself: for ID 3 named A,
  // entry 3 is passed over, while another entry named A gives 409. POST passes an empty self, so
  // each policy with a non-empty ID counts.
  for (const auto& [id, p] : work.Named)
    if (p && p->Name == name && p->ID.value_or("") != self) return true;
  return false;
}

// A rule list as the body gave it: null and absent alike.
struct PolicyIn {
  // Optional fields let change tell a field left out from one given: a PUT of {"Enabled":false}
  // sets Enabled and the timestamps and keeps the name, description, type and rules.
  std::optional<std::string> Name;
  std::optional<std::string> Description;
  std::optional<bool> Enabled;
  std::optional<PolicyType> Type;
  std::optional<std::vector<Rule>> Rules;
  static constexpr auto JSONFields() {
    using R = PolicyIn;
    return json::Describe(JSON_FIELD(R, Name), JSON_FIELD(R, Description), JSON_FIELD(R, Enabled),
                          JSON_FIELD(R, Type), JSON_FIELD(R, Rules));
  }
};

// Serves POST and PUT. Checks that need no stored state come first, so a malformed request is
// refused without taking the lock; the name conflict and the lookup by ID need the loaded
// collection and follow Working.
void change(base::Call& c) {
  std::string body;
  if (!c.Body(body, kBodyLog)) return;
  const bool post = c.r.method == "POST";
  if (!post && c.id.empty()) {
    logx::Error.Print("PUT on collection not allowed");
    return httpx::Page405HandlerFuncWithMessage(c.w, c.r, "", "", c.refused);
  }
  PolicyIn in;
  if (Error err = json::Unmarshal(body, in)) {
    logx::Error.Printf("Error calling Unmarshal (invalid JSON) on body for Policy:%s", err.Message());
    httpx::Page400HandlerFuncWithMessage(
        c.w, c.r, fmt::Sprintf("Error calling Unmarshal (invalid JSON) on body for Policy:%s", httpx::BodyEcho(body)),
        {});
    return;
  }
  if (post && !c.id.empty()) return httpx::Page405HandlerFuncWithMessage(c.w, c.r, "", "", c.refused);
  const auto bad = [&](const std::string& msg) { httpx::Refuse(c.w, c.r, 400, msg); };
  if (post && !in.Name) {
    logx::Error.Print("Missing required parameter: 'Name'");
    httpx::Page400HandlerFuncWithMessage(
        c.w, c.r, fmt::Sprintf("Missing required parameter: 'Name': %s", httpx::BodyEcho(body)), {});
    return;
  }
  if (in.Name && (in.Name->empty() || in.Name->size() > kNameMax))
    return bad(fmt::Sprintf("Invalid Name length; must be %d to %d characters.", 1, static_cast<int>(kNameMax)));
  if (post && !in.Description) in.Description = "";
  if (in.Description && in.Description->size() > kDescriptionMax)
    return bad(fmt::Sprintf("Invalid Policy Description length; must be %d characters or less.",
                            static_cast<int>(kDescriptionMax)));
  if (post && !in.Rules) return bad("Invalid Policy; at least one rule is required.");
  // PUT builds its rules here, ahead of the lock, and moves them into the policy later. For POST
  // this stays empty, since NewPolicy builds the rules from in.Rules.
  std::vector<Rule> rules;
  if (!post && in.Rules) {
    if (Error err = NewRules(*in.Rules, rules)) return bad(fmt::Sprintf("Invalid Rules entry: %+v", err.Message()));
    // Rules the rule text cannot carry would never run.
    if (Error err = CheckRules(rules)) return bad(fmt::Sprintf("Invalid Rules entry: %+v", err.Message()));
  }

  Working wk(c);
  if (!wk.ok) return;
  Policies& work = *wk.work;
  if (in.Name && nameHeldByOther(work, *in.Name, post ? std::string() : c.id)) {
    const std::string msg = fmt::Sprintf("Policy Name '%+v' already exists.", *in.Name);
    logx::Warning.Print(msg);
    httpx::Page409HandlerFuncWithMessage(c.w, c.r, msg, {});
    return;
  }
  PolicyPtr p;
  if (post) {
    // Dereferencing Name, Description and Rules relies on the POST checks above, which refuse a
    // missing Name or Rules and make a missing Description empty. The policy enters Named only
    // after NewPolicy and CheckRules both pass.
    auto [made, err] = NewPolicy(c.r, *in.Name, *in.Description, in.Type && in.Type->ID ? *in.Type->ID : kUserDefined,
                                 in.Enabled.value_or(false), *in.Rules);
    if (!err && made) err = CheckRules(made->Rules);
    if (err || !made) return bad(fmt::Sprintf("Invalid Policy entry: %+v", err.Message()));
    p = made;
    const std::string now = global::GetTimestamp();
    p->CreateDate = now;
    p->LastModified = now;
    work.Named[*p->ID] = p;
  } else {
    p = work.Find(c.id);
    if (!p) return httpx::Refuse(c.w, c.r, 404, "No policy found.");
    p->LastModified = global::GetTimestamp();
    // p points to the policy held by work, so these assignments are what save writes. Fields the
    // body left out keep their stored values.
    if (in.Name) p->Name = in.Name;
    if (in.Description) p->Description = in.Description;
    if (in.Enabled) p->Enabled = in.Enabled;
    if (in.Type) p->Type = std::make_shared<PolicyType>(NewPolicyType(in.Type->ID.value_or(kUserDefined)));
    if (in.Rules) p->Rules = std::move(rules);
  }
  // Comes from the clock that SetClock can replace, whereas CreateDate and LastModified come from
  // global::GetTimestamp.
  p->LastUpdated = es::TimestampRFC3339Nano(Now());
  if (Error err = save(work, true, {})) {
    if (file::OverBound(err)) return httpx::Refuse(c.w, c.r, 507, err.Message());
    return httpx::Page500HandlerFuncWithMessage(c.w, c.r, err.Message(), {});
  }
  // The answer is shaped on a copy after save, so what DataOrSchema does to its fields does not
  // reach the stored policy.
  Policy answer = *p;
  schema::DataOrSchema(json::RecordView(answer), true);
  const std::string out = json::Marshal(answer);
  if (post) {
    c.w.Header().Set("Location", httpx::JoinURLAndURI(httpx::ProtocolHostPort(c.r), {c.r.path, *p->ID}));
    httpx::Page201HandlerFuncWithBody(c.w, c.r, out);
  } else {
    httpx::Page200HandlerFuncWithBody(c.w, c.r, out);
  }
}

// Built once and kept for the life of the process. POST and PUT share change, which tells them
// apart by the request method, and every change needs Admin access.
const base::Resource& policiesResource() {
  static const base::Resource res{.name = "Policies",
                                  .target = policiesTarget,
                                  .document = policiesDocument,
                                  .methods = {{"HEAD", base::Access::Read, headPolicies},
                                              {"POST", base::Access::Admin, change, kBodyLog},
                                              {"PUT", base::Access::Admin, change, kBodyLog},
                                              {"DELETE", base::Access::Admin, deletePolicy}}};
  return res;
}

}  // namespace

void Handler(base::Call& c) {
  base::Serve(policiesResource(), c);
  es::TrimAfterLargeAnswers();  // a large answer's memory goes back to the system
}

http::Handler RouteHandler() { return wrappedHandler(); }

}  // namespace veltrane::policy
