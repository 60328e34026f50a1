#include "global/deployment.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "global/paths.h"
#include "platform/text/base64.h"
#include "libs/logx/log.h"
#include "platform/file/file.h"
#include "platform/fmt/fmt.h"

namespace veltrane::global {

namespace {

DeploymentSettings current;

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

// 20 letters and digits.
Error NewPassword(std::string& out) {
  static constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  constexpr std::size_t kSize = sizeof kAlphabet - 1;
  out.clear();
  while (out.size() < 20) {
    unsigned char b[32];
    if (Error err = RandomBytes(b, sizeof b)) return err;
    for (unsigned char c : b) {
      // Rejection keeps every character equally likely.
      if (c < 256 - 256 % kSize && out.size() < 20) out.push_back(kAlphabet[c % kSize]);
    }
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

// A positive whole number, else 0 (the default applies).
int64_t Count(std::string_view text) {
  if (text.empty() || text.size() > 12) return 0;
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

Error LoadDeploymentSettings(const std::string& dir) {
  std::string path = JoinPath(dir, DeploymentFileName);
  DeploymentSettings stored;
  if (file::Exists(path)) {
    std::string text;
    if (Error err = file::Read(path, text)) return fmt::Errorf("reading %s: %v", path, err);
    if (Error err = json::Unmarshal(text, stored)) return fmt::Errorf("decoding %s: %v", path, err);
  }

  bool changed = false;
  if (stored.AdminPassword.empty() && !Env("VELTRANE_ADMIN_PASSWORD")) {
    if (Error err = NewPassword(stored.AdminPassword)) return err;
    changed = true;
  }
  if (stored.JWTKey.empty() && !Env("VELTRANE_JWT_KEY")) {
    unsigned char key[36];
    if (Error err = RandomBytes(key, sizeof key)) return err;
    stored.JWTKey = text::Base64Encode({reinterpret_cast<const char*>(key), sizeof key}, false);
    changed = true;
  }
  if (changed) {
    if (Error err = file::WriteAtomic(path, json::MarshalIndent(stored), 0600)) {
      return fmt::Errorf("writing %s: %v", path, err);
    }
    logx::Info.Printf("Generated deployment secrets stored in %s", path);
  }

  DeploymentSettings s = std::move(stored);
  if (const char* v = Env("VELTRANE_ADMIN_PASSWORD")) s.AdminPassword = v;
  if (const char* v = Env("VELTRANE_JWT_KEY")) s.JWTKey = v;
  if (const char* v = Env("VELTRANE_PEER_CREDENTIAL")) s.PeerCredential = v;
  if (const char* v = Env("VELTRANE_DEFAULT_DEVICE_CREDENTIAL")) s.DefaultDeviceCredential = v;
  if (const char* v = Env("VELTRANE_REDFISH_ENCLOSURE_MODEL_PATTERNS")) s.RedfishEnclosureModelPatterns = PatternList(v);
  if (const char* v = Env("VELTRANE_SYSTEM_QUERY_DEADLINE_SECONDS")) s.SystemQueryDeadlineSeconds = Count(v);
  if (const char* v = Env("VELTRANE_GROUP_MEMBER_LIMIT")) s.GroupMemberLimit = Count(v);
  if (const char* v = Env("VELTRANE_REDFISH_READ_DEADLINE_SECONDS")) s.RedfishReadDeadlineSeconds = Count(v);
  if (const char* v = Env("VELTRANE_REDFISH_MEMBER_LIMIT")) s.RedfishMemberLimit = Count(v);
  if (const char* v = Env("VELTRANE_CONNECTIONS_PER_SOURCE")) s.ConnectionsPerSource = Count(v);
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
  // Past the pool of connections a server keeps it means nothing more.
  return static_cast<int>(n > 0 ? std::min<int64_t>(n, 1 << 20) : kDefaultConnectionsPerSource);
}

}  // namespace veltrane::global
