// The operations that change an enclosure's zoning: the Redfish zoning
// action of a proxied enclosure, and the loading of an uploaded zoning
// file into an SES enclosure with the microcode download utility.
#include <malloc.h>

#include <charconv>
#include <mutex>
#include <thread>

#include "global/escredentials.h"
#include "global/deployment.h"
#include "global/settings.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/address.h"
#include "libs/netx/httpx/collect.h"
#include "libs/netx/httpx/writer.h"
#include "platform/http/server.h"
#include "storage/zoneset/zoneset.h"

namespace veltrane::storage::zoneset {

namespace httpx = netx::httpx;

namespace {

// Added to the utility's stderr in both the log line and the returned text, whichever of the two
// commands failed.
constexpr std::string_view kInvalidImage = "In-Band SES invalid Device Handle or Zone Set image";

// Guards `waits`, which is reached only through SetWaits and CurrentWaits; both copy the whole
// value under the lock.
std::mutex waitsMutex;
Waits waits;


// Plain ASCII ranges, so the locale has no influence. Leaving out ":", "/", "@", "?", "#" and "%"
// matters: text that passes cannot end the host or path segment of a URL it is put into.
bool hostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Whether `host` is a host name or an IPv4 literal, or an IPv6 literal in
// brackets.
bool validHost(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    // At least one character must stand between the brackets, so "[]" is refused here.
    if (host.size() < 3 || host.back() != ']') return false;
    httpx::IP ip;
    return httpx::ParseIP(host.substr(1, host.size() - 2), ip) && !ip.IsIPv4();
  }
  // 253 characters is the longest a DNS name can be in text form.
  if (host.size() > 253 || host.front() == '.' || host.front() == '-') return false;
  for (char c : host)
    if (!hostChar(c)) return false;
  return true;
}

// An ID becomes one segment of a URL path, so it must not be able to climb or split it. Single
// dots are fine, two in a row are not: "enc-A.1" passes, while "..", "a..b" and "a/b" fail.
bool validID(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (char c : id)
    if (!hostChar(c) && c != '_') return false;
  return id.find("..") == std::string_view::npos;
}

// The whole text must be digits in the range 1 to 65535. "80a" fails because the conversion stops
// before the end, "+80" because from_chars takes no plus sign, and "65536" because it converts but
// is out of range.
bool validPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  return ec == std::errc() && p == port.data() + port.size() && v > 0 && v <= 65535;
}

// The host part of an address ("host", "host:port", "[v6]:port").
std::string_view hostOf(std::string_view address) {
  // "[fe80::1]:443" gives "[fe80::1]". Without a "]" find returns npos, npos + 1 wraps to 0, and
  // the empty result is refused by validHost.
  if (!address.empty() && address.front() == '[') return address.substr(0, address.find(']') + 1);
  std::size_t colon = address.find(':');
  return colon != std::string_view::npos && address.find(':', colon + 1) == std::string_view::npos
             ? address.substr(0, colon)
             : address;
}

// Whether `cidr` ("10.1.0.0/16", or one address) holds `ip`.
bool inBlock(std::string_view cidr, const httpx::IP& ip) {
  std::size_t slash = cidr.find('/');
  httpx::IP net;
  // Without a slash, substr(0, npos) is the whole text. Addresses of different length (IPv4
  // against IPv6) never match.
  if (!httpx::ParseIP(cidr.substr(0, slash), net) || net.len != ip.len) return false;
  // The full address width is the default, so an entry without a prefix length matches just that
  // one address.
  int bits = net.len * 8;
  if (slash != std::string_view::npos) {
    std::string_view p = cidr.substr(slash + 1);
    auto [e, ec] = std::from_chars(p.data(), p.data() + p.size(), bits);
    if (ec != std::errc() || e != p.data() + p.size() || bits < 0 || bits > net.len * 8) return false;
  }
  // Compares byte by byte until the prefix is used up; with "/0" the loop does not run and every
  // address of the same family matches.
  for (int i = 0; i < net.len && bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((net.bytes[i] & mask) != (ip.bytes[i] & mask)) return false;
  }
  return true;
}

// An address inside one of the enabled netmasks of the settings.
bool inConfiguredNetmask(std::string_view host) {
  // The address is parsed without its brackets. A host name does not parse, so it never counts as
  // inside a netmask.
  if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
  httpx::IP ip;
  if (!httpx::ParseIP(host, ip)) return false;
  std::vector<std::shared_ptr<global::NetMaskInfo>> masks;
  {
    // The list of shared pointers is copied under the lock, so the matching below runs without
    // holding it and the entries stay alive if the setting is replaced meanwhile.
    std::shared_lock lock(global::SettingsLock);
    masks = global::Netmask;
  }
  // An entry whose Enabled is unset counts as disabled.
  for (const auto& m : masks)
    if (m && m->Netmask && m->Enabled.value_or(false) && inBlock(*m->Netmask, ip)) return true;
  return false;
}

// The reply as a JSON object; none for no reply or another kind of text.
std::optional<nlohmann::json> postOnce(const std::string& u, const std::string& body, const std::string& auth) {
  httpclient::Request req{.method = "POST", .url = u};
  if (!auth.empty()) req.header.Set("Authorization", auth);
  req.header.Set("Content-Type", "application/json");
  req.body = body;
  auto results = httpx::CollectRequests({req}, 20, 1);
  if (results.empty()) return std::nullopt;
  // A request error is only logged; whatever bytes came back are still parsed below.
  if (results.front().Err) logx::Debug.Printf("Redfish POST %s: %v", u, results.front().Err);
  // With exceptions off, bad or empty text gives a discarded value instead of a throw, and the
  // caller sees it as no reply.
  nlohmann::json reply = nlohmann::json::parse(results.front().Byte, nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) return std::nullopt;
  return reply;
}

// A member "error" that is null counts as no error; any other value, even an empty object, counts
// as one.
bool hasError(const nlohmann::json& reply) {
  auto it = reply.find("error");
  return it != reply.end() && !it->is_null();
}

// A string is returned without the quotes that dump would put round it; other values become their
// JSON text.
std::string asText(const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// The text of member `key` of the object `outer[name]`; "" when missing. A
// member `name` that is no object is a failure.
std::string memberText(const nlohmann::json& outer, std::string_view name, std::string_view key) {
  auto it = outer.find(name);
  if (it == outer.end() || it->is_null()) return {};
  // The throw ends in the catch block of the calling operation, which turns it into a 500 through
  // answerFailure.
  if (!it->is_object()) throw std::runtime_error("reply member " + std::string(name) + " is not an object");
  auto m = it->find(key);
  return m == it->end() || m->is_null() ? std::string() : asText(*m);
}

// The address of a proxied request's enclosure (one trailing "/" dropped).
std::string requestAddress(http::Request& r) {
  const auto& q = r.Query();
  auto it = q.find("IPAddress");
  // Only the first of several IPAddress values is used. A missing one gives "", which StorageURL
  // later refuses.
  std::string ip = it == q.end() || it->second.empty() ? std::string() : it->second.front();
  if (!ip.empty() && ip.back() == '/') ip.pop_back();
  return ip;
}

// A failure inside an operation: logged with the stack and answered 500.
void answerFailure(http::ResponseWriter& w, http::Request& r, const std::exception& e) {
  logx::Error.Printf("Panic: %s\nStack:%s ", e.what(), http::CurrentStack());
  // Once the header is out the status can no longer change, so the 500 is sent only before that.
  if (!w.WroteHeader()) httpx::Page500HandlerFuncWithMessage(w, r);
}

}  // namespace

void SetWaits(const Waits& w) {
  std::lock_guard lock(waitsMutex);
  waits = w;
}

// Returns a copy, so a running operation keeps one set of waits even if SetWaits is called
// meanwhile.
Waits CurrentWaits() {
  std::lock_guard lock(waitsMutex);
  return waits;
}

// The netmask test takes the host without its port, while the credential lookup takes the address
// as given. With Elastic off, the netmasks alone decide.
bool KnownDevice(std::string_view address) {
  if (inConfiguredNetmask(hostOf(address))) return true;
  if (!global::Elastic) return false;
  auto [user, password] = global::GetCredForIPFromES(std::string(address));
  return !user.empty();
}

// Host, port and enclosure ID are each checked before they are joined into the URL, and a failed
// check gives nullopt. `tail` is appended unchecked, so a caller that puts request data into it
// must check that first, as drivePowerState does.
std::optional<std::string> StorageURL(std::string_view address, std::string_view encID, std::string_view tail) {
  std::string_view host = hostOf(address);
  if (!validHost(host)) return std::nullopt;
  if (host.size() < address.size() && !validPort(address.substr(host.size() + 1))) return std::nullopt;
  if (!validID(encID)) return std::nullopt;
  return "https://" + std::string(address) + "/redfish/v1/Systems/Self/Storage/" + std::string(encID) +
         std::string(tail);
}

std::optional<std::string> ZoningURL(std::string_view address, std::string_view encID) {
  return StorageURL(address, encID, "/Actions/Storage.Zoning");
}

// Posts with the stored credential, or the default one when there is none. If the reply holds an
// error and the default may be used, the same body is posted a second time, so the enclosure can
// receive it twice.
std::optional<nlohmann::json> setRedfishPostRequest(http::Request& r, const std::string& u,
                                                    const std::string& ipAddress, const std::string& body) {
  const std::string& deflt = global::Deployment().DefaultDeviceCredential;
  std::string defaultAuth = deflt.empty() ? std::string() : "Basic " + deflt;
  // A stored or default credential goes only to an address known as a device.
  std::string auth;
  bool known = inConfiguredNetmask(hostOf(ipAddress));
  if (global::Elastic) {
    auto [user, password] = global::GetCredForIPFromES(ipAddress);
    // A stored user without a password still makes the address known, but gives no credential of
    // its own; the default is used then.
    known = known || !user.empty();
    if (!user.empty() && !password.empty()) auth = httpclient::BasicAuth(user, password);
  }
  // Clearing the default here stops both of its uses: as a fallback for the first post and for the
  // second try.
  if (!known) defaultAuth.clear();
  if (auth.empty()) auth = defaultAuth;

  std::optional<nlohmann::json> reply = postOnce(u, body, auth);
  // No reply at all is returned as it is; only a reply that holds an error leads to the second
  // try.
  if (!reply || !hasError(*reply) || defaultAuth.empty()) return reply;
  logx::Debug.Printf("Redfish POST %s answered an error; trying again with the default credential", u);
  return postOnce(u, body, defaultAuth);
}

// Done and Failed leave the response unwritten, so the caller has to answer. Answered means an
// exception was caught and answerFailure has dealt with the response, so the caller must not write
// another.
Outcome setRedfishZoningConfiguration(http::ResponseWriter& w, http::Request& r, std::string_view encID,
                                      std::string_view compID) {
  if (!global::IsRedfishDevice(r) || r.method != "PUT") return Outcome::Failed;
  try {
    std::string ip = requestAddress(r);
    logx::Debug.Printf("ipAddress: %+v", ip);
    logx::Debug.Print("Build Zoning URI...");
    std::optional<std::string> u = ZoningURL(ip, encID);
    // Thrown rather than returned, so an address or ID that gives no URL is answered 500 by the
    // catch block below.
    if (!u) throw std::runtime_error("the enclosure address does not form a URL: " + ip);
    nlohmann::json body = {{"ZoningConfig", std::string(compID)}};
    std::optional<nlohmann::json> reply = setRedfishPostRequest(r, *u, ip, body.dump());
    if (!reply) {
      logx::Warning.Printf("Zoning Config: %v", "no JSON reply from the enclosure");
      return Outcome::Failed;
    }
    if (!hasError(*reply)) return Outcome::Done;
    logx::Warning.Printf("Zoning Config: %v", memberText(*reply, "error", "message"));
    return Outcome::Failed;
  } catch (const std::exception& e) {
    answerFailure(w, r, e);
    return Outcome::Answered;
  }
}

// Same outcomes as setRedfishZoningConfiguration, but a failure also carries its text for the
// caller to report.
Result setRedfishZoningConfigurationImageFile(http::ResponseWriter& w, http::Request& r, std::string_view encID,
                                              std::string_view imageURI) {
  if (!global::IsRedfishDevice(r) || r.method != "POST") return {Outcome::Failed, {}};
  try {
    std::string ip = requestAddress(r);
    logx::Debug.Printf("ipAddress: %+v", ip);
    logx::Debug.Print("Build Zoning URI...");
    std::optional<std::string> u = ZoningURL(ip, encID);
    if (!u) throw std::runtime_error("the enclosure address does not form a URL: " + ip);
    nlohmann::json body = {{"ImageURI", std::string(imageURI)}};
    std::optional<nlohmann::json> reply = setRedfishPostRequest(r, *u, ip, body.dump());
    if (!reply) {
      std::string text = "no JSON reply from the enclosure";
      logx::Warning.Printf("Zoning Config File Upload: %v", text);
      return {Outcome::Failed, text};
    }
    // Checked ahead of the "error" member: a reply whose Response.Message contains "Bad Request"
    // is a failure even when it has no "error" at all.
    if (std::string msg = memberText(*reply, "Response", "Message"); msg.find("Bad Request") != std::string::npos) {
      logx::Error.Printf("Zoning Config File Upload: %v", msg);
      return {Outcome::Failed, msg};
    }
    if (!hasError(*reply)) return {Outcome::Done, {}};
    std::string text = memberText(*reply, "error", "message");
    logx::Warning.Printf("Zoning Config File Upload: %v", text);
    return {Outcome::Failed, text};
  } catch (const std::exception& e) {
    answerFailure(w, r, e);
    return {Outcome::Answered, {}};
  }
}

Result setSESZoningConfigurationImageFile(http::ResponseWriter& w, http::Request& r, std::string_view deviceHandle,
                                          std::string_view model, const std::string& filePath) {
  const std::string handle(deviceHandle);
  std::vector<std::vector<std::string>> steps;
  bool accept99 = false;
  // The model's letter picks the command options. "H" is tested first, so a model with both
  // letters takes this branch.
  if (model.find('H') != std::string_view::npos) {
    steps = {{"sudo", "sg_ses_microcode", handle, "-m14", "-b", "4096", "-N", "-I", filePath},
             {"sudo", "sg_ses_microcode", handle, "-m15"}};
    // Only this branch lets the second command end with return code 99.
    accept99 = true;
  } else if (model.find('U') != std::string_view::npos) {
    steps = {{"sudo", "sg_ses_microcode", handle, "-m14", "-I", filePath, "-b", "8k", "-N"},
             {"sudo", "sg_ses_microcode", handle, "-m15", "-N"}};
  } else {
    // Nothing would load the file: the upload did not happen.
    std::string text = "Zone Set Configuration upload is not supported on enclosure model " + std::string(model);
    logx::Error.Printf("Error starting Zone Set Configuration upload, error: %s", text);
    return {Outcome::Failed, text};
  }
  // Read once, so both steps use the same set of waits.
  const Waits wt = CurrentWaits();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    auto [out, err] = Runner().LoggedExec(steps[i]);
    const bool activation = i == 1;
    // Code 99 passes only for the second command on an "H" model; from the first command, or on a
    // "U" model, it is a failure. A failed download returns here, so activation is never tried
    // after it.
    if (err.Failed() && !(activation && accept99 && err.ReturnCode == 99)) {
      logx::Error.Printf("Error starting Zone Set Configuration upload, error: %s : %s", err.Stderr, kInvalidImage);
      // Hands free heap memory back to the system; also done on the successful way out.
      malloc_trim(0);
      return {Outcome::Failed, err.Stderr + " : " + std::string(kInvalidImage)};
    }
    if (i == 0) {
      // The waits block the calling thread, so Done is returned only after both commands and both
      // pauses.
      std::this_thread::sleep_for(wt.afterDownload);
      logx::Info.Print("Background Zone Set Configuration upload and update process complete.");
    } else {
      std::this_thread::sleep_for(wt.afterActivation);
    }
  }
  malloc_trim(0);
  return {Outcome::Done, {}};
}

// True only when the enclosure replied without an error. False also follows a caught exception,
// where answerFailure has already dealt with the response, so a caller must look at `w` before it
// answers.
bool drivePowerState(http::ResponseWriter& w, http::Request& r, std::string_view encID, std::string_view driveID,
                     int64_t powerState) {
  if (!global::IsRedfishDevice(r) || r.method != "PUT") return false;
  std::string ip = requestAddress(r);
  // The drive ID goes into the tail, which StorageURL does not check, so it is checked here first.
  std::optional<std::string> u =
      validID(driveID) ? StorageURL(ip, encID, "/Drives/" + std::string(driveID) + "/Actions/Drive.Power")
                       : std::nullopt;
  if (!u) {
    logx::Warning.Printf("PowerState: Drive %s: %v", driveID, "the enclosure address does not form a URL");
    return false;
  }
  // Only the value 2 asks for "On"; every other number is sent as "Off".
  nlohmann::json body = {{"PowerState", powerState == 2 ? "On" : "Off"}};
  try {
    std::optional<nlohmann::json> reply = setRedfishPostRequest(r, *u, ip, body.dump());
    if (!reply) {
      logx::Warning.Printf("PowerState: Drive %s: %v", driveID, "no JSON reply from the enclosure");
      return false;
    }
    if (!hasError(*reply)) return true;
    logx::Warning.Printf("PowerState: Drive %s: %v", driveID, memberText(*reply, "error", "message"));
    return false;
  } catch (const std::exception& e) {
    answerFailure(w, r, e);
    return false;
  }
}

}  // namespace veltrane::storage::zoneset
