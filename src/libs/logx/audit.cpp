#include "libs/logx/audit.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "libs/logx/log.h"
#include "platform/fmt/fmt.h"
#include "platform/json/keyevents.h"
#include "platform/json/parse.h"

namespace veltrane::logx {

namespace {

constexpr std::string_view kPasswordNotice = "Body removed because it may contain a password.";
constexpr std::string_view kSensitiveNotice = "Body removed because it may contain sensitive information.";
constexpr std::string_view kNotASCII = "body was not ASCII.";
constexpr std::string_view kUndecodable = "Body removed because it is not JSON.";
constexpr size_t kTextBytes = kAuditLogEntrySize - 1;  // the line feed takes the last byte

// Field names whose presence in a body removes it from the record. An
// account's three password records hold its passwords, also when a body
// gives one in the wrong shape ({"BasicAuthentication": "<password>"});
// other names with "authentication" in them (AuthenticationType) hold no
// secret and are recorded.
constexpr std::string_view kSecretWords[] = {"passphrase",          "secret",
                                             "token",               "community",
                                             "key",                 "basicauthentication",
                                             "digestauthentication", "jwtauthentication"};

struct AuditState {
  std::mutex mu;  // makes the stamp and the store of a record one step
  bool dateStamps = false;
  std::string_view label = "datetime:";
  uint64_t index = 0;
  std::string path;
  CircularLog ring;
};

std::string DefaultAuditLogPath() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    Error.Print("Could not find executable path.");
    return "CircularAuditLog.txt";
  }
  return (exe.parent_path() / "CircularAuditLog.txt").string();
}

AuditState& State() {
  static AuditState s;
  return s;
}

bool Idempotent(std::string_view method) { return method == "GET" || method == "HEAD" || method == "OPTIONS"; }

// Appends `v` with CR, LF, "|" and "\" escaped.
void AppendEscaped(std::string& out, std::string_view v) {
  for (char c : v) {
    switch (c) {
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '|': out += "\\|"; break;
      case '\\': out += "\\\\"; break;
      default: out.push_back(c);
    }
  }
}

bool ContainsFolded(std::string_view haystack, std::string_view lowerNeedle) {
  if (lowerNeedle.size() > haystack.size()) return false;
  for (size_t i = 0; i + lowerNeedle.size() <= haystack.size(); ++i) {
    size_t j = 0;
    while (j < lowerNeedle.size() &&
           static_cast<char>(std::tolower(static_cast<unsigned char>(haystack[i + j]))) == lowerNeedle[j])
      ++j;
    if (j == lowerNeedle.size()) return true;
  }
  return false;
}

// 0 when `text` names nothing secret, 1 a password, 2 another secret.
int SecretIn(std::string_view text) {
  if (ContainsFolded(text, "password")) return 1;
  for (auto w : kSecretWords)
    if (ContainsFolded(text, w)) return 2;
  return 0;
}

// Reads a JSON body event by event (no document is built, the depth costs a
// bit a level) and looks at its member names as decoded, so that a name
// written with escapes ("UserP\u0061ssword") is seen as what it is.
struct KeyScan : json::KeyEvents {
  int secret = 0;
  bool failed = false;
  bool key(string_t& name) override {
    // A password outranks the other secrets: once one is named, nothing
    // worse is left to find.
    const int found = SecretIn(name);
    if (found == 1) secret = 1;
    else if (found == 2 && secret == 0) secret = 2;
    return secret != 1;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    failed = true;
    return false;
  }
};

// The body as the record shows it: an empty one as it is; one that is not
// JSON (a form, a certificate, a cut body) by the notice that it is not,
// since names that could hold a secret cannot be told in it; a JSON body
// whose member names (as decoded, at any depth) name a password or another
// secret by a notice. The word "password" anywhere in the text removes a
// body too; the other words count only as member names, so a value such as
// "monkey rack" stays.
std::string_view BodyText(std::string_view path, std::string_view body) {
  if (body.empty()) return body;
  KeyScan scan;
  json::SaxParse(body, &scan);
  if (scan.failed) return kUndecodable;
  std::string_view text = body;
  // A password outranks the other secrets.
  if (scan.secret == 1 || ContainsFolded(body, "password")) text = kPasswordNotice;
  else if (scan.secret == 2) text = kSensitiveNotice;
  if (path.find("Location") != std::string_view::npos) text = kSensitiveNotice;
  for (unsigned char c : text)
    if (c >= 0x80) return kNotASCII;
  return text;
}

// Label, stamp and address; the audit lock is held.
void AppendHead(std::string& out, AuditState& s, std::string_view addr) {
  out += s.label;
  if (s.dateStamps) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S+00", &tm);
    out += buf;
  } else {
    fmt::Appendf(out, "%06d", ++s.index);
  }
  out += "|addr:[";
  AppendEscaped(out, addr);
  out += "]";
}

// A user name from the credentials may hold any byte: its control
// characters (CR and LF aside) are written as \xNN, never raw.
void AppendUser(std::string& out, std::string_view user) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < user.size(); ++i) {
    const auto c = static_cast<unsigned char>(user[i]);
    if ((c < 0x20 && c != '\r' && c != '\n') || c == 0x7f) {
      out.append("\\x").push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    } else {
      AppendEscaped(out, user.substr(i, 1));
    }
  }
}

void AppendUserAndPath(std::string& out, const AuditRequest& r) {
  out += "|user:";
  AppendUser(out, r.User);
  out += "|path:";
  AppendEscaped(out, r.Path);
  if (!r.RawQuery.empty() && !QueryIsSecret(r.Path)) {
    out += "?";
    AppendEscaped(out, r.RawQuery);
  }
}

// Pads or cuts the text to its fixed size (never inside a UTF-8 sequence)
// and ends it with a line feed.
void FinishRecord(std::string& rec) {
  if (rec.size() > kTextBytes) {
    size_t cut = kTextBytes;
    while (cut > 0 && (static_cast<unsigned char>(rec[cut]) & 0xC0) == 0x80) --cut;
    rec.resize(cut);
  }
  rec.append(kTextBytes - rec.size(), ' ');
  rec.push_back('\n');
}

// Builds the record under the audit lock (the stamp is taken there) and stores it.
template <typename Tail>
void Store(std::string_view addr, Tail&& tail) {
  AuditState& s = State();
  std::lock_guard lock(s.mu);
  if (s.ring.FilePath().empty()) return;  // not opened (yet): nowhere to record
  std::string rec;
  rec.reserve(kAuditLogEntrySize + 64);
  AppendHead(rec, s, addr);
  tail(rec);
  FinishRecord(rec);
  s.ring.Add(rec, true);  // a failure is logged by the ring
}

}  // namespace

void DoInit(bool dateStamps) {
  AuditState& s = State();
  std::lock_guard lock(s.mu);
  s.dateStamps = dateStamps;
  s.label = dateStamps ? "datetime:" : "index:";
}

void SetAuditLogPath(std::string path) {
  AuditState& s = State();
  std::lock_guard lock(s.mu);
  s.path = std::move(path);
}

std::string GetAuditLogPath() {
  AuditState& s = State();
  std::lock_guard lock(s.mu);
  if (s.path.empty()) s.path = DefaultAuditLogPath();
  return s.path;
}

CircularLog AuditLog() {
  AuditState& s = State();
  std::lock_guard lock(s.mu);
  return s.ring;
}

void OpenAuditLog() {
  std::string path = GetAuditLogPath();
  AuditState& s = State();
  std::lock_guard lock(s.mu);
  s.ring = NewCircularLog(path, kAuditLogEntrySize, kAuditLogEntries, 0600);
  Debug.Printf("%s created/opened at %s", "CircularAuditLog.txt", path);
  if (s.dateStamps) return;

  s.index = 0;
  auto [last, lastErr] = s.ring.LastEntry();
  auto [rec, readErr] = s.ring.ReadEntry(last);
  if (readErr) rec.assign(kAuditLogEntrySize, '\0');
  std::string_view head(rec);
  head = head.substr(0, head.find('|'));
  auto colon = head.find(':');
  if (colon == std::string_view::npos || head.find(':', colon + 1) != std::string_view::npos) {
    if (last != kAuditLogEntries - 1) Error.Printf("Error finding indexEntry, restarting index at 0, le:%d", last);
    return;
  }
  std::string_view number = head.substr(colon + 1);
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size() || number.empty()) {
    s.index = last;
    Error.Printf("Error converting audit log entry to integer for use as index, restarting index at %d, error:%+v",
                 last, fmt::Sprintf("parsing %q: invalid syntax", number));
    return;
  }
  s.index = value;
}

void LogRequest(const AuditRequest& r, bool includeBody) {
  if (Idempotent(r.Method)) return;
  Store(r.RemoteAddr, [&](std::string& rec) {
    rec += "|type:Request|method:";
    AppendEscaped(rec, r.Method);
    AppendUserAndPath(rec, r);
    if (includeBody && r.Body) {
      rec += "|body:";
      AppendEscaped(rec, BodyText(r.Path, *r.Body));
    }
  });
}

void LogResponse(int status, const AuditRequest& r) { LogResponseCounted(status, r, 1); }

bool Recorded(std::string_view method, int status) { return !Idempotent(method) || status == 401; }

void LogResponseCounted(int status, const AuditRequest& r, uint64_t count) {
  if (!Recorded(r.Method, status)) return;
  Store(r.RemoteAddr, [&](std::string& rec) {
    fmt::Appendf(rec, "|type:Response|status code:%d", status);
    // Before the path, so that a long path never cuts it off.
    if (count > 1) fmt::Appendf(rec, "|count:%d", count);
    AppendUserAndPath(rec, r);
  });
}

void AuditEntry(const AuditRequest& r, bool includeBody, int status) {
  LogRequest(r, includeBody);
  LogResponse(status, r);
}

// ---------------------------------------------------------------------------
// Refusals of requests that did not authenticate

namespace {

constexpr size_t kRefusalSources = 4096;
constexpr auto kRefusalPeriod = std::chrono::seconds(1);
// Refusal records a period across all sources: addresses are cheap (an IPv6
// /64 is a source each), so the per-source bound alone does not keep the
// records of authenticated requests in the ring.
constexpr uint64_t kRefusalsInAll = 8;

struct RefusalSource {
  std::chrono::steady_clock::time_point lastLet;  // when a refusal was last let through
  uint64_t counted = 0;                           // refusals counted since then
};

struct RefusalTable {
  std::mutex mu;
  std::unordered_map<std::string, RefusalSource> sources;
  RefusalSource overflow;  // every source that finds the table full
  std::chrono::steady_clock::time_point periodStart;  // of the period across all sources
  uint64_t letInPeriod = 0;                           // refusals let through in it
  uint64_t held = 0;  // refusals held back past the bound, not yet in a summary
};

RefusalTable& Refusals() {
  static RefusalTable t;
  return t;
}

uint64_t Let(RefusalSource& s, std::chrono::steady_clock::time_point now, bool fresh) {
  ++s.counted;
  if (!fresh && now - s.lastLet < kRefusalPeriod) return 0;
  const uint64_t n = s.counted;
  s.counted = 0;
  s.lastLet = now;
  return n;
}

}  // namespace

uint64_t CountRefusal(std::string_view source, std::chrono::steady_clock::time_point now) {
  RefusalTable& t = Refusals();
  std::lock_guard lock(t.mu);
  auto it = t.sources.find(std::string(source));
  if (it != t.sources.end()) return Let(it->second, now, false);
  if (t.sources.size() >= kRefusalSources) {
    // Sources quiet for a period count from zero again: forget them.
    std::erase_if(t.sources, [&](const auto& e) { return now - e.second.lastLet >= kRefusalPeriod; });
    if (t.sources.size() >= kRefusalSources) return Let(t.overflow, now, false);
  }
  return Let(t.sources[std::string(source)], now, true);
}

uint64_t AdmitRefusals(uint64_t count, std::chrono::steady_clock::time_point now) {
  if (count == 0) return 0;
  RefusalTable& t = Refusals();
  uint64_t summary = 0;
  {
    std::lock_guard lock(t.mu);
    if (now - t.periodStart >= kRefusalPeriod) {
      summary = t.held;
      t.held = 0;
      t.letInPeriod = 0;
      t.periodStart = now;
    }
    if (t.letInPeriod < kRefusalsInAll) {
      ++t.letInPeriod;
    } else {
      t.held += count;
      count = 0;
    }
  }
  if (summary > 0)
    Store("*", [&](std::string& rec) { fmt::Appendf(rec, "|type:Refusals|count:%d|user:|path:*", summary); });
  return count;
}

uint64_t CountRefusal(std::string_view source) {
  const auto now = std::chrono::steady_clock::now();
  return AdmitRefusals(CountRefusal(source, now), now);
}

void ResetRefusalsForTest() {
  RefusalTable& t = Refusals();
  std::lock_guard lock(t.mu);
  t.sources.clear();
  t.overflow = {};
  t.periodStart = {};
  t.letInPeriod = 0;
  t.held = 0;
}

void AuditRefusal(const AuditRequest& r, int status, uint64_t count) {
  if (count == 0) return;
  LogRequest(r, false);
  LogResponseCounted(status, r, count);
}

}  // namespace veltrane::logx
