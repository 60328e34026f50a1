/*
 * Sends HTTPS requests to Redfish devices and turns their answers into JSON documents or replies.
 * DeviceCredFor decides whether an address is a known device and fixes its authorization,
 * deadline, answer size limit and memory budget; the senders refuse an address that is not known.
 * Send then makes the HTTP exchange, ParseAnswer charges the parsed values to the budget, and
 * Decode or the read functions shape the result. Copies of one DeviceCred share its budget and
 * deadline, so a series of reads for one client request should use the same one. The read limits
 * are global and guarded by a mutex.
 */
#include "libs/redfishclient/redfishclient.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <stdexcept>
#include <vector>

#include "libs/logx/log.h"
#include "libs/netx/httpx/address.h"
#include "libs/netx/httpx/route.h"
#include "libs/netx/httpx/writer.h"
#include "platform/http/server.h"
#include "platform/httpclient/httpclient.h"
#include "platform/json/dump.h"
#include "platform/json/parse.h"

namespace veltrane::redfishclient {

namespace {
// UnreadableJSON recognises this failure by comparing the whole text, so the error must carry it
// unchanged.
constexpr std::string_view kUnreadableJSON = "the reply is JSON that cannot be read (malformed or nested too deeply)";
// BudgetError appends the byte count to this, so BudgetSpent searches for it inside the message
// instead of comparing.
constexpr std::string_view kBudgetSpent = "the answers to one request take more than the budget of";
}  // namespace

using netx::httpx::IP;
using netx::httpx::ParseIP;

namespace {

// Accepts 1 to 65535 in plain digits. At most five characters are read, so the value cannot
// overflow, and comparing the end pointer turns down trailing text such as "80a".
bool ValidPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  return ec == std::errc() && p == port.data() + port.size() && v > 0 && v <= 65535;
}

// The IP of an address with an optional port; false when it is not one.
bool SplitAddress(std::string_view address, IP& ip, bool& bracketed) {
  bracketed = false;
  if (address.empty()) return false;
  if (address.front() == '[') {
    std::size_t close = address.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = address.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !ValidPort(rest.substr(1)))) return false;
    bracketed = true;
    return ParseIP(address.substr(1, close - 1), ip) && !ip.IsIPv4();
  }
  std::size_t colon = address.find(':');
  // Exactly one colon cannot be IPv6, which has at least two, so what follows it must be a port.
  if (colon != std::string_view::npos && address.find(':', colon + 1) == std::string_view::npos) {
    if (!ValidPort(address.substr(colon + 1))) return false;
    return ParseIP(address.substr(0, colon), ip) && ip.IsIPv4();
  }
  return ParseIP(address, ip);
}

// Whether `cidr` ("10.1.0.0/16", or one address) holds `ip`.
bool InBlock(std::string_view cidr, const IP& ip) {
  std::size_t slash = cidr.find('/');
  IP net;
  // Addresses of different families differ in length and do not match.
  if (!ParseIP(cidr.substr(0, slash), net) || net.len != ip.len) return false;
  // Without a slash the prefix covers the full length, so the block holds just that one address.
  int bits = net.len * 8;
  if (slash != std::string_view::npos) {
    std::string_view p = cidr.substr(slash + 1);
    auto [e, ec] = std::from_chars(p.data(), p.data() + p.size(), bits);
    if (ec != std::errc() || e != p.data() + p.size() || bits < 0 || bits > net.len * 8) return false;
  }
  for (int i = 0; i < net.len && bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((net.bytes[i] & mask) != (ip.bytes[i] & mask)) return false;
  }
  return true;
}

// An entry that cannot be parsed matches nothing and does not stop the search; an empty list holds
// no address.
bool InNetmask(const std::vector<std::string>& masks, const IP& ip) {
  for (const auto& m : masks)
    if (InBlock(m, ip)) return true;
  return false;
}

// The raw outcome of one exchange. Both `status` and `err` can be set, when the status arrived but
// the body then failed; a status of 0 means no response came.
struct Attempt {
  int status = 0;
  std::string body;
  std::string location;
  Error err;
};

// Guards gLimits, which Limits and SetLimits copy as a whole so that a reader does not see half of
// an update.
std::mutex gLimitsMu;
ReadLimits gLimits;

Error BudgetError(const Budget& budget) {
  return Error(std::string(kBudgetSpent) + " " + std::to_string(budget.Total()) + " bytes");
}

// One request within `timeout` seconds and the bounds of `cred`.
Attempt Send(std::string_view method, const std::string& url, const std::string& body, const std::string& auth,
             int timeout, const DeviceCred& cred) {
  using namespace std::chrono;
  Attempt a;
  // The wait is the shorter of the timeout and the time left before the deadline: 30 s asked with
  // 12 s left gives 12 s. A timeout of 0 takes all the time left, and less than a millisecond left
  // counts as run out.
  milliseconds limit = seconds(timeout > 0 ? timeout : 0);
  if (cred.deadline != steady_clock::time_point::max()) {
    const milliseconds left = duration_cast<milliseconds>(cred.deadline - steady_clock::now());
    if (left <= milliseconds::zero()) {
      a.err = Error("the time for the enclosure's answers ran out before " + url);
      return a;
    }
    if (limit.count() == 0 || left < limit) limit = left;
  }
  httpclient::Request req{.method = std::string(method), .url = url};
  if (!auth.empty()) req.header.Set("Authorization", auth);
  // Only requests other than GET carry the body and its content type, so a body passed with GET is
  // dropped.
  if (method != "GET") {
    req.header.Set("Content-Type", "application/json");
    req.body = body;
  }
  httpclient::Options opts{.timeout = limit, .cancel = cred.cancel, .maxBody = cred.maxAnswerBytes};
  // With a budget the body is gathered in `a.body` by the sink; without one it is taken from the
  // result further down. The lambda holds plain references, which is enough because Do returns
  // before `a` and `cred` go away.
  if (Budget* budget = cred.budget.get()) {
    // Every piece draws on the request's budget as it comes.
    opts.sink = [&a, budget](std::string_view piece) {
      if (!budget->Take(piece.size())) return BudgetError(*budget);
      a.body.append(piece);
      return Error();
    };
  }
  httpclient::Result res = httpclient::Do(req, opts);
  if (res.response) {
    a.status = res.response->statusCode;
    a.location = res.response->header.Get("Location");
  }
  a.err = res.err;
  // Makes sure that an exchange without a response carries an error, so callers need not test for
  // that case.
  if (!a.err && !res.response) a.err = Error("no reply");
  if (!cred.budget) a.body = std::move(res.body);
  return a;
}

// The document of an answer's body, its values counted first against what
// is left of the budget and taken from it (`taken` receives how much);
// discarded when it is no JSON, nests too deeply or would spend more than
// is left (`failure` then receives a BudgetSpent error).
nlohmann::json ParseAnswer(const DeviceCred& cred, std::string_view body, Error& failure, std::size_t* taken = nullptr) {
  // The body's bytes were already drawn in Send; this charges the parsed values on top of them.
  Budget* budget = cred.budget.get();
  if (!budget) return veltrane::json::ParseOrDiscarded(body);
  const std::size_t cap = budget->Left() / kValueBytes;
  std::size_t values = 0;
  nlohmann::json j = veltrane::json::ParseOrDiscarded(body, cap, &values);
  // Workers share the budget, so another one may draw on it between Left and this Take; Take
  // therefore decides, and the cap only bounds the parse beforehand.
  if (values > cap || !budget->Take(values * kValueBytes)) {
    failure = BudgetError(*budget);
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
  if (taken) *taken = values * kValueBytes;
  return j;
}

// An answer with a status outside 2xx is a failure of its read whatever
// its body: only its "error" member is kept of it, and one without such a
// member is no document (false).
bool OnlyTheFailure(int status, nlohmann::json& doc) {
  // `doc` must be an object here, which the callers test first. A 404 with {"error": {...},
  // "Name": "x"} is cut down to {"error": {...}}; the member is moved into a new object before
  // `doc` is replaced, because `e` points into `doc`.
  if (status >= 200 && status <= 299) return true;
  auto e = doc.find("error");
  if (e == doc.end() || !e->is_object()) return false;
  nlohmann::json failure = nlohmann::json::object();
  failure["error"] = std::move(*e);
  doc = std::move(failure);
  return true;
}

// Overwrites everything in `rep` except `sent`, so a second attempt leaves nothing of the first.
// The body starts as an empty object and is replaced only by another object, so HasError can
// search it without a type test. A transport error takes precedence over a spent budget.
void Decode(const Attempt& a, const DeviceCred& cred, RedfishReply& rep) {
  rep.status = a.status;
  rep.location = a.location;
  rep.err = a.err;
  rep.body = nlohmann::json::object();
  Error spent;
  nlohmann::json j = ParseAnswer(cred, a.body, spent);
  if (spent && !rep.err) rep.err = spent;
  if (!j.is_discarded() && j.is_object()) rep.body = std::move(j);
}

// The default credential's Authorization ("" when unset).
std::string DefaultAuthorization(const Credentials& creds) {
  // The configured value is put behind "Basic " without encoding, so it must already be in encoded
  // form, unlike the stored account, which goes through BasicAuth.
  return creds.defaultCredential.empty() ? std::string() : "Basic " + creds.defaultCredential;
}

// Compared by ASCII ranges, so the result does not depend on the locale.
bool HostLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// The default port of https; DeviceCredFor treats an address that names it like one without a
// port.
constexpr std::string_view kServicePort = "443";

// The port written in an address ("" without one); `literal` and
// `bracketed` as SplitAddress found them.
std::string_view PortOf(std::string_view address, bool literal, bool bracketed) {
  std::size_t colon = std::string_view::npos;
  if (bracketed) {
    colon = address.find("]:");
    if (colon != std::string_view::npos) ++colon;
  } else if (!literal || address.find(':') == address.rfind(':')) {
    colon = address.find(':');  // an IPv4 literal or a host name; a bare IPv6 literal has none
  }
  return colon == std::string_view::npos ? std::string_view() : address.substr(colon + 1);
}

}  // namespace

// Checks the form of a name, with an optional port, and resolves nothing. A second colon fails in
// ValidPort, and a leading, trailing or doubled dot fails as an empty label. The limits of 253 and
// 63 characters are those of DNS.
bool IsHostName(std::string_view address) {
  std::string_view host = address;
  if (std::size_t colon = address.find(':'); colon != std::string_view::npos) {
    if (!ValidPort(address.substr(colon + 1))) return false;
    host = address.substr(0, colon);
  }
  if (host.empty() || host.size() > 253) return false;
  bool digitsOnly = true;
  for (std::size_t pos = 0;;) {
    std::size_t dot = host.find('.', pos);
    std::string_view label = host.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!HostLabelChar(c)) return false;
      if (c < '0' || c > '9') digitsOnly = false;
    }
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  // "10.0.0" and the like are malformed addresses, not names.
  return !digitsOnly;
}

std::string RedfishAddress(http::Request& r) {
  std::string ip = netx::httpx::QueryAddress(r);
  if (!ip.empty() && ip.back() == '/') ip.pop_back();
  return ip;
}

bool IsIPAddress(std::string_view address) {
  IP ip;
  bool bracketed = false;
  return SplitAddress(address, ip, bracketed);
}

// Runs the full credential lookup, including the call into the account store, and keeps only the
// verdict.
bool KnownDevice(const Credentials& creds, std::string_view address) {
  return DeviceCredFor(creds, std::string(address)).known;
}

// Percent-encodes what is not an unreserved URL character, so an ID stays one segment: "a/b"
// becomes "a%2Fb".
std::string PathSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  // The unsigned type matters: a byte from 0x80 up would be negative in a signed char, and `c >>
  // 4` would index outside kHex.
  for (unsigned char c : segment) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  // "." and ".." are path steps, not names.
  if (out == "." || out == "..") {
    std::string dots;
    for (std::size_t i = 0; i < out.size(); ++i) dots += "%2E";
    return dots;
  }
  return out;
}

std::string RedfishURL(std::string_view address, std::initializer_list<std::string_view> segments) {
  std::string url = "https://";
  IP ip;
  bool bracketed = false;
  if (SplitAddress(address, ip, bracketed) && !ip.IsIPv4() && !bracketed) {
    url += '[';
    url += address;
    url += ']';
  } else {
    url += address;
  }
  url += "/redfish/v1";
  for (std::string_view s : segments) {
    url += '/';
    url += PathSegment(s);
  }
  return url;
}

// An "error" member that is null counts as no error.
bool RedfishReply::HasError() const {
  auto it = body.find("error");
  return it != body.end() && !it->is_null();
}

// A 200 answer still fails when it carries an "error" member, and a reply that was not sent fails
// whatever else it holds.
bool RedfishReply::Failed() const { return !sent || err || status < 200 || status > 299 || HasError(); }

// Throws when "error" is neither null nor an object, so callers need RedfishGuard or their own
// handler. A missing or null message gives an empty text.
std::string RedfishReply::ErrorMessage() const {
  auto it = body.find("error");
  if (it == body.end() || it->is_null()) return {};
  if (!it->is_object()) throw std::runtime_error("the reply's \"error\" member is not an object: " + json::Dump(*it));
  auto m = it->find("message");
  if (m == it->end() || m->is_null()) return {};
  return json::Text(*m);
}

// The device's own words come first, then the transport error, then the status. An "error" without
// a message gives an empty text although the call failed, so test Failed and not whether this is
// empty.
std::string RedfishReply::Reason() const {
  if (HasError()) return ErrorMessage();
  if (err) return err.Message();
  if (status < 200 || status > 299) return "the enclosure answered status " + std::to_string(status);
  return {};
}

namespace {

// One action attempt under the device's credential; `retry` sends it once
// more under the default credential when the stored account's reply carries
// an "error" member.
RedfishReply SendAction(const Credentials& creds, std::string_view method, const std::string& url,
                        const std::string& address, const std::string& body, bool retry) {
  RedfishReply rep;
  const DeviceCred cred = DeviceCredFor(creds, address);
  // Returns with `sent` still false, which is what makes Failed true here.
  if (!cred.known) {
    rep.err = Error("the address is not a known device: " + address);
    logx::Warning.Printf("Redfish %s %s: %v", method, url, rep.err);
    return rep;
  }
  // Set before the exchange, so it means that sending was tried; a timeout shows in `err` instead.
  rep.sent = true;
  Decode(Send(method, url, body, cred.authorization, creds.actionTimeoutSeconds, cred), cred, rep);
  // Only the stored account's refusal is worth a second try: the default
  // credential's own refusal would only be repeated.
  if (!retry || !cred.stored || !rep.HasError()) return rep;
  logx::Debug.Print("Request had an error, try again with the default credential");
  // Uses the same `cred`, so the second try gets only the time and budget the first one left. A
  // timeout or a bare error status does not lead here, as neither sets an "error" member.
  Decode(Send(method, url, body, DefaultAuthorization(creds), creds.actionTimeoutSeconds, cred), cred, rep);
  return rep;
}

}  // namespace

RedfishReply setRedfishRequest(const Credentials& creds, std::string_view method, const std::string& url,
                               const std::string& address, const std::string& body) {
  return SendAction(creds, method, url, address, body, false);
}

RedfishReply setRedfishRetryingRequest(const Credentials& creds, std::string_view method, const std::string& url,
                                       const std::string& address, const std::string& body) {
  return SendAction(creds, method, url, address, body, true);
}

ReadLimits Limits() {
  std::lock_guard lk(gLimitsMu);
  return gLimits;
}

// Takes effect for credentials made afterwards; a DeviceCred already built keeps its deadline,
// size limit and budget.
void SetLimits(const ReadLimits& limits) {
  std::lock_guard lk(gLimitsMu);
  gLimits = limits;
}

DeviceCred DeviceCredFor(const Credentials& creds, const std::string& address) {
  DeviceCred cred;
  cred.readTimeoutSeconds = creds.readTimeoutSeconds;
  const ReadLimits limits = Limits();
  // The clock starts now, not at the first request, so build the credential just before the work
  // it is for.
  cred.deadline = std::chrono::steady_clock::now() + limits.deadline;
  cred.maxAnswerBytes = limits.maxAnswerBytes;
  cred.budget = std::make_shared<Budget>(limits.budgetBytes);
  IP ip;
  bool bracketed = false;
  const bool literal = SplitAddress(address, ip, bracketed);
  // An address that is neither an IP nor a host name leaves here with `known` false and no
  // authorization.
  if (!literal && !IsHostName(address)) return cred;
  const std::string_view port = PortOf(address, literal, bracketed);
  std::pair<std::string, std::string> account;
  if (port.empty() || port == kServicePort) {
    // The service port: a device inside an enabled netmask or one the store
    // keeps an account for, looked up by its address without the port.
    const std::string host = port.empty() ? address : address.substr(0, address.size() - port.size() - 1);
    // A netmask can vouch for an IP address only; a host name needs an account in the store.
    cred.known = literal && InNetmask(creds.netmasks, ip);
    if (creds.storedAccount) account = creds.storedAccount(host);
  } else if (creds.storedAccount) {
    // Another port only when the store keeps an account for the device at
    // that very port; a netmask alone never makes one known.
    account = creds.storedAccount(address);
  }
  const auto& [user, password] = account;
  // A user name alone makes the device known, but without a password the account is not `stored`
  // and the default credential is used.
  if (!user.empty()) cred.known = true;
  cred.stored = !user.empty() && !password.empty();
  if (cred.stored) cred.authorization = httpclient::BasicAuth(user, password);
  // Returning before the next line keeps the default credential from being attached to an address
  // that is not known.
  if (!cred.known) return cred;
  if (cred.authorization.empty()) cred.authorization = DefaultAuthorization(creds);
  return cred;
}

// Builds a new credential for one read, so calls through this overload share neither deadline nor
// budget.
std::optional<nlohmann::json> GetRedfishRequest(const Credentials& creds, const std::string& url,
                                                const std::string& address) {
  return GetRedfishRequest(DeviceCredFor(creds, address), url);
}

std::optional<nlohmann::json> GetRedfishRequest(const DeviceCred& cred, const std::string& url, Error* failure,
                                                int* status) {
  // Cleared first, so the caller does not read an old status when nothing is sent.
  if (status) *status = 0;
  if (!cred.known) {
    logx::Warning.Printf("Redfish GET %s: the address is not a known device", url);
    return std::nullopt;
  }
  Attempt a = Send("GET", url, {}, cred.authorization, cred.readTimeoutSeconds, cred);
  if (status) *status = a.status;
  if (a.err) {
    if (failure) *failure = a.err;
    return std::nullopt;
  }
  Error spent;
  nlohmann::json j = ParseAnswer(cred, a.body, spent);
  if (spent) {
    if (failure) *failure = spent;
    return std::nullopt;
  }
  // Only text that starts like JSON is reported as unreadable. An HTML page starting with "<"
  // gives no document and leaves `failure` untouched, as does a JSON array, so an empty result
  // does not imply that `failure` was set.
  if (j.is_discarded() && failure) {
    const size_t first = a.body.find_first_not_of(" \t\r\n");
    if (first != std::string::npos && (a.body[first] == '{' || a.body[first] == '['))
      *failure = Error(std::string(kUnreadableJSON));
  }
  if (j.is_discarded() || !j.is_object() || !OnlyTheFailure(a.status, j)) return std::nullopt;
  return j;
}

bool UnreadableJSON(const Error& err) { return err && err.Message() == kUnreadableJSON; }

bool BudgetSpent(const Error& err) { return err && err.Message().find(kBudgetSpent) != std::string::npos; }

// Returns the body as it came, without parsing. A transfer that broke off after the status may
// thus give a partial body, and the log line is written only when no status arrived.
std::pair<std::string, int> GetLogFileRequest(const DeviceCred& cred, const std::string& url, int timeoutSeconds) {
  if (!cred.known) {
    logx::Warning.Printf("Redfish GET %s: the address is not a known device", url);
    return {{}, 0};
  }
  Attempt a = Send("GET", url, {}, cred.authorization, timeoutSeconds, cred);
  if (a.err && a.status == 0) logx::Error.Printf("Redfish GET %s: %v", url, a.err.Message());
  return {std::move(a.body), a.status};
}

// Workers take indexes from a shared counter, so each URL is read at most once. `each` runs under
// the mutex, one call at a time, but in order of completion and possibly on other threads. An
// ordinary failure is remembered and the remaining reads go on.
Error GetRedfishRequests(const DeviceCred& cred, const std::vector<std::string>& urls, int timeoutSeconds,
                         int workers, const std::function<void(std::size_t index, nlohmann::json& doc)>& each) {
  if (!cred.known) {
    logx::Warning.Print("Redfish GET batch: the address is not a known device");
    return Error("the address is not a known device");
  }
  if (urls.empty()) return Error();
  std::mutex mu;  // the first error, the thrown failure and the calls of `each`
  Error first;
  std::exception_ptr thrown;
  std::atomic<std::size_t> next{0};
  // No read starts after one that ends the series.
  auto stop = [&] { next.store(urls.size()); };
  // These failures would meet the following reads too or end the series by rule: cancellation, an
  // answer over the size limit, a spent budget or a passed deadline.
  auto ends = [&](const Error& err) {
    return cred.cancel.stop_requested() || httpclient::TooLarge(err) || BudgetSpent(err) ||
           std::chrono::steady_clock::now() >= cred.deadline;
  };
  auto worker = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < urls.size();) {
      Attempt a = Send("GET", urls[i], {}, cred.authorization, timeoutSeconds, cred);
      Error err = a.err;
      std::size_t taken = 0;
      nlohmann::json j;
      if (!err) {
        j = ParseAnswer(cred, a.body, err, &taken);
        // The body is spent once parsed; only the document is kept now.
        std::string().swap(a.body);
      }
      if (err) {
        std::lock_guard lk(mu);
        if (!first) first = err;
        if (ends(err)) stop();
        continue;
      }
      if (!j.is_discarded() && j.is_object() && OnlyTheFailure(a.status, j)) {
        std::lock_guard lk(mu);
        if (!thrown) {
          try {
            each(i, j);
          } catch (...) {
            // An exception leaving a thread would end the process, so it is kept here and rethrown
            // on the caller's thread.
            thrown = std::current_exception();
            stop();
          }
        }
      }
      // The document is released before its share is given back, so the budget does not offer
      // memory still in use.
      j = nlohmann::json();
      if (cred.budget) cred.budget->Give(taken);
    }
  };
  // Between one worker and one per URL: 8 workers for 3 URLs gives 3, and 0 gives 1. The early
  // return for an empty list keeps the upper bound from falling below the lower.
  std::size_t n = std::clamp<std::size_t>(workers < 1 ? 1 : static_cast<std::size_t>(workers), 1, urls.size());
  {
    // The jthreads join when this block ends, so `thrown` and `first` can then be read without the
    // lock and the locals the workers refer to are still alive.
    std::vector<std::jthread> pool;
    for (std::size_t i = 1; i < n; ++i) {
      try {
        pool.emplace_back(worker);
      } catch (const std::system_error&) {
        break;  // fewer workers, the same reads
      }
    }
    worker();  // the caller's thread is one of the workers
  }
  // An exception from `each` takes precedence over a failed read.
  if (thrown) std::rethrow_exception(thrown);
  return first;
}

RedfishReply setRedfishPostRequest(const Credentials& creds, const std::string& url, const std::string& address,
                                   const std::string& body) {
  return setRedfishRequest(creds, "POST", url, address, body);
}

RedfishReply setRedfishRetryingPost(const Credentials& creds, const std::string& url, const std::string& address,
                                    const std::string& body) {
  return setRedfishRetryingRequest(creds, "POST", url, address, body);
}

// A state other than 2 switches the light off. The call may be repeated under the default
// credential, and Reason can throw on a malformed "error" member, which passes to the caller.
bool SetRedfishChassisLocate(const Credentials& creds, http::Request& r, std::string_view id, int64_t ledState,
                             std::string_view what) {
  const std::string address = RedfishAddress(r);
  logx::Debug.Printf("ipAddress: %+v", address);
  logx::Debug.Printf("Build %s URI...", what);
  const std::string url = RedfishURL(address, {"Chassis", id, "Actions", "Chassis.Locate"});
  const std::string body = ledState == 2 ? R"({"LocateState": "On"})" : R"({"LocateState": "Off"})";
  RedfishReply rep = setRedfishRetryingPost(creds, url, address, body);
  if (!rep.Failed()) return true;
  logx::Warning.Printf("%s: %v", id, rep.Reason());
  return false;
}

// True means that `action` ran to its end, not that the device accepted anything. The 500 page is
// written only if no header has gone out yet, since an answer already begun cannot be replaced.
bool RedfishGuard(http::ResponseWriter& w, const http::Request& r, const std::function<void()>& action) {
  try {
    action();
    return true;
  } catch (const std::exception& e) {
    logx::Error.Printf("Panic: %s\nStack:%s ", e.what(), http::CurrentStack());
    if (!w.WroteHeader()) netx::httpx::Page500HandlerFuncWithMessage(w, r);
    return false;
  }
}

}  // namespace veltrane::redfishclient
