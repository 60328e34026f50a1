// The operations that change an enclosure's zoning: the Redfish zoning
// action of a proxied enclosure, and the loading of an uploaded zoning
// file into an SES enclosure with the microcode download utility.
#include <malloc.h>

#include <charconv>
#include <mutex>
#include <thread>

#include "global/escredentials.h"
#include "global/settings.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/address.h"
#include "component/base/call.h"
#include "libs/netx/httpx/writer.h"
#include "libs/redfishclient/redfishclient.h"
#include "medium/redfish.h"
#include "platform/http/server.h"
#include "platform/json/dump.h"
#include "zoneset/zoneset.h"

namespace veltrane::zoneset {

namespace httpx = netx::httpx;

namespace {

// Appended to the utility's own error text, in the log and in the returned reason alike, whenever
// a download or activation step fails.
constexpr std::string_view kInvalidImage = "In-Band SES invalid Device Handle or Zone Set image";

// Guards waits, which is read and replaced only as a whole under this lock.
std::mutex waitsMutex;
Waits waits;


// ASCII letters and digits, "-" and "." only. Since ":" is refused here, an IPv6 literal without
// brackets is no valid host.
bool hostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Whether `host` is a host name or an IPv4 literal, or an IPv6 literal in
// brackets.
bool validHost(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    // Fewer than three characters means there is nothing between the brackets.
    if (host.size() < 3 || host.back() != ']') return false;
    httpx::IP ip;
    // The brackets are stripped before parsing, and an IPv4 literal inside them is refused.
    return httpx::ParseIP(host.substr(1, host.size() - 2), ip) && !ip.IsIPv4();
  }
  // 253 characters is the longest DNS name in text form.
  if (host.size() > 253 || host.front() == '.' || host.front() == '-') return false;
  for (char c : host)
    if (!hostChar(c)) return false;
  return true;
}

bool validID(std::string_view id) {
  // A lone "." needs its own test, as the search for ".." below would let it through. Either one
  // would be a dot segment in the URL path and change which resource is addressed.
  if (id.empty() || id == "." || id == "..") return false;
  for (char c : id)
    if (!hostChar(c) && c != '_') return false;
  // Single dots inside an ID are accepted ("a.b"), two in a row are not ("a..b").
  return id.find("..") == std::string_view::npos;
}

bool validPort(std::string_view port) {
  // Five digits at most keep the value within 99999, so the parse cannot overflow before the range
  // is tested.
  if (port.empty() || port.size() > 5) return false;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  // The parse has to end at the last character: "443x" stops at the "x" and is refused, as is "0".
  return ec == std::errc() && p == port.data() + port.size() && v > 0 && v <= 65535;
}

// The host part of an address ("host", "host:port", "[v6]:port").
std::string_view hostOf(std::string_view address) {
  // Without a closing bracket find gives npos, and npos + 1 wraps to 0. The host is then empty and
  // validHost refuses it.
  if (!address.empty() && address.front() == '[') return address.substr(0, address.find(']') + 1);
  // Only a single colon separates a port. With two or more the whole address is returned, and
  // validHost then refuses it for its colons.
  std::size_t colon = address.find(':');
  return colon != std::string_view::npos && address.find(':', colon + 1) == std::string_view::npos
             ? address.substr(0, colon)
             : address;
}


// The text of member `key` of the object `outer[name]`; "" when missing. A
// member `name` that is no object is a failure.
std::string memberText(const nlohmann::json& outer, std::string_view name, std::string_view key) {
  // On a reply that is not an object find returns end(), so a null or array reply gives "" and
  // does not throw.
  auto it = outer.find(name);
  if (it == outer.end() || it->is_null()) return {};
  if (!it->is_object()) throw std::runtime_error("reply member " + std::string(name) + " is not an object");
  auto m = it->find(key);
  return m == it->end() || m->is_null() ? std::string() : json::Text(*m);
}

// A failure inside an operation: logged with the stack and answered 500.
void answerFailure(component::base::Call& c, const std::exception& e) {
  logx::Error.Printf("Panic: %s\nStack:%s ", e.what(), http::CurrentStack());
  // Once a header is out no second answer can be started, so the failure is then only logged. The
  // callers report Answered in both cases.
  if (!c.w.WroteHeader()) httpx::Page500HandlerFuncWithMessage(c.w, c.r);
}

}  // namespace

void SetWaits(const Waits& w) {
  std::lock_guard lock(waitsMutex);
  waits = w;
}

Waits CurrentWaits() {
  std::lock_guard lock(waitsMutex);
  // The copy is made before the lock is released.
  return waits;
}

std::optional<std::string> StorageURL(std::string_view address, std::string_view encID, std::string_view tail) {
  std::string_view host = hostOf(address);
  if (!validHost(host)) return std::nullopt;
  // For "enc1:443" the host is "enc1", 4 of 8 characters, so the text from offset 5, "443", must
  // be a valid port. A bare "enc1:" fails on its empty port.
  if (host.size() < address.size() && !validPort(address.substr(host.size() + 1))) return std::nullopt;
  if (!validID(encID)) return std::nullopt;
  // The address goes in whole, with its port and brackets. The tail is appended unchecked, so
  // callers must pass a well-formed path that starts with "/".
  return "https://" + std::string(address) + "/redfish/v1/Systems/Self/Storage/" + std::string(encID) +
         std::string(tail);
}

std::optional<std::string> ZoningURL(std::string_view address, std::string_view encID) {
  return StorageURL(address, encID, "/Actions/Storage.Zoning");
}

Outcome setRedfishZoningConfiguration(component::base::Call& c, std::string_view encID, std::string_view compID) {
  // Nothing has been sent or answered at this point, so the caller still owes the response.
  if (!c.facts.proxied || c.r.method != "PUT") return Outcome::Failed;
  try {
    std::string ip = redfishclient::RedfishAddress(c.r);
    logx::Debug.Printf("ipAddress: %+v", ip);
    logx::Debug.Print("Build Zoning URI...");
    std::optional<std::string> u = ZoningURL(ip, encID);
    // Caught below, so an unusable address ends as a 500 and Answered, not as Failed.
    if (!u) throw std::runtime_error("the enclosure address does not form a URL: " + ip);
    nlohmann::json body = {{"ZoningConfig", std::string(compID)}};
    redfishclient::RedfishReply reply =
        redfishclient::setRedfishRetryingPost(global::RedfishCredentials(), *u, ip, json::Dump(body));
    if (!reply.Failed()) return Outcome::Done;
    logx::Warning.Printf("Zoning Config: %v", reply.Reason());
    return Outcome::Failed;
  } catch (const std::exception& e) {
    answerFailure(c, e);
    return Outcome::Answered;
  }
}

Result setRedfishZoningConfigurationImageFile(component::base::Call& c, std::string_view encID,
                                              std::string_view imageURI) {
  if (!c.facts.proxied || c.r.method != "POST") return {Outcome::Failed, {}};
  try {
    std::string ip = redfishclient::RedfishAddress(c.r);
    logx::Debug.Printf("ipAddress: %+v", ip);
    logx::Debug.Print("Build Zoning URI...");
    std::optional<std::string> u = ZoningURL(ip, encID);
    if (!u) throw std::runtime_error("the enclosure address does not form a URL: " + ip);
    nlohmann::json body = {{"ImageURI", std::string(imageURI)}};
    redfishclient::RedfishReply reply =
        redfishclient::setRedfishRetryingPost(global::RedfishCredentials(), *u, ip, json::Dump(body));
    // The message is tested before Failed(), so a reply whose text holds "Bad Request" is a
    // failure whatever Failed() says. A "Response" that is no object throws in memberText and ends
    // as Answered.
    if (std::string msg = memberText(reply.body, "Response", "Message"); msg.find("Bad Request") != std::string::npos) {
      logx::Error.Printf("Zoning Config File Upload: %v", msg);
      return {Outcome::Failed, msg};
    }
    if (!reply.Failed()) return {Outcome::Done, {}};
    std::string text = reply.Reason();
    logx::Warning.Printf("Zoning Config File Upload: %v", text);
    return {Outcome::Failed, text};
  } catch (const std::exception& e) {
    answerFailure(c, e);
    return {Outcome::Answered, {}};
  }
}

bool ZoningUploadSupported(std::string_view model) {
  // The match is case-sensitive and must stay in step with the branches of
  // setSESZoningConfigurationImageFile, or an accepted upload would find no loading sequence.
  return model.find('H') != std::string_view::npos || model.find('U') != std::string_view::npos;
}

Result setSESZoningConfigurationImageFile(std::string_view deviceHandle, std::string_view model,
                                          const std::string& filePath) {
  const std::string handle(deviceHandle);
  std::vector<std::vector<std::string>> steps;
  bool accept99 = false;
  // "H" is tested first, so a model name holding both letters gets this sequence.
  if (model.find('H') != std::string_view::npos) {
    steps = {{"sudo", "sg_ses_microcode", handle, "-m14", "-b", "4096", "-N", "-I", filePath},
             {"sudo", "sg_ses_microcode", handle, "-m15"}};
    accept99 = true;
  } else if (model.find('U') != std::string_view::npos) {
    steps = {{"sudo", "sg_ses_microcode", handle, "-m14", "-I", filePath, "-b", "8k", "-N"},
             {"sudo", "sg_ses_microcode", handle, "-m15", "-N"}};
  } else {
    // Nothing would load the file (the handler refuses such an upload
    // before taking it): the upload did not happen.
    std::string text = "Zone Set Configuration upload is not supported on enclosure model " + std::string(model);
    logx::Error.Printf("Error starting Zone Set Configuration upload, error: %s", text);
    return {Outcome::Failed, text};
  }
  // One copy serves the whole run; a SetWaits during the sleeps affects later runs only.
  const Waits wt = CurrentWaits();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    auto [out, err] = Runner().LoggedExec(steps[i]);
    const bool activation = i == 1;
    // Exit code 99 passes only for the activation step of an "H" model. The same code from the
    // download, or from a "U" model, is a failure. A failed download returns here, so activation
    // is never tried after it.
    if (err.Failed() && !(activation && accept99 && err.ReturnCode == 99)) {
      logx::Error.Printf("Error starting Zone Set Configuration upload, error: %s : %s", err.Stderr, kInvalidImage);
      // Hands free heap memory back to the system, on this exit and on the successful one.
      malloc_trim(0);
      return {Outcome::Failed, err.Stderr + " : " + std::string(kInvalidImage)};
    }
    if (i == 0) {
      std::this_thread::sleep_for(wt.afterDownload);
      logx::Info.Print("Background Zone Set Configuration upload and update process complete.");
    } else {
      // Done is returned only after this wait. With the default waits the calling thread sleeps 3
      // + 75 = 78 seconds in total, besides the run time of the commands.
      std::this_thread::sleep_for(wt.afterActivation);
    }
  }
  malloc_trim(0);
  return {Outcome::Done, {}};
}

bool drivePowerState(component::base::Call& c, std::string_view encID, std::string_view driveID,
                     int64_t powerState) {
  // Unlike the zoning operations above, this one tests neither the method nor the proxied flag
  // itself but passes the call straight on.
  return medium::SetRedfishDrivePowerState(c, encID, driveID, powerState);
}

}  // namespace veltrane::zoneset
