/*
 * Collects telemetry by having the service call itself: OwnListener picks an address and port,
 * OwnRequest turns them into a private request, and NewDevices builds the device summary for that
 * request. Fetch then follows each member's Self to its Full document over loopback, and the
 * bodies are spliced as text into one JSON string. The summary and the fetches have to use the
 * same Self value, because the links made from its host are the ones Fetch rewrites. An empty text
 * in the result means nothing was built, which callers must tell apart from an empty list.
 */
#include "system/telemetry.h"

#include <chrono>
#include <shared_mutex>

#include "global/devicetype.h"
#include "global/servers.h"
#include "global/context.h"
#include "global/settings.h"
#include "global/uri.h"
#include "informationStructure/informationstructure.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/address.h"
#include "component/base/call.h"
#include "libs/netx/httpx/uri.h"
#include "platform/httpclient/httpclient.h"
#include "platform/json/parse.h"
#include "redfish/enclosure.h"
#include "system/ipdiscovery.h"
#include "system/query.h"

namespace veltrane::system {

namespace {

namespace httpx = netx::httpx;

constexpr std::string_view kStorageDevices = "/Storage/Devices/";

// The service's own listener as the provider reaches it: the scheme, the
// Host its links are built from and the loopback authority it connects to.
struct Self {
  bool tls = false;
  std::string host;      // "<address>:<port>", an IPv6 address bracketed
  std::string loopback;  // "127.0.0.1:<port>"
};

// The address, of the host's own, the bundle is built for; none when the
// host has none.
std::optional<Self> OwnListener(const http::Request& in) {
  const std::vector<std::string> ips = global::HostIPCopy();
  if (ips.empty()) {
    logx::Warning.Print("Telemetry not available because host has no HostIPs.");
    return std::nullopt;
  }
  // The first address is the fallback; the loop replaces it only when the incoming host equals one
  // of the host's own addresses, so a foreign Host value cannot end up in the links.
  std::string address = ips.front();
  for (const auto& ip : ips)
    if (ip == in.host) address = ip;
  std::optional<int> http, https;
  {
    // Both ports are read under one shared lock so they belong to the same settings; the inner
    // block releases it before the strings are built.
    std::shared_lock lock(global::Ctx().settings.lock);
    http = global::Ctx().servers.httpPort;
    https = global::Ctx().servers.httpsPort;
  }
  Self s;
  // HTTP wins when both ports are set. With only HTTPS on 8443, tls is true and the port is 8443;
  // with neither set, tls is false and the default HTTP port is used.
  s.tls = !http && https;
  const int port = http ? *http : https.value_or(global::DefaultHTTPPort);
  httpx::IP parsed;
  // An IPv6 address contains colons itself, so it needs brackets before the port is appended. Text
  // that does not parse as an address is used as it stands.
  const bool v6 = httpx::ParseIP(address, parsed) && !parsed.IsIPv4();
  s.host = (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
  s.loopback = "127.0.0.1:" + std::to_string(port);
  return s;
}

// The provider's own request: a GET addressed to the listener's Host,
// carrying the incoming Authorization and nothing else.
http::Request OwnRequest(const http::Request& in, const Self& self) {
  http::Request own = http::Request::Make("GET", "/");
  own.host = self.host;
  own.header.Set("Host", self.host);
  own.header.Set("Authorization", in.header.Get("Authorization"));
  own.tls = self.tls;
  return own;
}

// GET of one of the service's own links, sent to its listener on loopback.
httpclient::Result Fetch(const std::string& url, const Self& self, const http::Request& in, int seconds) {
  std::string target = url;
  if (auto scheme = target.find("://"); scheme != std::string::npos) {
    const auto path = target.find('/', scheme + 3);
    target = target.substr(0, scheme + 3) + self.loopback + (path == std::string::npos ? "/" : target.substr(path));
  }
  httpclient::Request req{.method = "GET", .url = target};
  // The connection goes to loopback, so the Host header has to carry the address the summary's
  // links were built from.
  req.header.Set("Host", self.host);
  req.header.Set("Authorization", std::string(in.header.Get("Authorization")));
  return httpclient::Do(req, {.timeout = std::chrono::seconds(seconds)});
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not matched again. The searched text must not be empty, or the loop would not end.
void ReplaceAllIn(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
}

}  // namespace

TelemetryResult TIRNTelemetry(http::Request& r) {
  std::string text = "[";
  const std::string enclosure = component::base::FactsOf(r).address;
  if (!enclosure.empty()) {
    if (r.method != "GET") return {};
    // The ID has to be read before SetTarget, which replaces the path it comes from. RefreshFacts
    // must follow, so that the enclosure lookup sees facts matching the new target. The caller's
    // own request is changed and stays so.
    const std::string id = component::base::RouteOf(r, kStorageDevices).reqID;
    r.SetTarget(httpx::JoinURIs({kStorageDevices, id, "Full"}) + "?IPAddress=" + enclosure);
    component::base::RefreshFacts(r);
    std::vector<device::DevicePtr> dvs = redfish::GetRedfishEnclosure(nullptr, r, false);
    // With no device, or a null first one, the answer is the empty list "[]".
    if (!dvs.empty() && dvs.front()) text += json::MarshalData(*dvs.front());
    return {text + "]", std::nullopt};
  }
  const std::optional<Self> self = OwnListener(r);
  if (!self) return {};
  http::Request own = OwnRequest(r, *self);
  const std::string reqID = component::base::RouteOf(r, kStorageDevices).reqID;
  std::vector<device::DevicePtr> members = device::AggregateDuplicateDeviceIdentifier(NewDevices(own)->Members);
  std::optional<std::string> deviceID;
  if (!reqID.empty()) {
    deviceID = reqID;
  } else if (!members.empty() && members.front()->ID) {
    deviceID = members.front()->ID;
  }
  // Requests for Files below a storage device also ask for telemetry and get an hour instead of
  // two minutes. The timeout applies to each fetch, and fetches run one after another, so five
  // devices can take up to ten minutes at 120 seconds.
  const bool files = r.requestURI.find("Files") != std::string::npos &&
                     r.requestURI.find(kStorageDevices) != std::string::npos;
  const std::string query = files ? "?SmartLog=true&telemetry=true" : "?SmartLog=true";
  const int seconds = files ? 3600 : 120;
  bool first = true;
  for (const auto& m : members) {
    const std::string self_ = m->Self.value_or("");
    // On this device type a request naming a device keeps only members whose Self contains that
    // ID; on the others every member is fetched even when an ID was given.
    if (global::DeviceType == global::DeviceComputeN && !reqID.empty() && self_.find(reqID) == std::string::npos)
      continue;
    const std::string url = httpx::JoinURLAndURI(self_, {"Full", query});
    httpclient::Result res = Fetch(url, *self, r, seconds);
    if (res.err || !res.response) {
      logx::Error.Printf("Error collecting URL in Telemetry, error:%+v", res.err ? res.err.Message() : "no response");
      continue;
    }
    if (res.response->statusCode != 200) continue;
    // The comma depends on an earlier accepted body, not on the index, so skipped devices leave no
    // gap: A, a failure, then C gives "[A,C]".
    if (!first) text += ",";
    first = false;
    text += res.body;
  }
  // Both replacements run over the joined text, and their order matters: "/D1/Full/?SmartLog=true"
  // first becomes "/D1/?SmartLog=true", then "/D1/Telemetry".
  ReplaceAllIn(text, "/Full", "");
  ReplaceAllIn(text, "?SmartLog=true", "Telemetry");
  return {text + "]", deviceID};
}

TelemetryResult Telemetry(http::Request& r) {
  const std::optional<Self> self = OwnListener(r);
  if (!self) return {};
  http::Request own = OwnRequest(r, *self);
  device::DevicesPtr summary = NewDevices(own);
  std::optional<std::string> deviceID;
  if (!summary->Members.empty()) {
    // Without members the ID stays unset and the summary keeps the Self that NewDevices gave it.
    deviceID = summary->Members.front()->ID;
    summary->Self = httpx::JoinURLAndURI(summary->Members.front()->Self.value_or(""), {"Telemetry"});
  }
  const std::shared_ptr<informationStructure::Discovery> discovery = informationStructure::NewDiscovery();
  const double limit = double(discovery && discovery->QueryTimeout ? *discovery->QueryTimeout : 20) *
                       TimeoutMultiplier();
  // The product is cut to whole seconds and held at one or more: 20 times 1.5 gives 30, while 0.4
  // would otherwise become a zero timeout.
  const int seconds = std::max(1, static_cast<int>(limit));
  std::string text = json::MarshalData(*summary);
  text.pop_back();  // the closing brace: the devices' documents follow
  for (std::size_t i = 0; i < summary->Members.size(); ++i) {
    const std::string url = httpx::JoinURLAndURI(summary->Members[i]->Self.value_or(""), {"Full"});
    httpclient::Result res = Fetch(url, *self, r, seconds);
    if (res.err) logx::Error.Printf("Error collecting URL in Telemetry, error:%+v", res.err.Message());
    // A document that could not be read as JSON stands as null.
    std::string doc = res.body;
    // Only the body decides here, so a JSON answer is kept whatever its status. A failed device
    // still gets an entry, which keeps the number in "Members[i]" in step with the summary's own
    // list.
    if (!json::Valid(doc)) doc = "null";
    text += ",\"Members[" + std::to_string(i) + "]\":" + doc;
  }
  return {text + "}", deviceID};
}

}  // namespace veltrane::system
