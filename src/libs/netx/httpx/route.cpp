/*
 * Keeps the route table and sends each request to the longest registered route that begins its
 * path. RegisterRoute stores handlers in the router map and in a tree of path segments, which
 * Match walks for ServeRoutes and RouteGated. RouteHold makes lookups under a prefix wait while a
 * start-up task is still adding routes there. The routes and the holds have separate locks, and a
 * lookup waits for holds before it locks the routes. Upload patterns sit in a list of their own
 * without a lock, so they must be complete before requests arrive.
 */
#include "libs/netx/httpx/route.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "libs/logx/log.h"
#include "libs/netx/httpx/uri.h"

namespace veltrane::netx::httpx {

namespace {

// Together with std::equal_to<>, is_transparent lets the maps be searched with a string_view
// without building a std::string first.
struct TransparentHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

template <class V>
using StringMap = std::unordered_map<std::string, V, TransparentHash, std::equal_to<>>;

// The router's routes by path segment, so that finding the longest route
// that begins a path takes one pass over the path.
struct Node {
  // Null for a segment that is merely on the way to a longer route. The handler belongs to
  // Routes::router, not to the node.
  const Handler* handler = nullptr;
  StringMap<std::unique_ptr<Node>> children;
};

// The registry (routes as registered) and the router (those plus their
// lower-case copies). Entries are only ever added, so a handler pointer
// taken under the lock stays valid after it.
struct Routes {
  std::shared_mutex mu;
  // Points at handlers owned by router. A path can be in router without being here, as a
  // lower-case copy is.
  StringMap<const Handler*> registry;
  StringMap<std::unique_ptr<const Handler>> router;
  Node tree;  // the router's routes
};

Routes& routes() {
  static Routes* r = new Routes;  // lives for the whole process
  return *r;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // ASCII letters alone are changed, whatever the locale: 'A' is 65 and 65 + 32 is 'a'.
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  }
  return out;
}

// Adds a route to the router; the first handler of a path stays.
const Handler* RouterAdd(Routes& rt, const std::string& key, const Handler& hf) {
  // The caller must hold rt.mu exclusively, as the map and the tree change together. If a
  // lower-case copy already took this path, its handler is returned and hf is dropped.
  auto [it, added] = rt.router.try_emplace(key, nullptr);
  if (added) {
    it->second = std::make_unique<const Handler>(hf);
    // key is "/" or "/a/b/": one node per segment.
    Node* n = &rt.tree;
    // For "/a/b/" this takes "a" at i = 1 and "b" at i = 3, then stops at i = 5. For "/" it does
    // not run, and the root node gets the handler.
    for (size_t i = 1; i < key.size();) {
      size_t j = key.find('/', i);
      if (j == std::string::npos) j = key.size();
      auto& child = n->children[key.substr(i, j - i)];
      if (!child) child = std::make_unique<Node>();
      n = child.get();
      i = j + 1;
    }
    n->handler = it->second.get();
    logx::Info.Printf("Registered route:%v", key);
  }
  return it->second.get();
}

// The prefixes held by RouteHold objects (lower case, one entry per hold).
struct Holds {
  // Mirrors prefixes.size(), so that requests can skip the mutex when nothing is held.
  std::atomic<int> count{0};
  std::mutex mu;
  std::condition_variable released;
  std::vector<std::string> prefixes;
};

Holds& holds() {
  static Holds* h = new Holds;
  return *h;
}

bool UnderAny(const std::vector<std::string>& prefixes, const std::string& path) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) {
    // The second test covers the held path without its final "/": "/storage/devices" has 16 bytes
    // and the prefix "/storage/devices/" has 17.
    return path.starts_with(p) || (path.size() + 1 == p.size() && p.starts_with(path));
  });
}

// Returns once no hold covers `path`; at once when none is held.
void WaitUnheld(std::string_view path) {
  // Call this without holding the routes lock: the task that will release the hold needs that lock
  // to register its routes, so waiting under it would block both.
  Holds& h = holds();
  if (h.count.load(std::memory_order_acquire) == 0) return;
  const std::string lower = Lower(path);
  std::unique_lock lk(h.mu);
  h.released.wait(lk, [&] { return !UnderAny(h.prefixes, lower); });
}

// The clean form of a path: no doubled "/", no "." or ".." elements, the
// trailing "/" kept.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  // Between elements out always ends in "/", which is what lets ".." remove the last element by
  // searching for the previous slash.
  std::string out = "/";
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view elem = p.substr(i, j - i);
    i = j;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // At the root ".." has nothing to remove and is dropped. Otherwise "/a/b/" loses its slash
      // and is cut after the one before "b", leaving "/a/".
      if (out.size() > 1) {
        out.pop_back();
        out.erase(out.rfind('/') + 1);
      }
      continue;
    }
    out.append(elem).push_back('/');
  }
  // Each element was added with a "/", so the last one goes if the input had none: "/a//./b/../c"
  // gives "/a/c".
  if (out.size() > 1 && p.back() != '/') out.pop_back();
  return out;
}

bool IsClean(std::string_view p) {
  // An empty path counts as unclean, so callers may use path.back() once this has returned true.
  if (p.empty() || p[0] != '/') return false;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '/') continue;
    std::string_view rest = p.substr(i + 1);
    if (rest.starts_with("/")) return false;
    // Whole elements are tested, so "/a/.hidden" is clean while "/a/./b" is not.
    if (rest == "." || rest.starts_with("./") || rest == ".." || rest.starts_with("../")) return false;
  }
  return true;
}

// Escapes a path for a Location header (bytes outside the path characters
// as %XX).
std::string EscapePath(std::string_view p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps the table indexes in range for bytes above 127: 0xC3 gives 12 and 3,
  // written as %C3.
  for (unsigned char c : p) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("-_.~$&+,/:;=@").find(char(c)) != std::string_view::npos;
    if (plain) {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}


void Redirect(http::ResponseWriter& w, const http::Request& r, std::string_view path) {
  std::string url = EscapePath(path);
  // The query is appended as received, since escaping it again would turn its "%" into "%25".
  if (!r.rawQuery.empty()) url.append("?").append(r.rawQuery);
  w.Header().Set("Location", url);
  bool getOrHead = r.method == "GET" || r.method == "HEAD";
  if (getOrHead && !w.Header().Has("Content-Type")) w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(301);
  // The URL is escaped for HTML here because the raw query may hold characters such as "&" or
  // quotes. HEAD gets the same headers without this text.
  if (r.method == "GET") w.Write("<a href=\"" + HTMLEscape(url) + "\">Moved Permanently</a>.\n\n");
}

void NotFound(http::ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

// The handler of the longest route that begins `path` (routes end in "/",
// so only segments followed by "/" count).
const Handler* Match(const Routes& rt, std::string_view path) {
  // The caller must hold the routes lock while the tree is read.
  if (path.empty() || path[0] != '/') return nullptr;
  const Node* n = &rt.tree;
  // A handler registered for "/" is the fallback for paths with no longer match.
  const Handler* best = n->handler;
  for (size_t i = 1;;) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) break;
    auto it = n->children.find(path.substr(i, j - i));
    if (it == n->children.end()) break;
    n = it->second.get();
    // With routes "/a/" and "/a/b/c/", the path "/a/b/x" reaches node "b", which has no handler,
    // so the one of "/a/" is kept.
    if (n->handler) best = n->handler;
    i = j + 1;
  }
  return best;
}

}  // namespace

std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

void RegisterRoute(std::string_view route, Handler hf, bool registerLowerCase) {
  std::string key = JoinURIs({route});
  Routes& rt = routes();
  // One exclusive lock covers both forms, so no lookup sees a route without its lower-case copy.
  std::unique_lock lk(rt.mu);
  // This comes before the check for an empty handler, so a repeated route is ignored even when hf
  // is empty.
  if (rt.registry.contains(key)) return;
  if (!hf) {
    logx::Error.Printf("RegisterRoute: no handler for route %s", key);
    std::abort();
  }
  const Handler* h = RouterAdd(rt, key, hf);
  rt.registry.emplace(key, h);
  if (!registerLowerCase) return;
  std::string lower = Lower(key);
  // When the key is already lower case it was entered just above, and no copy is made.
  if (!rt.registry.contains(lower)) RouterAdd(rt, lower, hf);
}

RouteHold::RouteHold(std::string_view prefix) : prefix_(Lower(JoinURIs({prefix}))) {
  Holds& h = holds();
  std::lock_guard lk(h.mu);
  // Stored in lower case to compare with the lowered path in WaitUnheld. Two holds on one prefix
  // make two entries, and each release removes one.
  h.prefixes.push_back(prefix_);
  h.count.fetch_add(1, std::memory_order_release);
}

RouteHold::~RouteHold() { Release(); }

void RouteHold::Release() {
  Holds& h = holds();
  {
    std::lock_guard lk(h.mu);
    // Makes a second call harmless, such as the destructor's after an explicit Release. While
    // held_ is true the entry is present, so the find below succeeds.
    if (!held_) return;
    held_ = false;
    h.prefixes.erase(std::find(h.prefixes.begin(), h.prefixes.end(), prefix_));
    h.count.fetch_sub(1, std::memory_order_release);
  }
  // Waiters for different prefixes share this condition, so all are woken and each checks its own
  // path again.
  h.released.notify_all();
}

void LogPanic(std::string_view what, std::string_view stack) {
  logx::Error.Printf("Panic: %s\nStack:%s ", what, stack);
}

size_t RegisteredRouteCount() {
  Routes& rt = routes();
  std::shared_lock lk(rt.mu);
  return rt.registry.size();
}

bool RouteRegistered(std::string_view route) {
  Routes& rt = routes();
  std::shared_lock lk(rt.mu);
  return rt.router.contains(route);
}

Admission& AdmissionOf(http::Request& r) { return r.mark.Get<Admission>(); }

const std::string& AdmittedUser(const http::Request& r) {
  // A static empty string gives the returned reference something lasting to refer to when there is
  // no admission.
  static const std::string none;
  const Admission* a = r.mark.Find<Admission>();
  return a ? a->user : none;
}

std::optional<bool> AdmittedAdmin(const http::Request& r) {
  const Admission* a = r.mark.Find<Admission>();
  // Unset covers both a missing admission and an undecided role; callers must not confuse it with
  // a false value, which is a decision.
  return a ? a->admin : std::nullopt;
}

namespace {

struct Upload {
  std::vector<std::string> segments;  // "*" any one, a last "**" any rest
  std::string method;
  uint64_t limit;
};
// Written at start-up only, before the servers take requests.
std::vector<Upload>& Uploads() {
  static auto* u = new std::vector<Upload>();
  return *u;
}

bool Matches(const std::vector<std::string>& pattern, std::string_view path) {
  size_t i = 0;
  size_t at = path.starts_with('/') ? 1 : 0;
  while (at < path.size()) {
    const size_t end = std::min(path.find('/', at), path.size());
    const std::string_view seg = path.substr(at, end - at);
    at = end + 1;
    // Skipping empty segments makes leading, doubled and trailing slashes irrelevant to the match.
    if (seg.empty()) continue;
    if (i == pattern.size()) return false;
    if (pattern[i] == "**") return true;
    if (pattern[i] != "*" && !http::EqualFold(pattern[i], seg)) return false;
    ++i;
  }
  return i == pattern.size() || (i + 1 == pattern.size() && pattern[i] == "**");
}

}  // namespace

void RegisterUpload(std::string_view pattern, std::string_view method, uint64_t limit) {
  Upload u{{}, std::string(method), limit};
  size_t at = 0;
  while (at < pattern.size()) {
    const size_t end = std::min(pattern.find('/', at), pattern.size());
    // Empty pieces are dropped, so the leading "/" of a pattern adds no segment that Matches could
    // not meet.
    if (end > at) u.segments.emplace_back(pattern.substr(at, end - at));
    at = end + 1;
  }
  Uploads().push_back(std::move(u));
}

uint64_t UploadLimit(const http::Request& r) {
  // The first matching entry wins, so a narrow pattern must be registered before a wider one for
  // the same method. The method is compared exactly, unlike the path segments.
  for (const Upload& u : Uploads())
    if (u.method == r.method && Matches(u.segments, r.path)) return u.limit;
  return 0;
}

const std::string& QueryAddress(const http::Request& r) {
  static const std::string none;
  const auto& q = r.Query();
  auto it = q.find("IPAddress");
  return it == q.end() || it->second.empty() ? none : it->second.front();
}

bool RouteGated(std::string_view path) {
  if (!IsClean(path)) return false;
  WaitUnheld(path);
  Routes& rt = routes();
  std::shared_lock lk(rt.mu);
  // Repeats the redirect test of ServeRoutes; the two must change together, or the header gate and
  // the router would disagree about a path.
  if (path.back() != '/' && !rt.router.contains(path) && rt.router.contains(std::string(path) + "/")) return false;
  const Handler* h = Match(rt, path);
  // target looks at the stored callable's own type, so a GatedHandler wrapped in another callable
  // would not be recognised.
  return h != nullptr && h->target<GatedHandler>() != nullptr;
}

void ServeRoutes(http::ResponseWriter& w, http::Request& r) {
  Routes& rt = routes();
  const Handler* h = nullptr;
  std::string cleaned;
  std::string_view path = r.path;
  if (!IsClean(path)) {
    cleaned = CleanPath(path);
    path = cleaned;
  }
  WaitUnheld(path);
  {
    std::shared_lock lk(rt.mu);
    // A route named without its "/".
    if (path.back() != '/' && !rt.router.contains(path)) {
      // Tested on the cleaned path and before the plain clean-up redirect, so "/a//b" with a route
      // "/a/b/" reaches its final form in one redirect.
      std::string slash = std::string(path) + "/";
      if (rt.router.contains(slash)) {
        // The lock is released before the answer is written, so a slow client cannot hold up
        // registration.
        lk.unlock();
        return Redirect(w, r, slash);
      }
    }
    // CleanPath returns at least "/", so a non-empty cleaned means that the request path was not
    // clean.
    if (!cleaned.empty()) {
      lk.unlock();
      return Redirect(w, r, cleaned);
    }
    h = Match(rt, path);
  }
  if (h == nullptr) return NotFound(w);
  (*h)(w, r);
}

}  // namespace veltrane::netx::httpx
