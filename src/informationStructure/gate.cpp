// Until the request gate is in: a request limit and a client filter of
// their own, and no authentication (start-up registers the protected
// routes only once the gate is there).
#include "informationStructure/gate.h"

#include <re2/re2.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "libs/netx/httpx/writer.h"

namespace veltrane::informationStructure::gate {

namespace {

std::mutex mu;
std::optional<std::string> filterText;
std::shared_ptr<const RE2> filter;
std::optional<unsigned> limit;
std::atomic<unsigned> active{0};

std::shared_ptr<const RE2> CurrentFilter() {
  std::lock_guard lock(mu);
  return filter;
}

}  // namespace

http::Handler Protected(http::Handler handler, bool adminForChanges) {
  (void)adminForChanges;
  return [handler](http::ResponseWriter& w, http::Request& r) {
    bool refused = Enter(w, r) || FilterClient(w, r);
    if (!refused) handler(w, r);
    Release();
  };
}

bool Enter(http::ResponseWriter& w, const http::Request& r) {
  unsigned now = active.fetch_add(1) + 1;
  std::optional<unsigned> max;
  {
    std::lock_guard lock(mu);
    max = limit;
  }
  if (max && now > *max) {
    netx::httpx::Page429HandlerFuncWithMessage(w, r);
    return true;
  }
  return false;
}

void Release() { active.fetch_sub(1); }

std::optional<unsigned> MaxThreads() {
  std::lock_guard lock(mu);
  return limit;
}

void SetMaxThreads(unsigned& l) {
  if (l == 0) l = 1;
  std::lock_guard lock(mu);
  limit = l;
}

bool FilterClient(http::ResponseWriter& w, const http::Request& r) {
  auto f = CurrentFilter();
  if (!f || r.remoteIP == "127.0.0.1" || RE2::PartialMatch(r.remoteIP, *f)) return false;
  netx::httpx::Page403HandlerFuncWithMessage(w, r);
  return true;
}

std::optional<std::string> ClientFilter() {
  std::lock_guard lock(mu);
  return filterText;
}

Error SetClientFilterViaAPI(http::ResponseWriter& w, const http::Request& r, const std::string& pattern) {
  (void)w;
  if (pattern.empty()) {
    RestoreClientFilter(std::nullopt);
    return {};
  }
  auto re = std::make_shared<const RE2>(pattern, RE2::Quiet);
  if (!re->ok()) return Error("invalid client filter: " + re->error());
  if (r.remoteIP != "127.0.0.1" && !RE2::PartialMatch(r.remoteIP, *re)) {
    return Error("the client filter would refuse the requesting client");
  }
  std::lock_guard lock(mu);
  filterText = pattern;
  filter = std::move(re);
  return {};
}

void RestoreClientFilter(const std::optional<std::string>& pattern) {
  std::shared_ptr<const RE2> re;
  if (pattern && !pattern->empty()) re = std::make_shared<const RE2>(*pattern, RE2::Quiet);
  std::lock_guard lock(mu);
  filterText = pattern && !pattern->empty() ? pattern : std::nullopt;
  filter = re && re->ok() ? re : nullptr;
}

int AuthenticationType() { return 0; }

}  // namespace veltrane::informationStructure::gate
