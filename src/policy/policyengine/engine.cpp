/*
 * Turns the stored policies into rules and runs them on device facts read from Elasticsearch, on a
 * background thread. Start launches RunPolicyEngine, which has MakeBuild load the rules and then,
 * pass after pass, reads the inventory documents stamped since the last read. Devices and their
 * components become DeviceFacts, and ExcuteEngine runs the rules on each; a rule's action reaches
 * SendMail or SendTrap, which pass a text to the notifier. Reader carries counters and window
 * starts between passes, and a change in the stored policies leads to a rebuild.
 */
#include "policy/policyengine/engine.h"
#include "global/context.h"

#include <limits>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "global/escredentials.h"
#include "global/paths.h"
#include "global/settings.h"
#include "libs/es/es.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/requestlog.h"
#include "notification/notification.h"
#include "platform/file/file.h"
#include "platform/fmt/fmt.h"
#include "platform/json/find.h"
#include "platform/json/parse.h"
#include "policy/policyengine/ruletext.h"
#include "policy/resource.h"

namespace veltrane::policy::policyengine {

// Device facts come from the inventory: every log line quotes and cuts them.
namespace httpx = netx::httpx;

using Json = nlohmann::json;
using Clock = std::chrono::system_clock;

namespace {

constexpr const char* kFact = "TIRN";

// The mutex guards both values, which may be set while the engine thread uses them. The default
// pause of 60000 ms makes a pass last at least a minute, which is why Reader's counters of passes
// can be compared with settings in minutes.
struct EngineSettings {
  std::mutex m;
  std::chrono::milliseconds pause{60000};
  Notify notify;
};
EngineSettings& settings() {
  // Allocated once and never deleted, so the mutex still exists if the engine thread asks for the
  // pause while static objects are destroyed at exit.
  static EngineSettings* s = new EngineSettings();
  return *s;
}

std::chrono::milliseconds Pause() {
  std::lock_guard lk(settings().m);
  return settings().pause;
}

// Waits `d` unless a stop comes first; false on a stop.
bool Sleep(std::stop_token stop, std::chrono::milliseconds d) {
  // Nothing notifies this local condition variable. The predicate stays false so that a spurious
  // wakeup does not cut the wait short; a stop request wakes it at once.
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  return !cv.wait_for(lk, stop, d, [] { return false; });
}

// ---- facts ----

// Search answers and the device documents in them are read like records:
// a key in any letter case.
const Json* Member(const Json& j, const char* key) {
  const Json* v = json::Find(j, key);
  // A JSON null counts as missing, so the readers below give their defaults in both cases.
  return v && !v->is_null() ? v : nullptr;
}
std::string Text(const Json& j, const char* key) {
  const Json* v = Member(j, key);
  // A value of another type gives an empty text, where a plain get would throw.
  return v && v->is_string() ? v->get<std::string>() : std::string();
}
int64_t Int(const Json& j, const char* key) {
  const Json* v = Member(j, key);
  if (!v) return 0;
  // nlohmann counts unsigned numbers as integers too. A fraction is cut towards zero: 36.7 reads
  // as 36.
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) return static_cast<int64_t>(v->get<double>());
  return 0;
}
uint64_t Unsigned(const Json& j, const char* key) {
  const Json* v = Member(j, key);
  if (!v) return 0;
  // Read directly as unsigned, so a capacity above the int64_t range keeps its value.
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer()) return static_cast<uint64_t>(v->get<int64_t>());
  if (v->is_number_float()) return static_cast<uint64_t>(v->get<double>());
  return 0;
}
bool Bool(const Json& j, const char* key) {
  const Json* v = Member(j, key);
  // Only a JSON true gives true; 1 or "true" reads as false.
  return v && v->is_boolean() && v->get<bool>();
}

// The common resource part: ID, Name, Self, Status, PowerState, IndicatorLED.
DeviceFact Common(const Json& j) {
  DeviceFact f;
  f.ID = Text(j, "ID");
  f.Name = Text(j, "Name");
  f.Self = Text(j, "Self");
  if (const Json* st = Member(j, "Status")) {
    if (const Json* state = Member(*st, "State")) {
      f.State_ID = Int(*state, "ID");
      f.State_Name = Text(*state, "Name");
    }
    // Only the first health entry is kept. The test for an empty array must come before [0],
    // because indexing past the end of a const array is undefined.
    if (const Json* health = Member(*st, "Health"); health && health->is_array() && !health->empty()) {
      f.Health_ID = Int((*health)[0], "ID");
      f.Health_Name = Text((*health)[0], "Name");
    }
  }
  if (const Json* ps = Member(j, "PowerState")) {
    f.PowerState_ID = Int(*ps, "ID");
    f.PowerState_Name = Text(*ps, "Name");
  }
  if (const Json* led = Member(j, "IndicatorLED")) {
    f.IndicatorLED_ID = Int(*led, "ID");
    f.IndicatorLED_Name = Text(*led, "Name");
  }
  return f;
}

DeviceFact Component(const Json& j, const char* type, const std::string& parentType) {
  DeviceFact f = Common(j);
  f.Type = type;
  f.ParentType = parentType;
  return f;
}

}  // namespace

DeviceFact FillDevice(const Json& d) {
  DeviceFact f = Common(d);
  const Json* st = Member(d, "SystemType");
  // A device without a system type name becomes "Not Present". This text is also what its
  // components get as ParentType in FactsOfFullInventory.
  f.Type = st && Member(*st, "Name") ? Text(*st, "Name") : std::string("Not Present");
  f.ParentType = "Self";
  f.Model = Text(d, "Model");
  f.HostName = Text(d, "Hostname");
  f.SerialNumber = Text(d, "SerialNumber");
  f.TotalCapacity = Unsigned(d, "TotalCapacity");
  return f;
}
DeviceFact FillConnector(const Json& c, const std::string& p) {
  DeviceFact f = Component(c, "Connector", p);
  f.CablePresent = Bool(c, "CablePresent");
  return f;
}
DeviceFact FillController(const Json& c, const std::string& p) { return Component(c, "Controller", p); }
DeviceFact FillExpander(const Json& c, const std::string& p) { return Component(c, "Expander", p); }
DeviceFact FillMedia(const Json& c, const std::string& p) { return Component(c, "Media", p); }
// A port's "Speed" and a fan's "CurrentSpeed" both land in the CurrentSpeed field, so a rule on
// that field has to test Type as well to tell them apart.
DeviceFact FillPort(const Json& c, const std::string& p) {
  DeviceFact f = Component(c, "Port", p);
  f.CablePresent = Bool(c, "CablePresent");
  f.CurrentSpeed = Int(c, "Speed");
  return f;
}
DeviceFact FillSensor(const Json& c, const std::string& p) {
  DeviceFact f = Component(c, "Sensor", p);
  f.CurrentReading = Int(c, "CurrentReading");
  if (const Json* t = Member(c, "SensorType")) {
    f.SensorType_ID = Int(*t, "ID");
    f.SensorType_Name = Text(*t, "Name");
  }
  return f;
}
DeviceFact FillFan(const Json& c, const std::string& p) {
  DeviceFact f = Component(c, "Fan", p);
  f.CurrentSpeed = Int(c, "CurrentSpeed");
  return f;
}

// Runs the device itself first, then its components list by list. An error from run ends only the
// list it came from: the next list is still tried, and an error on the device itself stops
// nothing.
void FactsOfFullInventory(const Json& device, const std::function<Error(const DeviceFact&)>& run) {
  const DeviceFact self = FillDevice(device);
  run(self);
  using Fill = DeviceFact (*)(const Json&, const std::string&);
  static const std::pair<const char*, Fill> lists[] = {
      {"Connectors", FillConnector}, {"Controllers", FillController}, {"Expanders", FillExpander},
      {"Media", FillMedia},           {"Ports", FillPort},             {"Sensors", FillSensor},
      {"Fans", FillFan}};
  for (const auto& [key, fill] : lists) {
    const Json* col = Member(device, key);
    const Json* members = col ? Member(*col, "Members") : nullptr;
    if (!members || !members->is_array()) continue;
    for (const Json& m : *members) {
      // A fact made from an empty entry would hold little but defaults, and a rule testing for 0
      // or empty text could match it.
      if (m.is_null() || (m.is_object() && m.empty())) continue;
      if (run(fill(m, self.Type))) break;
    }
  }
}

// ---- time ----

Error CalculateTimeRange(std::string_view inv, Clock::time_point now, std::string& end, std::string& start) {
  // "-<minutes>m"
  int64_t minutes = 0;
  // Takes a minus, digits and an m: "-60m" gives 60, "-m" is too short and "-1h" fails on its last
  // character. The loop leaves out the first and last characters, which are checked here.
  bool ok = inv.size() >= 3 && inv.front() == '-' && inv.back() == 'm';
  for (std::size_t i = 1; ok && i + 1 < inv.size(); ++i) {
    ok = inv[i] >= '0' && inv[i] <= '9';
    minutes = minutes * 10 + (inv[i] - '0');
  }
  if (!ok) {
    Error err = fmt::Errorf("time: invalid duration %q", std::string(inv));
    logx::Error.Printf("Time ParseDuration error:  %s", err.Message());
    return err;
  }
  end = es::TimestampRFC3339Nano(now);
  start = es::TimestampRFC3339Nano(now - std::chrono::minutes(minutes));
  logx::Info.Printf("Current Time = %s  Old Time = %s", end, start);
  return {};
}

// ---- actions ----

void SetNotify(Notify n) {
  // Replaces notification::SendNotification for mails and traps alike; an empty function brings it
  // back.
  std::lock_guard lk(settings().m);
  settings().notify = std::move(n);
}

namespace {

void Hand(const std::string& type, const std::string& text, const std::string& rule, const std::string& policyType,
          const std::optional<std::map<std::string, std::string>>& df) {
  Notify n;
  {
    // Copied under the lock but called outside it, so a slow notifier does not hold up Pause, and
    // one that calls SetNotify does not deadlock on the mutex.
    std::lock_guard lk(settings().m);
    n = settings().notify;
  }
  if (n) return n(type, text, rule, policyType, df);
  notification::SendNotification(type, text, rule, policyType, df);
}

}  // namespace

namespace {

// Text a device supplied, on one line of the mail: control characters
// written as escapes ("\n", "\x1b").
std::string OneLine(std::string_view v) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(v.size());
  // The type must be unsigned: as negative chars, the bytes of UTF-8 text from 0x80 up would fail
  // the test below and be escaped.
  for (unsigned char c : v) {
    if (c >= 0x20 && c != 0x7f) {
      out += static_cast<char>(c);
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\x";
        // High half first, then the low half: byte 0x07 becomes "\x07".
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

// Device texts pass through OneLine so that a line break in a name cannot add lines of its own to
// the mail. CheckHealth and CheckState report their value with its ID, other rules both names
// without IDs.
void SendMail(const DeviceFact& f, const std::string& ruleName, const std::string& key,
              const std::string& policyType) {
  logx::Info.Printf("Performing action for Rule =  %s", ruleName);
  std::string text = "Device Name: " + OneLine(f.Name) + "\nDevice ID = " + OneLine(f.ID) +
                     "\nDevice Type = " + OneLine(f.Type) + "\nDevice Self = " + OneLine(f.Self);
  if (ruleName == "CheckHealth") {
    text += "\nDevice Health Name = " + OneLine(f.Health_Name) + "\nDevice Health ID = " + std::to_string(f.Health_ID);
  } else if (ruleName == "CheckState") {
    text += "\nDevice State Name = " + OneLine(f.State_Name) + "\nDevice State ID = " + std::to_string(f.State_ID);
  } else {
    text += "\nDevice Health = " + OneLine(f.Health_Name) + "\nDevice State = " + OneLine(f.State_Name);
  }
  // An empty rule name does not hold back the mail: it goes out without the rule line and an error
  // is logged.
  if (!ruleName.empty())
    text += "\n\nNotification received for rule = " + OneLine(ruleName) + ", Details = " + OneLine(key);
  else
    logx::Error.Print("rulename not sent, send rulename as action method first argument");
  logx::Debug.Printf("Content to be sent =  %s", httpx::LoggedEcho(text));
  Hand("mail", text, ruleName, policyType, std::nullopt);
  logx::Info.Printf("SendMail action completed for device :  %s", httpx::LoggedEcho(f.Name));
}

// Sends a text together with a map of fields. Six entries describe the device; paramId and
// paramName follow the rule, with health for CheckHealth, state for CheckState and power state for
// CheckMedia.
void SendTrap(const DeviceFact& f, const std::string& ruleName, const std::string& key,
              const std::string& policyType) {
  logx::Info.Printf("Performing action for Rule =  %s", ruleName);
  std::map<std::string, std::string> df = {{"name", f.Name},     {"id", f.ID},       {"type", f.Type},
                                           {"parentType", f.ParentType}, {"model", f.Model}, {"self", f.Self}};
  std::string text;
  if (ruleName == "CheckHealth") {
    logx::Debug.Printf("Trap preparing for Device Health =   %s", httpx::LoggedEcho(f.Health_Name));
    df["paramId"] = std::to_string(f.Health_ID);
    df["paramName"] = f.Health_Name;
    text = "Device Health =  " + f.Health_Name + " Device name = " + f.Name;
  } else if (ruleName == "CheckState" || ruleName == "CheckMedia") {
    logx::Debug.Printf("Trap preparing for Device PowerState_Name =   %s  IndicatorLED_Name =  %s",
                       httpx::LoggedEcho(f.PowerState_Name), httpx::LoggedEcho(f.IndicatorLED_Name));
    if (ruleName == "CheckState") {
      df["paramId"] = std::to_string(f.State_ID);
      df["paramName"] = f.State_Name;
    } else {
      df["paramId"] = std::to_string(f.PowerState_ID);
      df["paramName"] = f.PowerState_Name;
    }
    text = "Device PowerState_Name =  " + f.PowerState_Name + " IndicatorLED_Name = " + f.IndicatorLED_Name +
           " Device name = " + f.Name;
  } else {
    df["paramId"] = "99";
  }
  if (ruleName.empty()) logx::Error.Print("rulename not sent, send rulename as action method first argument");
  // The += creates paramName where the last branch above set none, so the map has this entry for
  // every rule.
  df["paramName"] += "Notification received for rule = " + ruleName + ", Details = " + key;
  Hand("trap", text, ruleName, policyType, df);
  logx::Info.Printf("SendTrap action completed for device :  %s", httpx::LoggedEcho(f.Name));
}

// Runs the rules on one fact. An action's arguments count by position: rule name, details, policy
// type, with an empty text for a missing one. The callback holds df by reference, so it must not
// be kept beyond this call.
Error ExcuteEngine(const DeviceFact& df, const KnowledgeBase& kb) {
  const MethodCall call = [&df](std::string_view method, const std::vector<std::string>& args) -> Error {
    const std::string rule = args.size() > 0 ? args[0] : std::string();
    const std::string key = args.size() > 1 ? args[1] : std::string();
    const std::string type = args.size() > 2 ? args[2] : std::string();
    if (method == "SendMail") {
      SendMail(df, rule, key, type);
    } else if (method == "SendTrap") {
      SendTrap(df, rule, key, type);
    } else {
      // A rule naming another method gets an error, not a silently ignored action.
      return Error("unknown method " + std::string(method));
    }
    return {};
  };
  if (Error err = Execute(kb, df, call, kDefaultCycleLimit)) {
    logx::Error.Printf("Error while executing RuleEngine, Error =  %s", err.Message());
    return err;
  }
  return {};
}

// ---- the loop ----

namespace {

// The setting comes by reference so that it is read under the lock; by value it would be read
// before the lock is taken. Zero or less becomes 1, so a window always has some length.
int64_t Setting(const int64_t& value) {
  std::shared_lock lk(global::Ctx().settings.lock);
  return std::max<int64_t>(1, value);
}

// "2024-03-05T14:07:09.1234Z" or with an offset; nullopt for anything else.
std::optional<Clock::time_point> ParseRFC3339(const std::string& s) {
  int y, mo, d, h, mi, sec;
  int n = 0;
  // %n stores the number of characters read and does not count as a conversion. So 6 means all
  // fields were found, and n tells where the fraction or zone starts.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &sec, &n) != 6) return std::nullopt;
  std::size_t at = static_cast<std::size_t>(n);
  int64_t nanos = 0;
  if (at < s.size() && s[at] == '.') {
    int digits = 0;
    for (++at; at < s.size() && s[at] >= '0' && s[at] <= '9'; ++at, ++digits)
      if (digits < 9) nanos = nanos * 10 + (s[at] - '0');
    // Pads the fraction to nanoseconds: ".1234" gives 1234 after four digits, and five more tens
    // make 123400000. Digits past the ninth are dropped.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int64_t offset = 0;
  if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int oh = 0, om = 0;
    if (std::sscanf(s.c_str() + at + 1, "%2d:%2d", &oh, &om) != 2) return std::nullopt;
    // "+05:30" gives 330 minutes or 19800 seconds, subtracted below: 14:00 at that offset is 08:30
    // UTC.
    offset = (oh * 60 + om) * 60 * (s[at] == '+' ? 1 : -1);
  } else if (at >= s.size() || s[at] != 'Z') {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  // timegm takes the fields as UTC; mktime would shift them by the host's time zone.
  const int64_t secs = static_cast<int64_t>(timegm(&tm)) - offset;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(secs) +
                                                                        std::chrono::nanoseconds(nanos)));
}

// The hits' sources of every page; a page of the wrong shape ends the read
// (the pages before it were evaluated, so its window is not read again). A
// page the budget of the engine's answers refused part-way is the error:
// the window was not read whole.
template <class F>
Error EachHit(es::Pages& pages, const char* wrongFormat, F each) {
  for (const std::string& page : pages) {
    // One hit built at a time, within the budget of the engine's answers.
    es::HitCount count;
    es::HitsShape shape = es::HitsShape::Absent;
    Error err = es::ForEachHit(
        page, pages.hold, std::numeric_limits<std::size_t>::max(),
        [&](Json& hit) {
          each(hit);
          return true;
        },
        count, &shape);
    // Tested before other errors because these two must reach CloseWindow, which decides whether
    // the window is read again or skipped. Other failures fall to the next test and count as a
    // finished read.
    if (es::Busy(err) || es::PastLimit(err)) {
      logx::Error.Printf("Policy engine: a page of hits could not be read: %s", err.Message());
      return err;
    }
    if (err || shape != es::HitsShape::List) {
      logx::Error.Print(wrongFormat);
      return {};
    }
  }
  return {};
}

es::SearchQuery WindowQuery(const std::string& docType, const std::string& start, const std::string& end) {
  es::SearchQuery q;
  auto& must = q.BoolQ.emplace().MustQ.emplace();
  must.MatchPhraseQ.push_back({"DocumentType.keyword", docType});
  // The start is included and the end is not, so a document stamped exactly where two windows meet
  // is found by the later one only.
  must.RangeQ = {.FieldName = "@timestamp", .Gte = start, .Lt = end};
  return q;
}

// One loop's reading state: the counters and, per kind, where its next
// window starts.
struct Reader {
  // Passes since the last read, raised by RunPolicyEngine after each pause. They start at 0, so
  // with a setting of 5 the first read comes on the sixth pass.
  int64_t invCounter = 0;
  int64_t invFullcounter = 0;
  // 0 system query, 1 and 2 the full kinds. Unset: the setting's minutes
  // back from the read. `fromSetting` is the setting of the read that set it.
  std::optional<Clock::time_point> from[3];
  int64_t fromSetting[3] = {};
};

// A window spans at most this many times the read's setting, so that reads
// the store could not answer do not pile up into one no read can fetch.
constexpr int64_t kWindowBound = 3;

// The window of one read.
struct Window {
  Clock::time_point from, now;
  std::string start, end;
};

void Skipped(const char* docType, Clock::time_point from, Clock::time_point to, const std::string& why) {
  logx::Error.Printf("Policy engine skipped the %s documents stamped from %s to %s: %s", docType,
                     es::TimestampRFC3339Nano(from), es::TimestampRFC3339Nano(to), why);
}

// The window of a read now: from where the last of its kind left off (or
// the setting's minutes back), to now, at most the bound long; what falls
// before the bound is logged as skipped.
bool OpenWindow(Reader& rd, int slot, int64_t setting, const char* docType, Window& w) {
  w.now = policy::Now();
  const std::string inv = "-" + std::to_string(setting) + "m";
  if (CalculateTimeRange(inv, w.now, w.end, w.start)) return false;
  w.from = w.now - std::chrono::minutes(setting);
  // On a first read the start text from CalculateTimeRange stands.
  if (!rd.from[slot]) return true;
  // With a setting of 10 the bound is 30 minutes: if the last start lies 45 minutes back, 15
  // minutes are skipped. Taking the larger setting keeps a change from 60 to 10 from cutting time
  // off, as the bound stays at 180 for that read.
  const int64_t bound = kWindowBound * std::max(setting, rd.fromSetting[slot]);
  const Clock::time_point earliest = w.now - std::chrono::minutes(bound);
  if (*rd.from[slot] < earliest) {
    Skipped(docType, *rd.from[slot], earliest, fmt::Sprintf("a window spans at most %d minutes", bound));
    w.from = earliest;
  } else {
    w.from = *rd.from[slot];
  }
  // Replaces the start text set from the setting, so that the query covers the same span as
  // w.from.
  w.start = es::TimestampRFC3339Nano(w.from);
  return true;
}

// Where the next window of the kind starts after a read of `w` that ended
// with `err`. A read that went past a limit of the search would fail the
// same way for as long as its window grows: it is skipped, and the next
// window starts after it. A store that could not answer (unreachable, an
// error status) loses nothing: the next window starts where this one did,
// within the bound.
void CloseWindow(Reader& rd, int slot, int64_t setting, const char* docType, const Window& w, const Error& err) {
  rd.fromSetting[slot] = setting;
  if (err && !es::PastLimit(err)) {
    // w.from already has the bound applied, so a stretch logged as skipped is not logged again. It
    // also gives a failed first read a start to go on from.
    rd.from[slot] = w.from;
    return;
  }
  if (err) Skipped(docType, w.from, w.now, err.Message());
  // The time the window was opened, not the time the read ended: documents stamped in between
  // belong to the next window.
  rd.from[slot] = w.now;
}

// Each hit holds members, each member a list of devices, and each device makes one fact. A
// malformed level is logged and passed over, while the rest of the window is still evaluated.
void InspectSystemQueryData(Reader& rd, const es::Storage& ds, const KnowledgeBase& kb) {
  logx::Info.Print("Inspecting SystemQueryData");
  const int64_t setting = Setting(global::Ctx().settings.policyESReadInvFrequency);
  if (rd.invCounter < setting) {
    logx::Info.Printf("Waiting to read Inventory data...%d mins to go", setting - rd.invCounter);
    return;
  }
  // Reset before the search, so a failed read waits a full interval before the next try, whose
  // window is then longer.
  rd.invCounter = 0;
  logx::Info.Printf("Time to read SystemQueryData, Timestamp Range =  -%dm", setting);
  Window w;
  if (!OpenWindow(rd, 0, setting, "system-query", w)) return;
  es::Pages pages;
  Error err = ds.SearchUsingSearchAfter(WindowQuery("system-query", w.start, w.end), pages);
  if (err) logx::Error.Printf("ES DynamicSearch error:  %s", err.Message());
  if (err) return CloseWindow(rd, 0, setting, "system-query", w, err);
  // The window counts as read once every hit in it was evaluated.
  err = EachHit(pages, "system-query data format is wrong", [&](const Json& hit) {
    const Json* src = Member(hit, "_source");
    const Json* members = src ? Member(*src, "Members") : nullptr;
    if (!members || !members->is_array()) {
      logx::Error.Print("system-query _source or Members data not found, check DB data");
      return;
    }
    for (const Json& m : *members) {
      const Json* devices = Member(m, "Devices");
      const Json* list = devices ? Member(*devices, "Members") : nullptr;
      if (!list || !list->is_array()) {
        logx::Error.Print("system-query device data not found, check DB data");
        continue;
      }
      for (const Json& d : *list) {
        if (d.is_null() || (d.is_object() && d.empty())) {
          logx::Error.Print("device is nil hence skipping it");
          continue;
        }
        const DeviceFact f = FillDevice(d);
        // Ends this list of devices only; the next member's list still runs.
        if (ExcuteEngine(f, kb)) break;
        if (f.Self.empty())
          logx::Info.Print("Execution completed for one device, Self is nil ");
        else
          logx::Info.Printf("Execution completed for one device, Self =  %s", httpx::LoggedEcho(f.Self));
      }
    }
  });
  CloseWindow(rd, 0, setting, "system-query", w, err);
  logx::Info.Print("Execution completed for system-query data");
}

void InspectFullDeviceData(Reader& rd, int docType, const es::Storage& ds, const KnowledgeBase& kb) {
  logx::Info.Printf("InspectFullDeviceData for DocumentType =  %d", docType);
  const int64_t setting = Setting(global::Ctx().settings.policyESReadFullInvFrequency);
  // The counter is not reset here. Both full kinds share it, and a reset by the first would keep
  // the second from reading in the same pass.
  if (rd.invFullcounter < setting) {
    logx::Info.Printf("Waiting to read Inventory FULL data..., DocumentType = %d, %d mins to go", docType,
                      setting - rd.invFullcounter);
    return;
  }
  logx::Info.Printf("Time to read FullDeviceData, Timestamp Range =  -%dm", setting);
  const char* typeText = docType == 1 ? "varnex-full" : docType == 2 ? "redfish-full" : nullptr;
  // Must come before OpenWindow, which uses docType as an index into Reader's three slots.
  if (!typeText) {
    logx::Error.Printf("Error while doing InspectFullDeviceData, Type given =  %s", "");
    return;
  }
  Window w;
  if (!OpenWindow(rd, docType, setting, typeText, w)) return;
  es::Pages pages;
  Error err = ds.SearchUsingSearchAfter(WindowQuery(typeText, w.start, w.end), pages);
  if (err)
    logx::Error.Printf("Error while doing ES DynamicSearch, Error =  %s , DocumentType =  %d", err.Message(), docType);
  if (err) return CloseWindow(rd, docType, setting, typeText, w, err);
  const std::string wrong = fmt::Sprintf("FullDeviceData data format is wrong, DocumentType =  %d", docType);
  // The window counts as read once every hit in it was evaluated.
  err = EachHit(pages, wrong.c_str(), [&](const Json& hit) {
    const Json* src = Member(hit, "_source");
    if (!src) {
      logx::Error.Printf("FullDeviceData _source data not found, check DB data, DocumentType =  %d", docType);
      return;
    }
    // Marks the device itself, which FactsOfFullInventory hands over before its components, so the
    // line below is logged once per hit.
    bool first = true;
    FactsOfFullInventory(*src, [&](const DeviceFact& f) {
      Error err = ExcuteEngine(f, kb);
      if (first) {
        first = false;
        if (f.Self.empty())
          logx::Info.Print("Execution completed for self device, Self is nil ");
        else
          logx::Info.Printf("Execution completed for self device status, Self =  %s", httpx::LoggedEcho(f.Self));
      }
      // An error handed back here ends the component list being run.
      return err;
    });
    logx::Info.Printf("Execution completed for all sub devices, DocumentType =  %d", docType);
  });
  CloseWindow(rd, docType, setting, typeText, w, err);
  logx::Info.Printf("Execution completed for FullDeviceData data, DocumentType =  %d", docType);
}

struct Build {
  KnowledgeBase kb;
  std::size_t count = 0;
};

// Steps 2 to 7: the rule text of the stored policies, written and loaded.
bool MakeBuild(Build& b) {
  logx::Info.Print("Policy engine initiated...");
  auto [pols, lerr] = policy::Load({});
  // Counts skipped policies too, because RunPolicyEngine compares this with the stored total.
  // Counting only the usable ones would force a rebuild on every pass once one is skipped.
  b.count = pols->Members.size();
  std::vector<std::string> disable;
  std::string text;
  for (const auto& m : pols->Members) {
    if (!m->ID) {
      logx::Warning.Print("Policy ID is missing, will be skipped.");
      continue;
    }
    std::string id = *m->ID;
    id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
    const int64_t type = m->Type && m->Type->ID == kSystemDefined ? 1 : 0;
    // A policy that does not say whether it is enabled counts as disabled.
    const bool enabled = m->Enabled.value_or(false);
    std::string part;
    // A policy whose rules cannot be turned into text is left out; the others still load.
    if (Error err = MakeRule(m->Rules, id, enabled, &disable, type, part)) {
      logx::Error.Printf("MakeRule Error received  %s", err.Message());
      continue;
    }
    text += part;
  }
  // Has to follow the loop, since each MakeRule call is given the same list.
  text += MakeDisableRules(disable);
  logx::Info.Printf("Prepared Rules :  %s", text);
  if (Error err = file::WriteAtomic(global::Ctx().paths.rules, text, 0644)) {
    logx::Error.Printf("Next retry in 1 min, Error writing rule data:%+v", err.Message());
    return false;
  }
  // The rules are loaded from the text just written: no read bound of the
  // file's can turn them down however many policies made them.
  if (Error err = b.kb.Load(text)) {
    logx::Error.Printf("Next retry in 1 min, BuildRuleFromResource Error received  %s", err.Message());
    return false;
  }
  return true;
}

}  // namespace

void SetPause(std::chrono::milliseconds pause) {
  std::lock_guard lk(settings().m);
  // Takes effect at the next wait; one already running keeps its length.
  settings().pause = pause;
}

// The outer loop builds the rules, the inner one runs passes with them until the policies change.
// The Reader lives outside both, so a rebuild loses neither the counters nor the window starts.
void RunPolicyEngine(std::stop_token stop) {
  logx::Info.Printf("Policy engine started... rulefile =  %s", global::Ctx().paths.rules);
  Reader rd;
  while (!stop.stop_requested()) {
    Build b;
    if (!MakeBuild(b)) {
      if (!Sleep(stop, Pause())) return;
      continue;
    }
    while (!stop.stop_requested()) {
      logx::Info.Print("Policy Engine HeartBeat...");
      // Taken before the reads, so a policy updated while the pass reads or sleeps is newer than
      // this and brings a rebuild.
      const Clock::time_point cycleStart = policy::Now();
      const auto conn = global::Elastic;
      if (!conn) {
        logx::Error.Print("Policy engine stopped. ElasticSearch instance not found");
        return;
      }
      // Made anew for each pass from the connection just read, so a replaced connection is used
      // from the next pass on.
      const es::Storage ds(conn, "metric-collection", true, stop, std::chrono::seconds(2));
      InspectSystemQueryData(rd, ds, b.kb);
      InspectFullDeviceData(rd, 2, ds, b.kb);
      InspectFullDeviceData(rd, 1, ds, b.kb);
      // Done only after both full kinds had their turn on the shared counter.
      if (rd.invFullcounter >= Setting(global::Ctx().settings.policyESReadFullInvFrequency)) rd.invFullcounter = 0;
      logx::Info.Print("Policy Engine going to sleep for 1 min...");
      if (!Sleep(stop, Pause())) return;
      ++rd.invCounter;
      ++rd.invFullcounter;

      auto [now, lerr] = policy::Load({});
      if (lerr) {
        // What is stored is unknown: the rules stay as they are.
        logx::Info.Print("No update found in Policies");
        continue;
      }
      bool changed = false;
      for (const auto& m : now->Members) {
        // Compared as points in time, so differing offsets do not matter. A timestamp that cannot
        // be parsed counts as no change.
        std::optional<Clock::time_point> t = ParseRFC3339(m->LastUpdated);
        if (t && *t > cycleStart) {
          if (m->Name)
            logx::Info.Printf("Added/Updated Policy Name =  %s", *m->Name);
          else
            logx::Info.Print("Policies added/updated, new updated timestamp found");
          changed = true;
          break;
        }
      }
      // A deleted policy leaves no newer timestamp behind; only the total shows it.
      if (now->Members.size() != b.count) {
        logx::Info.Print("Policies added/deleted, change identified in total number of policies");
        changed = true;
      }
      if (changed) {
        logx::Info.Print("Policies updated, time to restart Policy Daemon");
        // Leaves the inner loop only, and the outer one then builds the rules again.
        break;
      }
      logx::Info.Print("No update found in Policies");
    }
  }
}

void DoInit() {
  // Checks rules by generating their text with MakeRule, as MakeBuild does, and dropping it: only
  // the error counts.
  policy::SetRuleCheck([](const std::vector<Rule>& rules) -> Error {
    std::string text;
    return MakeRule(rules, "check", true, nullptr, 0, text);
  });
}

void Start() {
  // The engine's thread: started once, stopped and joined when the process ends.
  static struct {
    std::jthread task;
    std::once_flag once;
  } engine;
  // A second call does nothing, and one made at the same time waits until the thread is in place.
  std::call_once(engine.once, [] { engine.task = std::jthread([](std::stop_token st) { RunPolicyEngine(st); }); });
}

}  // namespace veltrane::policy::policyengine
