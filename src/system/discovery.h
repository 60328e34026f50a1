// Finding the devices around this one: the network scan of the configured
// ranges (which leaves the three URL lists of global::Ctx().settings.urlList), the query
// of the other instances of the service, and the query of the
// resource-manager hosts.
//
//   std::lock_guard unit(system::ScanMutex());    // a scan and the queries reading its lists
//   if (system::NetmaskEnabledOrNot()) system::ipNetMaskRangeGen(r);
//   auto answers = system::getSystemQuery(r);      // raw /Query/ answers of the peers
//   auto hosts = system::getSystemQueryOBLN(r);    // one Query document per host found
//
// No credentials are sent by anything here.
#pragma once

#include <functional>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <condition_variable>
#include <string>
#include <string_view>
#include <vector>

#include "informationStructure/informationstructure.h"
#include "libs/netx/httpx/collect.h"
#include "platform/http/http.h"
#include "system/query.h"

namespace veltrane::system {

// Held by whoever runs a scan and the queries that read its lists, so that
// no other scan replaces the lists in between.
std::timed_mutex& ScanMutex();

// The end of one scan: its deadline, or the client it runs for leaving. A
// watcher thread looks every 100 ms and then requests the stop that the
// scan's steps pass to their connection tests and requests. Starting the
// watcher throws std::system_error when no thread can be had.
//
//   ScanBudget budget(r, global::SystemQueryDeadline());
//   auto g = GatherMembers(r, true, "queriesHandlerFunc", budget.Token());
//   if (budget.Expired()) ...  // 504
class ScanBudget {
 public:
  ScanBudget(const http::Request& r, std::chrono::steady_clock::duration limit);
  ~ScanBudget();
  ScanBudget(const ScanBudget&) = delete;
  ScanBudget& operator=(const ScanBudget&) = delete;

  std::stop_token Token() const { return stop_.get_token(); }
  bool Stopped() const { return stop_.stop_requested(); }
  // Why it stopped.
  bool Expired() const { return expired_.load(); }
  bool ClientLeft() const { return left_.load(); }

 private:
  std::stop_source stop_;
  std::atomic<bool> expired_{false}, left_{false};
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread watcher_;
};

// Whether at least one configured range is enabled.
bool NetmaskEnabledOrNot();

// The discovery settings with the timeout multiplier: the probe time-out and
// the query time-out in whole seconds, and the worker count.
int64_t extractHTTPDiscoveryTimeoutSeconds(const informationStructure::Discovery& d);
int64_t extractHTTPQueryTimeoutSeconds(const informationStructure::Discovery& d);
int64_t extractHTTPThreads(const informationStructure::Discovery& d);

// The most connection tests a scan runs at once.
inline constexpr size_t kMaxConnectionTests = 256;
// The most addresses the "Netmask" parameters of one query name together.
inline constexpr uint64_t kMaxQueryAddresses = 65536;

// One scan of the enabled ranges: a connection test of every address on
// the service's port (the other port of the service when that fails), then
// HEAD probes that sort the answering addresses into instances of the
// service, Redfish enclosures and resource-manager hosts. Only whether `r`
// came over TLS is used. Returns when the three lists are stored.
// A stop requested on `stop` ends it early with what was found so far.
void ipNetMaskRangeGen(const http::Request& r, std::stop_token stop = {});

// The host of `urlS` (brackets of an IPv6 address and the port taken off)
// looked up in `mapipURL`; the text found is appended to `headIPs`.
void ipExtractor(std::string_view urlS, const std::map<std::string, std::string>& mapipURL,
                 std::vector<std::string>& headIPs);

// The host of an URL text: the authority without brackets and port.
std::string HostOfURL(std::string_view url);
// `address` joined to `port` ("[" address "]" for an IPv6 address).
std::string HostPort(std::string_view address, std::string_view port);

// The /Query/DataAndSchema/ answers of the instances of the service that the
// request's "Netmask" parameters, the scan's list, this host's neighbourhood
// or the chassis port forwards name, after a HEAD probe confirmed each; in
// the order they arrived. Empty when nothing was found or the query cannot
// run. With `each`, every answer goes there as soon as it is read, its
// values to be taken from the hold handed with it, and is dropped after:
// nothing is returned then.
using AnswerEach = std::function<void(netx::httpx::URLCollectionData& answer, json::Hold& hold)>;
std::vector<netx::httpx::URLCollectionData> getSystemQuery(http::Request& r, std::stop_token stop = {},
                                                           const AnswerEach& each = {});

// Whether `q` is kept by the merge below when `seen` holds the Selfs kept
// before it: a document with devices, its devices merged by ID (changed in
// place), whose Self was not kept yet (now recorded).
bool FirstOfItsSelf(const std::shared_ptr<Query>& q, std::map<std::string, bool>& seen);

// The documents without repeats: each document's devices merged by ID, then
// one document per Self (a document without Self is kept as it is).
std::vector<std::shared_ptr<Query>> aggregateDuplicateQueries(const std::vector<std::shared_ptr<Query>>& queries);

// The resource-manager hosts found: one entry per host whose start page
// carries the application's title, its URL the host's probe address and its
// body the JSON of a Query document describing the host as a device.
std::vector<netx::httpx::URLCollectionData> getSystemQueryOBLN(http::Request& r, std::stop_token stop = {});

// Whether a probe's "Server" value marks a resource-manager host, and the
// operating-system type its GET answer's "Server" value gives.
bool OBLNServerHeader(std::string_view server);
std::string OBLNOSType(std::string_view server);

// Whether `address` (an IP literal) accepts a TCP connection on `port`
// within `timeout`; else the error text.
bool ConnectTest(const std::string& address, int port, std::chrono::milliseconds timeout, std::string& err);

// A span of time written with its unit, as "1.5s" or "250ms".
std::string DurationText(std::chrono::steady_clock::duration d);

// The connection time-out of the scan's tests (5 s; tests shorten it).
void SetConnectTimeoutForTest(std::chrono::milliseconds d);

}  // namespace veltrane::system
