/*
 * Serves the GUI: the home page, the files under app/dist and a test page rendered from
 * app/templates. RegisterRoutes runs first; it loads the home template, stores the device tree
 * text, registers the routes and finally sets a flag. Handler is the entry for requests: once the
 * flag is set it answers the file and test pages directly, and it passes everything else,
 * including the home page, to the route table. Both ways accept only GET and HEAD for these pages.
 */
#include "app/app.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <memory>
#include <shared_mutex>

#include "app/template.h"
#include "component/base/resource.h"
#include "global/context.h"
#include "global/paths.h"
#include "global/servers.h"
#include "global/settings.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/route.h"
#include "libs/netx/httpx/writer.h"
#include "platform/fmt/fmt.h"

namespace veltrane::app {

namespace {

// Set once by RegisterRoutes before the servers start.
std::shared_ptr<const Template> homeTemplate;
// The device trees the home page links, set with the routes.
std::string homeTrees;
// Stays false when RegisterRoutes fails to parse the templates; Handler then sends every request
// to the route table.
std::atomic<bool> staticServed{false};

std::string DistDir() { return global::JoinPath(global::Ctx().paths.exe, "app/dist"); }
std::string StaticDir() { return global::JoinPath(global::Ctx().paths.exe, "app/dist/static"); }
std::string TemplatesDir() { return global::JoinPath(global::Ctx().paths.exe, "app/templates"); }

void NotFound(http::ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

std::string_view ContentType(std::string_view path) {
  static const std::map<std::string_view, std::string_view> kTypes = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},         {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},             {".png", "image/png"},
      {".jpg", "image/jpeg"},                {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                 {".ico", "image/x-icon"},
      {".woff", "font/woff"},                {".woff2", "font/woff2"},
      {".map", "application/json"},          {".wasm", "application/wasm"}};
  size_t dot = path.rfind('.');
  size_t slash = path.rfind('/');
  // A dot before the last slash belongs to a directory, not to an extension: "dist.v2/readme" has
  // none and gets the generic type.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext(path.substr(dot));
  // Lower-cased so that "LOGO.PNG" finds ".png"; the cast to unsigned char keeps tolower defined
  // for bytes above 127.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? std::string_view("application/octet-stream") : it->second;
}

// True when `rest` has an element ".." (or a NUL byte).
bool Escapes(std::string_view rest) {
  if (rest.find('\0') != std::string_view::npos) return true;
  size_t i = 0;
  while (i <= rest.size()) {
    size_t j = rest.find('/', i);
    if (j == std::string_view::npos) j = rest.size();
    if (rest.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

// Resolves links and dot elements. The path must exist, so an empty result also stands for a
// missing file, and callers answer 404.
std::string RealPath(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

// The answer to a method a page does not take: nothing is done, and a
// client that sent a change is not told it was made. Like the pages, it
// makes no audit record.
void NotAllowed(http::ResponseWriter& w) {
  static const std::string body =
      netx::httpx::FormatGenericMessage(405, "Method not allowed. Allowed methods: GET,HEAD", "");
  w.Header().Set("Allow", "GET,HEAD");
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(405);
  w.Write(body);
}

// A GUI route: no gate; pages are read (GET, HEAD), every other method
// answers 405.
void Register(std::string_view route, http::Handler h) {
  namespace base = component::base;
  // Registered for "*" so that other methods reach this lambda too and get NotAllowed's answer.
  base::Register(route, {.gate = base::Gate::Open,
                         .methods = {{"*", base::Access::Read, [h = std::move(h)](base::Call& c) {
                                        if (c.r.method != "GET" && c.r.method != "HEAD") return NotAllowed(c.w);
                                        h(c.w, c.r);
                                      }}}});
}

}  // namespace

// Checks the text of the path first, then the resolved location, and sends only regular files.
// Every refusal is the same 404, so the answer does not tell a missing file from a forbidden one.
void ServeStatic(http::ResponseWriter& w, http::Request& r, const std::string& root, std::string_view rest) {
  if (Escapes(rest)) return NotFound(w);
  const std::string realRoot = RealPath(root);
  if (realRoot.empty()) return NotFound(w);
  std::string real = RealPath(global::JoinPath(root, std::string(rest)));
  // Symbolic links are followed only while they stay inside the directory.
  if (real.empty() || (real != realRoot && !real.starts_with(realRoot + "/"))) return NotFound(w);
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0) return NotFound(w);
  if (S_ISDIR(st.st_mode)) {
    // Resolved and checked again because index.html may itself be a link that leaves the root.
    real = RealPath(global::JoinPath(real, "index.html"));
    if (real.empty() || !real.starts_with(realRoot + "/") || ::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return NotFound(w);
    }
  } else if (!S_ISREG(st.st_mode)) {
    return NotFound(w);
  }
  // The type follows the resolved name, so a link gets the type of its target.
  w.Header().Set("Content-Type", ContentType(real));
  http::ServeFile(w, r, real);
}

void HomeHandler(http::ResponseWriter& w, http::Request& r) {
  (void)r;
  if (!homeTemplate) return NotFound(w);
  Ports p;
  {
    // Held only while the two ports are copied; rendering and writing happen after it is released.
    std::shared_lock lock(global::Ctx().settings.lock);
    // The ports that listen, not the ones asked for: a port that could
    // not be bound is not shown.
    p.HTTP = global::Ctx().servers.httpListening;
    p.HTTPS = global::Ctx().servers.httpsListening;
  }
  const std::map<std::string, std::string> data = {
      {"HTTP", p.HTTP ? std::to_string(*p.HTTP) : std::string()},
      {"HTTPS", p.HTTPS ? std::to_string(*p.HTTPS) : std::string()},
      {"Trees", homeTrees}};
  std::string page;
  if (Error err = homeTemplate->Execute(data, page)) logx::Error.Printf("%v", err);
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  w.Write(page);
}

// Parses the templates directory on every request, so an edited template shows without a restart.
// The home page instead keeps the template loaded by RegisterRoutes.
void templateServer::ServeHTTP(http::ResponseWriter& w, http::Request& r) const {
  (void)r;
  std::map<std::string, Template> set;
  if (Error err = ParseTemplateFiles(TemplatesDir(), "", set)) {
    logx::Error.Printf("%v", err);
    w.WriteHeader(200);
    return;
  }
  auto it = set.find(name);
  if (it == set.end()) {
    logx::Error.Print("No such template: " + name);
    return NotFound(w);
  }
  std::string page;
  if (Error err = it->second.Execute({}, page)) {
    logx::Error.Printf("%v", err);
    w.WriteHeader(200);
    return;
  }
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  w.Write(page);
}

// Must finish before requests are served, since HomeHandler reads homeTemplate and homeTrees
// without a lock. The trees are joined with single spaces: "a" and "b" become "a b".
void RegisterRoutes(std::vector<std::string> deviceTrees) {
  std::string trees;
  for (const auto& t : deviceTrees) trees += (trees.empty() ? "" : " ") + t;
  homeTrees = std::move(trees);
  std::map<std::string, Template> set;
  if (Error err = ParseTemplateFiles(DistDir(), ".html", set)) {
    logx::Error.Printf("GUI application template not detected; err: %s", err);
    // Returns before any route is registered, so the GUI stays off while the rest of the service
    // can still run.
    return;
  }
  // Without an index.html the routes are still registered, and HomeHandler answers 404.
  if (auto it = set.find("index.html"); it != set.end()) {
    homeTemplate = std::make_shared<const Template>(it->second);
  }
  Register("/dist/", [](http::ResponseWriter& w, http::Request& r) {
    // 6 is the length of "/dist/", as 8 is that of "/static/" below; each number must change with
    // its prefix.
    ServeStatic(w, r, DistDir(), std::string_view(r.path).substr(6));
  });
  Register("/static/", [](http::ResponseWriter& w, http::Request& r) {
    ServeStatic(w, r, StaticDir(), std::string_view(r.path).substr(8));
  });
  Register("/", HomeHandler);
  Register("/one", [ts = templateServer{"testing.html"}](http::ResponseWriter& w, http::Request& r) {
    ts.ServeHTTP(w, r);
  });
  staticServed = true;
}

void Handler(http::ResponseWriter& w, http::Request& r) {
  // Relaxed order is enough: the branch reads only this flag and none of the template state set
  // before it.
  if (staticServed.load(std::memory_order_relaxed)) {
    std::string_view p = r.path;
    const bool page = p.starts_with("/dist/") || p.starts_with("/static/") || p == "/one";
    // The direct calls below bypass the method test in Register's lambda, so it is repeated here.
    if (page && r.method != "GET" && r.method != "HEAD") return NotAllowed(w);
    if (p.starts_with("/dist/")) return ServeStatic(w, r, DistDir(), p.substr(6));
    if (p.starts_with("/static/")) return ServeStatic(w, r, StaticDir(), p.substr(8));
    if (p == "/one") return templateServer{"testing.html"}.ServeHTTP(w, r);
  }
  // Also takes "/dist" without the trailing slash, which matches none of the prefixes above.
  netx::httpx::ServeRoutes(w, r);
}

// Clears only the state kept here; it does not remove routes that RegisterRoutes has registered.
void ResetForTest() {
  homeTemplate.reset();
  homeTrees.clear();
  staticServed = false;
}

}  // namespace veltrane::app
