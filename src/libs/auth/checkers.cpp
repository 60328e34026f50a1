/*
 * Decides whether a request's Authorization header proves a user, by Basic or by Digest, and
 * whether a user name is listed in a password file. The checks first refresh their PasswordTable,
 * so a changed file counts from the next request on, then look up the stored hash. Digest also
 * shares a nonce table between its two halves: Challenge enters a new nonce, and CheckAuth accepts
 * it with a rising count. A file that cannot be used, a wrong answer and an outdated nonce give
 * three different results.
 */
#include "libs/auth/checkers.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "libs/auth/encoding.h"
#include "libs/auth/passwordfile.h"
#include "libs/goutil/goutil.h"
#include "libs/logx/log.h"
#include "platform/file/file.h"
#include "platform/fmt/fmt.h"

namespace veltrane::auth {

namespace {

// CRYPTO_memcmp takes the same time wherever the first difference lies. It needs equal sizes,
// hence the length test before it.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Owns one OpenSSL digest context, so it cannot be copied. Sum gives the raw digest bytes, not
// hex, and ends the computation: nothing may be added after it.
class MD5 {
 public:
  MD5() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, goutil::MD5Method(), nullptr); }
  ~MD5() { EVP_MD_CTX_free(ctx_); }
  MD5(const MD5&) = delete;
  MD5& operator=(const MD5&) = delete;
  MD5& Add(std::string_view s) {
    EVP_DigestUpdate(ctx_, s.data(), s.size());
    return *this;
  }
  std::string Sum() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, out, &n);
    return std::string(reinterpret_cast<char*>(out), n);
  }

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Password tables

bool PasswordTable::Refresh() {
  struct stat st {};
  // Serialises refreshes and guards the remembered file times. Lookup takes the other mutex, so it
  // does not wait while the file is read.
  std::lock_guard lock(refreshMutex_);
  // The table in memory is kept, but callers that test the result stop using it until the file is
  // back.
  if (::stat(path_.c_str(), &st) != 0) return false;
  // The nanoseconds tell apart two writes within one second.
  const auto same = [&st](const timespec& t) { return st.st_mtim.tv_sec == t.tv_sec && st.st_mtim.tv_nsec == t.tv_nsec; };
  if (loaded_ && same(mtime_)) return true;
  // A file refused as it is now is not read again until it changes.
  if (refusedSet_ && same(refused_)) return false;
  const auto refuse = [&](const Error& why) {
    logx::Error.Printf("Password file %s is not read: %v", path_, why);
    refused_ = st.st_mtim;
    refusedSet_ = true;
    return false;
  };
  std::string text;
  if (Error err = file::ReadRegular(path_, file::kPasswordFileLimit, text)) return refuse(err);
  // Built aside, so that a refused file leaves the current table whole.
  std::unordered_map<std::string, std::string> next;
  size_t bad = 0;
  ForEachPasswordLine(text, fields_, true, [&](std::span<const std::string_view> f, bool valid) {
    if (!valid) {
      ++bad;
      return;
    }
    // Two-field files are keyed by the first field, three-field files by the first two joined with
    // a colon, which is the "user:realm" that Digest looks up. A later line with the same key
    // replaces the earlier one.
    if (fields_ == 2) next[std::string(f[0])] = std::string(f[1]);
    else next[std::string(f[0]) + ":" + std::string(f[1])] = std::string(f[2]);
  });
  // The service writes no such line: the file was damaged from outside,
  // and is made again from the accounts as a missing one is.
  if (bad) return refuse(fmt::Errorf("%d lines that are no password entries", bad));
  // Held for the swap and not for the parsing. It is released before `next` frees the old entries,
  // as locals are destroyed in reverse order.
  std::unique_lock tl(tableMutex_);
  table_.swap(next);
  // The time was taken before the file was read, so a change made during the read shows a
  // different time and is loaded at the next call.
  mtime_ = st.st_mtim;
  loaded_ = true;
  return true;
}

bool PasswordTable::Lookup(std::string_view key, std::string& hash) const {
  std::shared_lock lock(tableMutex_);
  auto it = table_.find(std::string(key));
  if (it == table_.end()) return false;
  // Copied under the lock, because a refresh may free the entry right after it.
  hash = it->second;
  return true;
}

// ---------------------------------------------------------------------------
// Basic

std::string MD5Crypt(std::string_view password, std::string_view setting) {
  std::string_view magic;
  if (setting.starts_with("$1$")) magic = "$1$";
  else if (setting.starts_with("$apr1$")) magic = "$apr1$";
  else return {};
  std::string_view salt = setting.substr(magic.size());
  // The salt ends at the next '$' or after eight characters, so a whole stored hash can serve as
  // the setting.
  salt = salt.substr(0, std::min(salt.find('$'), size_t(8)));

  std::string alt = MD5().Add(password).Add(salt).Add(password).Sum();
  MD5 ctx;
  ctx.Add(password).Add(magic).Add(salt);
  // Adds as many bytes of `alt` as the password is long, repeating it: a password of 20 bytes
  // takes 16 and then 4.
  for (size_t pl = password.size(); pl > 0; pl -= std::min(pl, size_t(16)))
    ctx.Add(std::string_view(alt).substr(0, std::min(pl, size_t(16))));
  // Walks the bits of the password length from the lowest: length 5 adds a NUL, the first
  // character, a NUL. The NUL needs its explicit size, as a view made from the plain literal would
  // be empty.
  for (size_t i = password.size(); i; i >>= 1)
    ctx.Add((i & 1) ? std::string_view("\0", 1) : password.substr(0, 1));
  std::string fin = ctx.Sum();
  // The order of the parts depends on the round: round 0 hashes fin and password, round 1
  // password, salt, password and fin.
  for (int i = 0; i < 1000; ++i) {
    MD5 c;
    if (i & 1) c.Add(password);
    else c.Add(fin);
    if (i % 3) c.Add(salt);
    if (i % 7) c.Add(password);
    if (i & 1) c.Add(fin);
    else c.Add(password);
    fin = c.Sum();
  }
  static constexpr char itoa64[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string out(magic);
  out.append(salt).push_back('$');
  // Writes the lowest six bits first. Five groups of three bytes give four characters apiece and
  // the last byte two, 22 in all.
  auto to64 = [&](uint32_t v, int n) {
    while (n--) {
      out.push_back(itoa64[v & 0x3f]);
      v >>= 6;
    }
  };
  auto b = [&](int i) { return uint32_t(static_cast<unsigned char>(fin[i])); };
  to64((b(0) << 16) | (b(6) << 8) | b(12), 4);
  to64((b(1) << 16) | (b(7) << 8) | b(13), 4);
  to64((b(2) << 16) | (b(8) << 8) | b(14), 4);
  to64((b(3) << 16) | (b(9) << 8) | b(15), 4);
  to64((b(4) << 16) | (b(10) << 8) | b(5), 4);
  to64(b(11), 2);
  return out;
}

// The prefix of the stored hash selects the algorithm, and the password is hashed again with the
// stored salt where the form has one.
bool MatchBasicHash(std::string_view hash, std::string_view password) {
  if (hash.starts_with("{SHA}")) return ConstantTimeEqual(hash, BasicChecksum(password));
  if (hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2x$") ||
      hash.starts_with("$2y$")) {
    // The work area is local, so concurrent requests do not share crypt state.
    struct crypt_data data;
    std::memset(&data, 0, sizeof data);
    const std::string pw(password), setting(hash);
    const char* got = crypt_r(pw.c_str(), setting.c_str(), &data);
    // crypt_r reports failure by null or by a text starting with '*', and neither may count as a
    // match.
    return got && got[0] != '*' && ConstantTimeEqual(got, hash);
  }
  const std::string got = MD5Crypt(password, hash);
  // An unknown prefix gives an empty result; without the first test an empty stored hash would
  // equal it and admit any password.
  return !got.empty() && ConstantTimeEqual(got, hash);
}

CheckResult BasicAuth::CheckAuth(const http::Request& r, std::string& user) {
  // Comes before the header is looked at, so an unusable file is reported even for a request
  // without credentials.
  if (!table_.Refresh()) return CheckResult::FileMissing;
  std::string_view h = r.header.Get("Authorization");
  if (!h.starts_with("Basic ")) return CheckResult::Refused;
  std::string decoded;
  if (!Base64Decode(h.substr(6), decoded, false)) return CheckResult::Refused;
  // The first colon divides, so a password may contain colons: "user1:a:b" is user1 with password
  // "a:b".
  size_t colon = decoded.find(':');
  if (colon == std::string::npos) return CheckResult::Refused;
  std::string name = decoded.substr(0, colon);
  std::string hash;
  if (!table_.Lookup(name, hash)) return CheckResult::Refused;
  if (!MatchBasicHash(hash, std::string_view(decoded).substr(colon + 1))) return CheckResult::Refused;
  user = std::move(name);
  return CheckResult::Authenticated;
}

// ---------------------------------------------------------------------------
// Digest

std::string RandomBase64(size_t n) {
  std::string b(n, '\0');
  auto* p = reinterpret_cast<unsigned char*>(b.data());
  if (RAND_bytes(p, static_cast<int>(n)) != 1) {
    // Nonces and the opaque value must never be predictable: the kernel's
    // generator, or no value at all.
    for (size_t got = 0; got < n;) {
      // getrandom may give fewer bytes than asked or be interrupted by a signal, so the loop goes
      // on until all n are there.
      const ssize_t r = getrandom(p + got, n - got, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) throw std::runtime_error("no random bytes for a Digest nonce");
      got += static_cast<size_t>(r);
    }
  }
  return Base64Encode(b, false);
}

// The opaque value is drawn once per object. An answer to a challenge from another object, such as
// one before a restart, is therefore refused and not called stale.
DigestAuth::DigestAuth(std::string_view realm, std::string htdigestPath)
    : realm_(realm), opaque_(RandomBase64(12)), table_(std::move(htdigestPath), 3) {}

// Splits the header into a map: qop=auth, uri="/a,b" gives auth and /a,b, as a comma inside quotes
// does not divide. Names keep their letter case, and a repeated name keeps its last value.
std::map<std::string, std::string> ParseDigestParams(std::string_view s) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  auto skipBlanks = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == ',')) ++i;
  };
  while (true) {
    skipBlanks();
    if (i >= s.size()) break;
    size_t eq = s.find('=', i);
    // A rest without '=' ends the parsing; the pairs read so far are still returned.
    if (eq == std::string_view::npos) break;
    std::string key(s.substr(i, eq - i));
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    i = eq + 1;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::string value;
    if (i < s.size() && s[i] == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        value.push_back(s[i++]);
      }
      // With no closing quote this goes one past the end, which the bounds tests at the top of the
      // loop allow for.
      ++i;  // the closing quote
    } else {
      size_t end = s.find(',', i);
      if (end == std::string_view::npos) end = s.size();
      value.assign(s.substr(i, end - i));
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
      i = end;
    }
    out[key] = std::move(value);
  }
  return out;
}

CheckResult DigestAuth::CheckAuth(const http::Request& r, std::string& user) {
  // Held to the end, so that comparing the count and storing it are one step and two requests with
  // the same count cannot both pass.
  std::lock_guard lock(mu_);
  if (!table_.Refresh()) return CheckResult::FileMissing;
  std::string_view h = r.header.Get("Authorization");
  if (!h.starts_with("Digest ")) return CheckResult::Refused;
  auto p = ParseDigestParams(h.substr(7));
  auto get = [&](const char* k) -> const std::string& {
    static const std::string none;
    auto it = p.find(k);
    return it == p.end() ? none : it->second;
  };
  const std::string& algorithm = get("algorithm");
  if (!ConstantTimeEqual(get("opaque"), opaque_)) return CheckResult::Refused;
  // An absent algorithm counts as MD5.
  if (!algorithm.empty() && algorithm != "MD5") return CheckResult::Refused;
  if (get("qop") != "auth") return CheckResult::Refused;
  // The digest covers the uri the client names: it must be this request's target.
  if (get("uri") != r.requestURI) return CheckResult::Refused;
  const std::string& username = get("username");
  std::string ha1;
  // The key uses this object's realm, not the one the client sent.
  if (username.empty() || !table_.Lookup(username + ":" + realm_, ha1)) return CheckResult::Refused;
  const std::string& nonce = get("nonce");
  const std::string& ncText = get("nc");
  const std::string ha2 = goutil::HexString(MD5().Add(r.method).Add(":").Add(get("uri")).Sum());
  // ha1 comes ready-made from the file, so the password itself is not needed. The count goes in as
  // the text the client sent, leading zeros included.
  const std::string expect = goutil::HexString(MD5()
                                     .Add(ha1)
                                     .Add(":")
                                     .Add(nonce)
                                     .Add(":")
                                     .Add(ncText)
                                     .Add(":")
                                     .Add(get("cnonce"))
                                     .Add(":")
                                     .Add(get("qop"))
                                     .Add(":")
                                     .Add(ha2)
                                     .Sum());
  if (!ConstantTimeEqual(get("response"), expect)) return CheckResult::Refused;
  // From here on the answer is right: what fails is the nonce or its count.
  uint64_t nc = 0;
  // Sixteen hex digits are the most that fit nc's 64 bits.
  if (ncText.empty() || ncText.size() > 16) return CheckResult::Refused;
  for (char c : ncText) {
    int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
            : (c >= 'a' && c <= 'f')                     ? c - 'a' + 10
            : (c >= 'A' && c <= 'F')                     ? c - 'A' + 10
                                                         : -1;
    if (d < 0) return CheckResult::Refused;
    nc = nc * 16 + uint64_t(d);
  }
  auto it = nonces_.find(nonce);
  // The nonce was dropped by Challenge or is not one it entered. Stale rather than Refused, since
  // the response itself was right.
  if (it == nonces_.end()) return CheckResult::Stale;
  // Counts start at 1 and only go up: a count seen before is a replay.
  if (nc == 0 || nc <= it->second.nc) return CheckResult::Stale;
  it->second.nc = nc;
  // Moves the nonce back in the order in which Challenge drops entries.
  it->second.used = std::chrono::steady_clock::now();
  user = username;
  return CheckResult::Authenticated;
}

bool JWTUsers::Exists(const std::string& user) {
  std::string hash;
  // The trailing colon matches a three-field line whose second field is empty.
  return !user.empty() && table_.Refresh() && table_.Lookup(user + ":", hash);
}

std::function<bool(const std::string&)> JWTUsers::Of(std::string htjwtPath) {
  // The table is shared, so copies of the returned function use one loaded file.
  return [users = std::make_shared<JWTUsers>(std::move(htjwtPath))](const std::string& user) {
    return users->Exists(user);
  };
}

std::string DigestAuth::Challenge(bool stale) {
  std::string nonce = RandomBase64(12);
  {
    std::lock_guard lock(mu_);
    if (nonces_.size() > kCacheSize + kTolerance) {
      // Drop the entries used longest ago.
      std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> byAge;
      byAge.reserve(nonces_.size());
      for (const auto& [n, e] : nonces_) byAge.emplace_back(e.used, n);
      const size_t drop = std::min(byAge.size(), 2 * kTolerance);
      // Puts the `drop` oldest entries in front without sorting the rest. Dropping them in a batch
      // spares the next challenges this work.
      std::nth_element(byAge.begin(), byAge.begin() + drop, byAge.end());
      for (size_t i = 0; i < drop; ++i) nonces_.erase(byAge[i].second);
    }
    // Starting at 0 lets the client's first count, 1, pass as higher.
    nonces_[nonce] = NonceEntry{0, std::chrono::steady_clock::now()};
  }
  std::string v = "Digest realm=\"";
  v.append(realm_)
      .append("\", nonce=\"")
      .append(nonce)
      .append("\", opaque=\"")
      .append(opaque_)
      .append("\", algorithm=\"MD5\", qop=\"auth\"");
  // Tells the client that just the nonce was outdated, so it can answer again without asking the
  // user for the password.
  if (stale) v.append(", stale=TRUE");
  return v;
}

size_t DigestAuth::NonceCount() {
  std::lock_guard lock(mu_);
  return nonces_.size();
}

}  // namespace veltrane::auth
