#include "tmq/redfish.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "global/deployment.h"
#include "global/escredentials.h"
#include "global/context.h"
#include "global/settings.h"
#include "job/enclosurehost.h"
#include "job/job.h"
#include "job/jobs.h"
#include "job/launcher.h"
#include "libs/logx/log.h"
#include "component/base/call.h"
#include "libs/netx/httpx/collect.h"
#include "libs/netx/httpx/requestlog.h"
#include "libs/redfishclient/redfishclient.h"
#include "platform/fmt/fmt.h"
#include "platform/httpclient/httpclient.h"
#include "platform/json/dump.h"
#include "platform/json/parse.h"
#include "tmq/firmware.h"

namespace veltrane::tmq {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kReadTimeoutSeconds = 300;
constexpr std::string_view kStatusPath = "/redfish/v1/UpdateService/Actions/UpdateService.SimpleUpdate/Status";

std::mutex redfishWaitsMu;
RedfishWaits redfishWaits;

RedfishWaits Waits() {
  std::lock_guard lk(redfishWaitsMu);
  return redfishWaits;
}

// The request's IPAddress without one trailing "/", as the host of a URL;
// none when it is not an IP address or host name (with an optional port).
std::optional<std::string> EnclosureAddress(http::Request& r) {
  std::string address = component::base::FactsOf(r).address;
  if (!address.empty() && address.back() == '/') address.pop_back();
  return job::EnclosureHost(address);
}

// The Authorization of requests to the enclosure at `address`: its stored
// credential, else the default one when the address is known as a device,
// else none.
std::string AuthorizationFor(const std::string& address) {
  if (global::Elastic) {
    auto [user, password] = global::GetCredForIPFromES(address);
    if (!user.empty() && !password.empty()) return httpclient::BasicAuth(user, password);
  }
  const std::string& deflt = global::Deployment().DefaultDeviceCredential;
  if (!deflt.empty() && redfishclient::KnownDevice(global::RedfishCredentials(), address)) return "Basic " + deflt;
  return {};
}

// One GET of a Redfish document: the reply as a JSON object, none when
// there is no reply or it is no object.
std::optional<nlohmann::json> GetRedfishRequest(const std::string& url, const std::string& authorization) {
  httpclient::Request req{.method = "GET", .url = url};
  if (!authorization.empty()) req.header.Set("Authorization", authorization);
  auto results = netx::httpx::CollectRequests({req}, kReadTimeoutSeconds, 1);
  if (results.empty()) return std::nullopt;
  nlohmann::json reply = veltrane::json::ParseOrDiscarded(results.front().Byte);
  if (reply.is_discarded() || !reply.is_object()) return std::nullopt;
  return reply;
}

// A member value as text ("<nil>" when absent).
std::string Text(const nlohmann::json& v) {
  if (v.is_null()) return "<nil>";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (d == static_cast<double>(static_cast<int64_t>(d))) return std::to_string(static_cast<int64_t>(d));
  }
  return json::Dump(v);
}

// A member value as an integer; none when it is not one.
std::optional<int64_t> Integer(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (d == static_cast<double>(static_cast<int64_t>(d))) return static_cast<int64_t>(d);
    return std::nullopt;
  }
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    size_t i = !s.empty() && (s[0] == '-' || s[0] == '+') ? 1 : 0;
    if (i == s.size() || s.size() > 18 || s.find_first_not_of("0123456789", i) != std::string::npos)
      return std::nullopt;
    return std::stoll(s);
  }
  return std::nullopt;
}

// One reading of the enclosure's update status. A reply without an error
// object and without a status code is no reading.
struct Reading {
  bool none = true;
  std::optional<std::string> error;  // "FW Update: " and the enclosure's message
  std::optional<std::string> description;
  std::optional<int64_t> code;
  std::string codeText;
  int64_t percent = 0;  // 100 less the remaining minutes, within 0..100
  std::string errorCode;
};

Reading Read(const std::string& url, const std::string& authorization) {
  Reading rd;
  std::optional<nlohmann::json> reply = GetRedfishRequest(url, authorization);
  if (!reply) return rd;
  const nlohmann::json& doc = *reply;
  if (auto e = doc.find("error"); e != doc.end() && e->is_object()) {
    const std::string message = Text(e->value("message", nlohmann::json()));
    logx::Warning.Printf("FW Update: %v", netx::httpx::LoggedEcho(message));
    rd.none = false;
    rd.error = fmt::Sprintf("FW Update: %+v", message);
    return rd;
  }
  auto code = doc.find("StatusCode");
  if (code == doc.end()) return rd;
  rd.none = false;
  rd.code = Integer(*code);
  rd.codeText = Text(*code);
  const int64_t remaining = Integer(doc.value("EstimatedRemainingMinutes", nlohmann::json())).value_or(0);
  rd.percent = std::clamp<int64_t>(100 - remaining, 0, 100);
  if (auto d = doc.find("Description"); d != doc.end() && !d->is_null()) rd.description = Text(*d);
  rd.errorCode = Text(doc.value("ErrorCode", nlohmann::json()));
  return rd;
}

// Ends the run of `id` with Action and return code, at 100 percent.
void Finish(const std::string& id, int64_t action, int64_t rc) {
  if (job::StatePtr st = job::Devices().FindState(id)) {
    std::lock_guard lk(st->mu);
    st->Persisted.ElapsedTime = global::GetTimestamp();
    st->Persisted.Action = action;
    st->Persisted.RC = rc;
    if (st->Persisted.PercentComplete) st->Persisted.PercentComplete = 100;
    (void)st->WriteLocked();
  }
}

// Closes the update when the reading says it ended; false while it goes on.
bool CloseIfEnded(const std::string& jobId, const Reading& rd) {
  const bool known = rd.code && *rd.code >= 0 && *rd.code <= 3;
  if (!known) {
    Error err(fmt::Sprintf("FW Update: unknown status code %s", rd.codeText));
    logx::Error.Printf("Error with Remote Redfish FW update, error: %+v", err);
    job::Devices().UpdateStateErr(jobId, std::nullopt, err);
    return true;
  }
  if (*rd.code == 3) {
    // A failed update is reported at once, whatever time it still gives.
    Finish(jobId, 0, 1);
    Error err(fmt::Sprintf("%+v; Status Code: %+v, Error Code: %+v", rd.description.value_or("<nil>"), 3,
                           rd.errorCode));
    job::Devices().UpdateStateErr(jobId, std::nullopt, err);
    job::Devices().UpdateState(jobId, 0, 100, std::nullopt);
    logx::Error.Printf("Error with Remote Redfish FW update, error: %+v", err);
    return true;
  }
  if (rd.percent < 100 || *rd.code == 1) return false;
  const int64_t action = *rd.code == 2 ? 3 : 0;
  Finish(jobId, action, 0);
  job::Devices().UpdateState(jobId, action, 100, rd.description);
  logx::Debug.Print("Remote Redfish FW update completed");
  return true;
}

void FollowUpdate(std::string jobId, std::string address) {
  const RedfishWaits w = Waits();
  const std::string url = "https://" + address + std::string(kStatusPath);
  const std::string authorization = AuthorizationFor(address);
  Clock::time_point lastReading = Clock::now();
  std::this_thread::sleep_for(w.firstReading);
  for (bool first = true;; first = false) {
    Reading rd = Read(url, authorization);
    if (rd.error) {
      job::Devices().UpdateStateErr(jobId, std::nullopt, Error(*rd.error));
      return;
    }
    if (!rd.none) {
      lastReading = Clock::now();
      if (CloseIfEnded(jobId, rd)) return;
      // The first reading only looks for an early end.
      if (!first) job::Devices().UpdateState(jobId, std::nullopt, rd.percent, rd.description);
    } else if (Clock::now() - lastReading >= w.noReading) {
      Error err(fmt::Sprintf("FW Update: no status from the enclosure for %d s",
                             std::chrono::duration_cast<std::chrono::seconds>(w.noReading).count()));
      logx::Error.Printf("Error with Remote Redfish FW update, error: %+v", err);
      job::Devices().UpdateStateErr(jobId, std::nullopt, err);
      return;
    }
    std::this_thread::sleep_for(first ? std::max(w.updatePolls - w.firstReading, std::chrono::milliseconds(0))
                                      : w.interval);
  }
}

// One look at the activation: pings the enclosure when activations are
// pinged; true when the job is done.
bool ActivationDone(const std::string& jobId, const std::string& address) {
  if (global::Ctx().settings.fwActivateStart.load()) {
    http::Request ping = http::Request::Make("GET", "/");
    ping.rawQuery = "IPAddress=" + address;
    job::PingRedfishGetRequest(ping, jobId);
  }
  job::StatePtr st = job::Devices().FindState(jobId);
  if (!st) return true;
  std::lock_guard lk(st->mu);
  const bool done = st->Persisted.PercentComplete && *st->Persisted.PercentComplete >= 100;
  st->Persisted.ElapsedTime = global::GetTimestamp();
  if (done)
    st->Persisted.RC = 0;
  else
    st->Persisted.RC.reset();
  (void)st->WriteLocked();
  return done;
}

void FollowActivation(std::string jobId, std::string address) {
  const RedfishWaits w = Waits();
  std::this_thread::sleep_for(w.firstReading);
  if (ActivationDone(jobId, address)) return;
  std::this_thread::sleep_for(std::max(w.activatePolls - w.firstReading, std::chrono::milliseconds(0)));
  while (!ActivationDone(jobId, address)) {
    global::Ctx().settings.fwActivateStart.store(true);
    std::this_thread::sleep_for(w.interval);
  }
}

int Refuse(const std::string& jobId) {
  Error err("IPAddress is not an IP address or host name");
  logx::Error.Printf("Error with Remote Redfish FW job %s, error: %+v", jobId, err);
  job::Devices().UpdateStateErr(jobId, std::nullopt, err);
  return 400;
}

}  // namespace

void SetRedfishWaits(const RedfishWaits& w) {
  std::lock_guard lk(redfishWaitsMu);
  redfishWaits = w;
}

int FwUpdateProxyRedfish(component::base::Call& c, const std::string& jobId) {
  http::Request& r = c.r;
  job::Devices().UpdateStatePercentComplete(jobId, 0);
  std::optional<std::string> address = EnclosureAddress(r);
  if (!address) return Refuse(jobId);
  job::Devices().Run(jobId, [jobId, a = *address](const job::Work&) { FollowUpdate(jobId, a); });
  return 202;
}

int FwActivateProxyRedfish(component::base::Call& c, const std::string& jobId) {
  http::Request& r = c.r;
  job::Devices().UpdateStatePercentComplete(jobId, 0);
  std::optional<std::string> address = EnclosureAddress(r);
  if (!address) return Refuse(jobId);
  global::Ctx().settings.fwActivateStart.store(false);
  job::Devices().Run(jobId, [jobId, a = *address](const job::Work&) { FollowActivation(jobId, a); });
  return 202;
}

bool FwUpdateStatusProxyRedfish(const std::string& jobId) { return FileStatusSES(jobId); }

}  // namespace veltrane::tmq
