// The Basic and Digest credential checkers of the request gate, each
// reading its password file (htpasswd, htdigest) whole and again whenever
// the file's modification time changes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/http/http.h"

namespace veltrane::auth {

// The outcome of a check.
enum class CheckResult {
  Authenticated,
  Refused,
  Stale,        // the right answer to a nonce that is gone or already used at that count: no guess
  FileMissing,  // the password file is not there: the gate answers 401 and has it rebuilt
};

// A password file as a table from key ("user", or "user:realm" for
// htdigest) to the stored hash.
class PasswordTable {
 public:
  PasswordTable(std::string path, size_t fields) : path_(std::move(path)), fields_(fields) {}
  // Re-reads the file when its modification time changed. False when the
  // file does not exist, is refused (not a regular file, too large) or holds
  // a line that is no password entry: the gate then answers 401 and has the
  // file made again.
  bool Refresh();
  // The stored hash of `key`; false when there is none.
  bool Lookup(std::string_view key, std::string& hash) const;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  size_t fields_;
  std::mutex refreshMutex_;  // one task re-reads at a time
  timespec refused_{};       // the time stamp of the file last refused
  bool refusedSet_ = false;
  mutable std::shared_mutex tableMutex_;
  std::unordered_map<std::string, std::string> table_;
  struct timespec mtime_ {};
  bool loaded_ = false;
};

// True when `password` matches the stored Basic hash: "{SHA}" + Base64
// SHA-1, bcrypt ("$2a$", "$2b$", "$2x$", "$2y$"), or MD5-crypt ("$1$",
// "$apr1$").
bool MatchBasicHash(std::string_view hash, std::string_view password);
// The MD5-crypt hash of `password` with a "$<magic>$<salt>$..." setting
// (magic "1" or "apr1"); "" when the setting has another form.
std::string MD5Crypt(std::string_view password, std::string_view setting);

// HTTP Basic (RFC 7617) against htpasswd.
class BasicAuth {
 public:
  BasicAuth(std::string_view realm, std::string htpasswdPath) : realm_(realm), table_(std::move(htpasswdPath), 2) {}
  // The user when the Authorization header carries valid credentials.
  CheckResult CheckAuth(const http::Request& r, std::string& user);
  const std::string& Realm() const { return realm_; }
  const std::string& Path() const { return table_.Path(); }
  // Whether the password file, as last read, holds `user` (a local account).
  bool Holds(std::string_view user) const {
    std::string hash;
    return table_.Lookup(user, hash);
  }

 private:
  std::string realm_;
  PasswordTable table_;
};

// HTTP Digest (RFC 7616, MD5, qop "auth") against htdigest, with a cache of
// the nonces it issued (1000 entries, tolerance 100).
class DigestAuth {
 public:
  DigestAuth(std::string_view realm, std::string htdigestPath);
  CheckResult CheckAuth(const http::Request& r, std::string& user);
  // A new nonce entered in the cache, and the challenge header value;
  // `stale` (the answer was right, its nonce gone or used) tells the client
  // to retry with the new nonce rather than ask its user again.
  std::string Challenge(bool stale = false);
  const std::string& Realm() const { return realm_; }
  const std::string& Opaque() const { return opaque_; }
  const std::string& Path() const { return table_.Path(); }
  size_t NonceCount();

  static constexpr size_t kCacheSize = 1000;
  static constexpr size_t kTolerance = 100;

 private:
  struct NonceEntry {
    uint64_t nc = 0;
    std::chrono::steady_clock::time_point used;
  };
  std::string realm_;
  std::string opaque_;
  PasswordTable table_;
  std::mutex mu_;
  std::unordered_map<std::string, NonceEntry> nonces_;
};

// The users of the JWT password file (htjwt), read again when it changes:
// a token is good only for a user who is still there.
class JWTUsers {
 public:
  explicit JWTUsers(std::string htjwtPath) : table_(std::move(htjwtPath), 3) {}
  bool Exists(const std::string& user);
  // The check as the gate takes it.
  static std::function<bool(const std::string&)> Of(std::string htjwtPath);

 private:
  PasswordTable table_;
};

// Parses the key=value list of a Digest Authorization header (after
// "Digest "); values quoted or not.
std::map<std::string, std::string> ParseDigestParams(std::string_view s);

// Standard Base64 of n random bytes.
std::string RandomBase64(size_t n);

}  // namespace veltrane::auth
