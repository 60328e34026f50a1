#include "global/deployment.h"

#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "global/paths.h"
#include "platform/text/base64.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/address.h"
#include "platform/file/file.h"
#include "platform/fmt/fmt.h"
#include "platform/json/parse.h"

namespace veltrane::global {

namespace {

DeploymentSettings current;
// Where the settings were last loaded from, and the administrator's password
// the file itself gave (the environment may give another).
std::string loadedPath;
std::string fileAdminPassword;
// Held while the file's AdminPassword is changed after the start (an
// account change forgetting it).
std::mutex fileAdminPasswordMu;

Error RandomBytes(unsigned char* b, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(b + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fmt::Errorf("random source: %s", std::strerror(errno));
    }
    got += static_cast<std::size_t>(r);
  }
  return Error();
}

const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

std::vector<std::string> PatternList(std::string_view text) {
  std::vector<std::string> out;
  if (!text.empty() && text.front() == '[') {
    if (!json::Unmarshal(text, out)) return out;
    out.clear();
  }
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t e = text.find('\n', start);
    if (e == std::string_view::npos) e = text.size();
    std::string_view line = text.substr(start, e - start);
    if (!line.empty()) out.emplace_back(line);
    start = e + 1;
  }
  return out;
}

// The bounds: their keys, variables, members, defaults and the most each
// may be (a deadline of a day, a count of 65,536: beyond, a deadline would
// overflow the clock and a count mean nothing more).
struct Bound {
  std::string_view key;
  const char* env;
  int64_t DeploymentSettings::*member;
  int64_t fallback;
  int64_t most;
};
constexpr Bound kBounds[] = {
    {"SystemQueryDeadlineSeconds", "VELTRANE_SYSTEM_QUERY_DEADLINE_SECONDS",
     &DeploymentSettings::SystemQueryDeadlineSeconds, kDefaultSystemQueryDeadlineSeconds, kMaxDeadlineSeconds},
    {"GroupMemberLimit", "VELTRANE_GROUP_MEMBER_LIMIT", &DeploymentSettings::GroupMemberLimit,
     kDefaultGroupMemberLimit, kMaxCountSetting},
    {"RedfishReadDeadlineSeconds", "VELTRANE_REDFISH_READ_DEADLINE_SECONDS",
     &DeploymentSettings::RedfishReadDeadlineSeconds, kDefaultRedfishReadDeadlineSeconds, kMaxDeadlineSeconds},
    {"RedfishMemberLimit", "VELTRANE_REDFISH_MEMBER_LIMIT", &DeploymentSettings::RedfishMemberLimit,
     kDefaultRedfishMemberLimit, kMaxCountSetting},
    {"ConnectionsPerSource", "VELTRANE_CONNECTIONS_PER_SOURCE", &DeploymentSettings::ConnectionsPerSource,
     kDefaultConnectionsPerSource, kMaxCountSetting},
};

int64_t InForce(const DeploymentSettings& s, const Bound& b) {
  const int64_t n = s.*b.member;
  return n > 0 ? n : b.fallback;
}

// A whole number of at most 12 digits (0: the default applies).
std::optional<int64_t> Count(std::string_view text) {
  if (text.empty() || text.size() > 12) return std::nullopt;
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// An outside value as the log shows it: quoted and cut short.
std::string Echo(std::string_view v) {
  constexpr std::size_t kShown = 64;
  return fmt::Quote(v.substr(0, kShown)) + (v.size() > kShown ? "..." : "");
}

// The addresses a scan may cover at most; a known block wider than this is
// named in the log.
constexpr int kScanBoundBits = 16;  // 65,536 addresses

// An IP address, or an address block "address/prefix" whose prefix is
// plain digits without a leading zero; `wide` tells a block of more than
// 65,536 addresses.
bool AddressOrBlock(std::string_view text, bool& wide) {
  wide = false;
  const std::size_t slash = text.find('/');
  netx::httpx::IP ip;
  if (!netx::httpx::ParseIP(text.substr(0, slash), ip)) return false;
  if (slash == std::string_view::npos) return true;
  std::string_view p = text.substr(slash + 1);
  if (p.empty() || p.size() > 3 || (p.size() > 1 && p.front() == '0') ||
      !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  int bits = -1;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), bits);
  if (ec != std::errc() || end != p.data() + p.size() || bits > ip.len * 8) return false;
  wide = ip.len * 8 - bits > kScanBoundBits;
  return true;
}

// The known enclosures that are addresses or blocks; each other entry is
// logged as coming from `where` and left out. A block wider than a scan may
// be is kept and named in the log: stored and default device credentials
// may go to every address in it.
std::vector<std::string> Enclosures(std::vector<std::string> list, std::string_view where) {
  std::erase_if(list, [&](const std::string& e) {
    bool wide = false;
    if (AddressOrBlock(e, wide)) {
      if (wide)
        logx::Warning.Printf("KnownEnclosures entry %s of %s holds more than 65,536 addresses; device credentials "
                             "may go to any of them",
                             Echo(e), where);
      return false;
    }
    logx::Error.Printf("KnownEnclosures entry %s of %s is no IP address or address block; left out", Echo(e),
                       where);
    return true;
  });
  return list;
}

bool SameKey(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The entries the environment can give besides the bounds.
constexpr std::pair<std::string_view, const char*> kOthers[] = {
    {"AdminPassword", "VELTRANE_ADMIN_PASSWORD"},
    {"JWTKey", "VELTRANE_JWT_KEY"},
    {"PeerCredential", "VELTRANE_PEER_CREDENTIAL"},
    {"DefaultDeviceCredential", "VELTRANE_DEFAULT_DEVICE_CREDENTIAL"},
    {"RedfishEnclosureModelPatterns", "VELTRANE_REDFISH_ENCLOSURE_MODEL_PATTERNS"},
    {"KnownEnclosures", "VELTRANE_KNOWN_ENCLOSURES"},
};

// Whether `key` names an entry of the file (in any case).
bool KnownKey(std::string_view key) {
  for (const Bound& b : kBounds)
    if (SameKey(key, b.key)) return true;
  for (const auto& [name, env] : kOthers)
    if (SameKey(key, name)) return true;
  return false;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Names the keys of `doc` that no entry has, and the entries given more
// than once (the same key again, or in another case): of those the last
// one in the file is kept, the others are removed from `doc`.
void NameOddKeys(nlohmann::json& doc, const std::vector<std::string>& keys, const std::string& path) {
  std::map<std::string, std::vector<std::string>> spellings;  // lower case -> the keys as written, in order
  for (const std::string& k : keys) spellings[Lower(k)].push_back(k);
  for (const auto& [lower, written] : spellings) {
    if (!KnownKey(lower)) {
      logx::Error.Printf("Entry %s of %s is no setting and is ignored", Echo(written.back()), path);
      continue;
    }
    if (written.size() < 2) continue;
    std::string all;
    for (const std::string& k : written) all += (all.empty() ? "" : ", ") + Echo(k);
    logx::Error.Printf("Entry %s of %s is given %d times (%s); the last one is used", Echo(written.back()), path,
                       written.size(), all);
    for (const std::string& k : written)
      if (k != written.back()) doc.erase(k);
  }
}

// Reads the entries of `doc` one by one into `out`: an entry whose value
// has the wrong type is left out (its key goes to `bad`), every other entry
// is kept.
void ReadEntries(const nlohmann::json& doc, DeploymentSettings& out, std::vector<std::string>& bad) {
  nlohmann::json good = nlohmann::json::object();
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    DeploymentSettings one;
    if (json::FromValue(nlohmann::json::object({{it.key(), it.value()}}), one)) {
      bad.push_back(it.key());
    } else {
      good[it.key()] = it.value();
    }
  }
  (void)json::FromValue(good, out);
}

// What is used in place of the entry `key` of the wrong type.
std::string UsedInstead(std::string_view key, const DeploymentSettings& s) {
  for (const Bound& b : kBounds)
    if (SameKey(key, b.key)) return fmt::Sprintf("%s is %d", b.key, InForce(s, b));
  for (const auto& [name, env] : kOthers) {
    if (!SameKey(key, name)) continue;
    if (Env(env)) return fmt::Sprintf("%s gives it", env);
    if (name == "AdminPassword") return "one is generated and stored when the admin account is made";
    if (name == "JWTKey") return "a new one was generated and stored";
    return fmt::Sprintf("%s is unset", name);
  }
  return "it is unknown";
}

// The environment's values over `s`; a bound whose value does not parse is
// logged with the value used instead.
void ApplyEnvironment(DeploymentSettings& s) {
  if (const char* v = Env("VELTRANE_ADMIN_PASSWORD")) s.AdminPassword = v;
  if (const char* v = Env("VELTRANE_JWT_KEY")) s.JWTKey = v;
  if (const char* v = Env("VELTRANE_PEER_CREDENTIAL")) s.PeerCredential = v;
  if (const char* v = Env("VELTRANE_DEFAULT_DEVICE_CREDENTIAL")) s.DefaultDeviceCredential = v;
  if (const char* v = Env("VELTRANE_REDFISH_ENCLOSURE_MODEL_PATTERNS")) s.RedfishEnclosureModelPatterns = PatternList(v);
  if (const char* v = Env("VELTRANE_KNOWN_ENCLOSURES"))
    s.KnownEnclosures = Enclosures(PatternList(v), "VELTRANE_KNOWN_ENCLOSURES");
  for (const Bound& b : kBounds) {
    const char* v = Env(b.env);
    if (!v) continue;
    if (std::optional<int64_t> n = Count(v)) {
      s.*b.member = *n;
      continue;
    }
    logx::Error.Printf("%s=%s is no whole number; %s stays %d", b.env, Echo(v), b.key, InForce(s, b));
  }
}

// Sets `key` in `doc` (null: removes it), dropping the key in any other
// letter case.
void SetEntry(nlohmann::json& doc, std::string_view key, const std::optional<std::string>& value) {
  for (auto it = doc.begin(); it != doc.end();) it = SameKey(it.key(), key) ? doc.erase(it) : std::next(it);
  if (value) doc[std::string(key)] = *value;
}

// Rewrites the entry `key` of the file at `path` (null: removes it); the
// other entries stay as they are.
Error RewriteEntry(const std::string& path, std::string_view key, const std::optional<std::string>& value) {
  nlohmann::json doc = nlohmann::json::object();
  std::string text;
  Error readErr;
  if (file::ReadRegular(path, file::kSettingsFileLimit, text, readErr) != file::Found::Missing) {
    if (readErr) return fmt::Errorf("reading %s: %v", path, readErr);
    if (Error err = json::Parse(text, doc)) return fmt::Errorf("decoding %s: %v", path, err);
    if (!doc.is_object()) return fmt::Errorf("decoding %s: the file holds no JSON object", path);
  }
  SetEntry(doc, key, value);
  if (Error err = file::WriteBounded(path, json::MarshalIndent(doc), 0600, file::kSettingsFileLimit)) return fmt::Errorf("writing %s: %v", path, err);
  return Error();
}

// A new token key: 36 random bytes in Base64.
Error NewJWTKey(std::string& out) {
  unsigned char key[36];
  if (Error err = RandomBytes(key, sizeof key)) return err;
  out = text::Base64Encode({reinterpret_cast<const char*>(key), sizeof key}, false);
  return Error();
}

// With fileAdminPasswordMu held: takes the file's AdminPassword out of it,
// saying why.
Error DropFileAdminPassword(std::string_view why) {
  if (Error err = RewriteEntry(loadedPath, "AdminPassword", std::nullopt)) return err;
  fileAdminPassword.clear();
  logx::Info.Printf("AdminPassword removed from %s: %s", loadedPath, why);
  return Error();
}

}  // namespace

Error NewPassword(std::string& out) {
  static constexpr std::string_view kLower = "abcdefghijkmnopqrstuvwxyz", kUpper = "ABCDEFGHJKLMNPQRSTUVWXYZ",
                                    kDigits = "23456789", kSpecial = "-._~";
  static const std::string kAlphabet = std::string(kLower) + std::string(kUpper) + std::string(kDigits) +
                                       std::string(kSpecial);
  constexpr std::size_t kLength = 20;
  const std::size_t size = kAlphabet.size();
  auto has = [&](std::string_view set) { return out.find_first_of(set) != std::string::npos; };
  // A draw that lacks one of the four kinds is drawn again, so that every
  // password that keeps the rules is equally likely; about one draw in
  // three is, and 64 such draws in a row do not happen.
  for (int draw = 0; draw < 64; ++draw) {
    out.clear();
    while (out.size() < kLength) {
      unsigned char b[32];
      if (Error err = RandomBytes(b, sizeof b)) return err;
      for (unsigned char c : b) {
        // Rejection keeps every character equally likely.
        if (c < 256 - 256 % size && out.size() < kLength) out.push_back(kAlphabet[c % size]);
      }
    }
    if (has(kLower) && has(kUpper) && has(kDigits) && has(kSpecial)) return Error();
  }
  out.clear();
  return fmt::Errorf("random source: no password of every kind of character in 64 draws");
}

Error PrepareAdminPassword() {
  std::lock_guard lock(fileAdminPasswordMu);
  if (loadedPath.empty()) return Error();
  if (Env("VELTRANE_ADMIN_PASSWORD")) {
    // The account gets the environment's password: a different one left in
    // the file would not sign in.
    if (fileAdminPassword.empty() || fileAdminPassword == current.AdminPassword) return Error();
    return DropFileAdminPassword("the admin account is made with VELTRANE_ADMIN_PASSWORD");
  }
  if (!current.AdminPassword.empty()) return Error();
  std::string password;
  if (Error err = NewPassword(password)) return err;
  if (Error err = RewriteEntry(loadedPath, "AdminPassword", password)) return err;
  current.AdminPassword = fileAdminPassword = std::move(password);
  logx::Info.Printf("Generated deployment secrets stored in %s", loadedPath);
  return Error();
}

bool FileHoldsAdminPassword() {
  std::lock_guard lock(fileAdminPasswordMu);
  return !fileAdminPassword.empty();
}

Error ForgetStaleAdminPassword(const std::function<bool(std::string_view)>& signsIn) {
  std::lock_guard lock(fileAdminPasswordMu);
  if (loadedPath.empty() || fileAdminPassword.empty() || signsIn(fileAdminPassword)) return Error();
  return DropFileAdminPassword("the admin account signs in with it by no kind of authentication");
}

Error RenewJWTKey() {
  std::lock_guard lock(fileAdminPasswordMu);
  if (loadedPath.empty()) return Error();
  if (Env("VELTRANE_JWT_KEY")) {
    logx::Info.Print("The token key is given by VELTRANE_JWT_KEY: it stays");
    return Error();
  }
  std::string key;
  if (Error err = NewJWTKey(key)) return err;
  if (Error err = RewriteEntry(loadedPath, "JWTKey", key)) return err;
  logx::Info.Printf("A new JWTKey is stored in %s: tokens signed before it are refused once the service runs anew",
                    loadedPath);
  return Error();
}

Error LoadDeploymentSettings(const std::string& dir) {
  const std::string path = JoinPath(dir, DeploymentFileName);
  loadedPath.clear();
  fileAdminPassword.clear();
  DeploymentSettings stored;
  nlohmann::json doc = nlohmann::json::object();
  std::vector<std::string> bad;
  std::string text;
  Error readErr;
  if (file::ReadRegular(path, file::kSettingsFileLimit, text, readErr) != file::Found::Missing) {
    Error err;
    std::vector<std::string> keys;
    if (readErr) {
      err = fmt::Errorf("reading %s: %v", path, readErr);
    } else if ((err = json::Parse(text, doc, keys))) {
      err = fmt::Errorf("decoding %s: %v", path, err);
    } else if (!doc.is_object()) {
      err = fmt::Errorf("decoding %s: the file holds no JSON object", path);
    }
    if (err) {
      // Nothing of the file is used and nothing is written over it.
      DeploymentSettings s;
      ApplyEnvironment(s);
      current = std::move(s);
      loadedPath.clear();
      fileAdminPassword.clear();
      return err;
    }
    NameOddKeys(doc, keys, path);
    ReadEntries(doc, stored, bad);
  }
  // Bounds the file gives below zero are the default too, said once.
  for (const Bound& b : kBounds) {
    if (stored.*b.member >= 0) continue;
    logx::Error.Printf("%s %d in %s is below 0; the default %d is used", b.key, stored.*b.member, path, b.fallback);
    stored.*b.member = 0;
  }
  stored.KnownEnclosures = Enclosures(std::move(stored.KnownEnclosures), path);

  // The token key must not be missing: it is generated and stored,
  // replacing an entry of the wrong type; every other entry of the file
  // stays as it was. The administrator's password is generated only when
  // the account is made with it (PrepareAdminPassword).
  if (stored.JWTKey.empty() && !Env("VELTRANE_JWT_KEY")) {
    if (Error err = NewJWTKey(stored.JWTKey)) return err;
    SetEntry(doc, "JWTKey", stored.JWTKey);
    if (Error err = file::WriteBounded(path, json::MarshalIndent(doc), 0600, file::kSettingsFileLimit)) {
      return fmt::Errorf("writing %s: %v", path, err);
    }
    logx::Info.Printf("Generated deployment secrets stored in %s", path);
  }
  loadedPath = path;
  fileAdminPassword = stored.AdminPassword;

  DeploymentSettings s = std::move(stored);
  ApplyEnvironment(s);
  for (const Bound& b : kBounds) {
    if (s.*b.member <= b.most) continue;
    const char* e = Env(b.env);
    logx::Error.Printf("%s %d in %s is above %d; %d is used", b.key, s.*b.member,
                       e && Count(e) ? b.env : path.c_str(), b.most, b.most);
    s.*b.member = b.most;
  }
  // Values are not echoed: the entry may hold a secret.
  for (const std::string& key : bad)
    logx::Error.Printf("Entry %q of %s is of the wrong type and ignored; %s", key, path, UsedInstead(key, s));
  if (s.PeerCredential.empty()) {
    logx::Warning.Printf("PeerCredential is not set in %s: the peer account cannot be used", path);
  }
  current = std::move(s);
  return Error();
}

const DeploymentSettings& Deployment() { return current; }

std::chrono::seconds SystemQueryDeadline() {
  const int64_t n = current.SystemQueryDeadlineSeconds;
  return std::chrono::seconds(n > 0 ? n : kDefaultSystemQueryDeadlineSeconds);
}

size_t GroupMemberLimit() {
  const int64_t n = current.GroupMemberLimit;
  return static_cast<size_t>(n > 0 ? n : kDefaultGroupMemberLimit);
}

std::chrono::seconds RedfishReadDeadline() {
  const int64_t n = current.RedfishReadDeadlineSeconds;
  return std::chrono::seconds(n > 0 ? n : kDefaultRedfishReadDeadlineSeconds);
}

size_t RedfishMemberLimit() {
  const int64_t n = current.RedfishMemberLimit;
  return static_cast<size_t>(n > 0 ? n : kDefaultRedfishMemberLimit);
}

int ConnectionsPerSource() {
  const int64_t n = current.ConnectionsPerSource;
  return static_cast<int>(n > 0 ? n : kDefaultConnectionsPerSource);
}

}  // namespace veltrane::global
