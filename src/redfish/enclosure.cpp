/*
 * Reads one enclosure over Redfish and turns its documents into a device record.
 * GetRedfishEnclosure wraps the work and turns thrown failures into log lines and error pages.
 * Inside it, Enclosure checks the address and the service root, learns the firmware version,
 * fetches the documents the component needs, confirms the identity and then runs the section
 * functions in a fixed order. The sections share one Read, which gives them the documents, the
 * device being filled and the Reader. The Reader does the requests and gathers error lines, which
 * end up as the device's status details.
 */
#include "redfish/enclosure.h"

#include <array>
#include <cerrno>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "global/escredentials.h"
#include "global/servers.h"
#include "global/settings.h"
#include "global/uri.h"
#include "libs/cim/records.h"
#include "libs/logx/log.h"
#include "component/base/call.h"
#include "libs/netx/httpx/uri.h"
#include "libs/netx/httpx/requestlog.h"
#include "libs/netx/httpx/writer.h"
#include "libs/redfishclient/redfishclient.h"
#include "platform/fmt/fmt.h"
#include "platform/http/server.h"
#include "platform/httpclient/httpclient.h"
#include "platform/json/dump.h"
#include "redfish/read.h"

namespace veltrane::redfish {

namespace httpx = netx::httpx;

namespace detail {

// Changes ASCII letters only and ignores the locale, so bytes of multi-byte characters pass
// through untouched.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The result refers into doc, so doc must outlive it. A missing member throws just as one of the
// wrong type does; use this only for objects the answer cannot do without.
const Json& Object(const Json& doc, std::string_view name, std::string_view where) {
  auto it = doc.find(name);
  if (it == doc.end() || !it->is_object())
    throw InvalidAnswer(fmt::Sprintf("%s: member \"%s\" is not an object", where, name));
  return *it;
}

// Never throws for a missing, null or non-string member; these simply do not match, which lets
// callers chain the texts they know and fall through to a default.
bool StringIs(const Json& obj, std::string_view name, std::string_view text) {
  auto it = obj.find(name);
  return it != obj.end() && it->is_string() && it->get_ref<const std::string&>() == text;
}

// Strips brackets and port: "[::1]:443" gives "::1" and "host:443" gives "host". A bare "::1" has
// more than one colon, so it is taken as an address without a port and kept whole, as is a text
// whose bracket is never closed.
std::string HostPart(const std::string& address) {
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    return close == std::string::npos ? address : address.substr(1, close - 1);
  }
  const size_t colon = address.find(':');
  if (colon != std::string::npos && address.find(':', colon + 1) == std::string::npos)
    return address.substr(0, colon);
  return address;
}

// Gives 0 for anything that is not wholly a number: "3.9" gives 3 and "-3.9" gives -3, but "12 V"
// gives 0. Leading white space is refused by hand because strtod would skip it.
int64_t Number(const std::string& text) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return 0;
  char* end = nullptr;
  errno = 0;
  const double d = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(d)) return 0;
  // The value as the enclosure's 32-bit number, cut toward zero.
  const float v = static_cast<float>(d);
  // Both limits lie just inside the 64-bit range, whose end is about 9.22e18; casting a float
  // beyond that range would be undefined. Passing through float also rounds large numbers, so
  // "16777217" gives 16777216.
  if (!std::isfinite(v) || v >= 9.2e18f || v <= -9.2e18f) return 0;
  return static_cast<int64_t>(v);
}

// An empty result means the request failed in a way the caller may tolerate; a spent limit or
// unreadable JSON throws instead. lastStatus and lastFailure describe the latest request alone, so
// they have to be looked at before the next one.
Doc Reader::Get(std::string_view what, std::string_view path) {
  logx::Debug.Printf("GET %s...", what);
  std::string url = "https://";
  url += address_;
  url += path;
  Error failure;
  Doc d = redfishclient::GetRedfishRequest(cred_, url, &failure, &lastStatus);
  lastFailure = failure;
  // Noted before CheckBounds, which may throw. Unlike lastFailure it is not cleared by later
  // requests.
  if (httpclient::KeyMismatch(failure)) keyRefused = failure;
  CheckBounds(failure);
  if (redfishclient::UnreadableJSON(failure)) throw InvalidAnswer(fmt::Sprintf("%s: %s", what, failure.Message()));
  return d;
}

// Sorts a failure into those that end the whole read and those that cost one document. It returns
// quietly for the latter, so callers must still cope with a missing document.
void Reader::CheckBounds(const Error& failure) const {
  if (!failure) return;
  // Cancellation is tested first, so that a read stopped because the client left is not reported
  // as one of the enclosure's faults below.
  if (cred_.cancel.stop_requested()) throw ReadEnded{504, "The client left before the enclosure answered."};
  if (httpclient::TooLarge(failure))
    throw ReadEnded{502, fmt::Sprintf("Invalid answer from the enclosure at %s: a document larger than %d bytes.",
                                      address_, cred_.maxAnswerBytes)};
  if (redfishclient::BudgetSpent(failure))
    throw ReadEnded{502, fmt::Sprintf("Invalid answer from the enclosure at %s: its answers to one request take "
                                      "more than %d bytes read and parsed.",
                                      address_, cred_.budget ? cred_.budget->Total() : 0)};
  // The transfer's own timer may end it a little before the deadline.
  if (std::chrono::steady_clock::now() + std::chrono::milliseconds(100) >= cred_.deadline)
    throw ReadEnded{504, fmt::Sprintf("The enclosure at %s did not answer within %d seconds.", address_,
                                      std::chrono::duration_cast<std::chrono::seconds>(limits_.deadline).count())};
}

// A list exactly as long as the limit passes. Callers check before they build one request per
// member, so the enclosure's own count cannot set off an unbounded number of reads.
void Reader::CheckMembers(std::size_t count, std::string_view what) const {
  if (count <= limits_.maxMembers) return;
  throw ReadEnded{502, fmt::Sprintf("Invalid answer from the enclosure at %s: it lists %d %s, more than the %d read.",
                                    address_, count, what, limits_.maxMembers)};
}

// A missing document is tolerated while the firmware version is unknown or equals kFwVerChecker.
// With another version it throws FirmwareGate, which Enclosure answers with a blank device. The
// gate therefore works only once fwVersion has been set.
Doc Reader::Gated(std::string_view what, std::string_view path) {
  Doc d = Get(what, path);
  if (!d && !fwVersion.empty() && fwVersion != kFwVerChecker) throw FirmwareGate{};
  return d;
}

// No value means there is no document or no "error" member. An error without a message still
// counts and gives "<nil>", so test for presence rather than for the text.
std::optional<std::string> Reader::ErrorOf(const Doc& d) {
  if (!d) return std::nullopt;
  auto e = d->find("error");
  if (e == d->end()) return std::nullopt;
  if (!e->is_object()) throw InvalidAnswer("the \"error\" member of a Redfish reply is not an object");
  return Text(*e, "message");
}

// Turns an error reply into an absent document, so code that reads it later needs to test just for
// presence. With note false the reply is dropped without a line in errors.
Doc Reader::Checked(Doc d, std::string_view prefix, bool note) {
  if (auto msg = ErrorOf(d)) {
    if (note) errors.push_back(std::string(prefix) + *msg);
    return std::nullopt;
  }
  return d;
}

// The address goes into the query because the proxy learns the target enclosure from the request;
// without it a client following the link would not reach the same one.
std::string Read::Link(std::initializer_list<std::string_view> parts) const {
  return httpx::JoinURLAndURI(deviceURL, parts) + "?IPAddress=" + address();
}

}  // namespace detail

namespace {

using namespace detail;

constexpr cim::SystemStateN kStateUnauthorized = 0x10009;

// Member documents read at once.
constexpr int kMemberWorkers = 6;

// Tells whether an SXP version is one for which error lines about the module's FRU and Ethernet
// documents are held back. An empty version, left when the SXP document is absent, is not quiet,
// so those lines are then noted.
bool SxpQuiet(const std::string& sxpVersion) {
  return Contains(sxpVersion, "M") || Contains(sxpVersion, "<var_FwVersion>") || Contains(sxpVersion, "Not Specified");
}

// A HEM FRU document: absent with an error or a "Not Found" response.
Doc Hem(Doc d) {
  if (!d) return d;
  // Unlike Checked, this leaves no line in errors: a missing expansion module is an ordinary case.
  if (Reader::ErrorOf(d)) return std::nullopt;
  if (auto resp = d->find("Response"); resp != d->end() && resp->is_object() &&
                                       Contains(Text(*resp, "Message"), "Not Found"))
    return std::nullopt;
  return d;
}

// The accounts the collection lists, in its order, read a few at a time,
// each into its entry as it comes. Only links into the enclosure's accounts
// collection are followed; a member without a reply is left out.
void FetchAccounts(Reader& rd, Documents& docs) {
  // Needs docs.accounts to be read already; without it, or without a "Members" list, there are no
  // entries and no error.
  if (!docs.accounts) return;
  auto members = docs.accounts->find("Members");
  if (members == docs.accounts->end()) return;
  if (!members->is_array()) throw InvalidAnswer("Accounts: \"Members\" is not a list");
  rd.CheckMembers(members->size(), "accounts");
  static constexpr std::string_view kAccounts = "/redfish/v1/AccountService/Accounts/";
  std::vector<std::string> urls;
  for (const Json& m : *members) {
    if (!m.is_object()) throw InvalidAnswer("Accounts: a member is not an object");
    const std::string link = Text(m, "@odata.id");
    // The requests carry the enclosure's credentials, so a link must start with the collection's
    // path and name something below it. "..", "?" and "#" are refused because they could turn an
    // accepted prefix into another target. A refused link is logged and skipped, and the other
    // accounts are still read.
    if (!link.starts_with(kAccounts) || link.size() == kAccounts.size() || Contains(link, "..") ||
        Contains(link, "?") || Contains(link, "#")) {
      logx::Warning.Printf("Accounts: member link outside the accounts collection not followed: %q", link);
      continue;
    }
    urls.push_back("https://" + rd.address() + link);
  }
  logx::Debug.Print("GET each Account Info...");
  // Each member's entry, or the error it noted, in the collection's order.
  struct Member {
    std::optional<AccountEntry> entry;
    std::string error;
  };
  // One slot per URL, so the callbacks can finish in any order while entries and errors still
  // follow the collection.
  std::vector<Member> got(urls.size());
  Error failure = redfishclient::GetRedfishRequests(
      rd.cred(), urls, rd.cred().readTimeoutSeconds, kMemberWorkers, [&](std::size_t i, Json& d) {
        // Taking the tree over frees it when the callback returns; only three short texts per
        // account are kept.
        Doc doc(std::move(d));
        if (auto msg = Reader::ErrorOf(doc)) {
          got[i].error = "Nil account : " + *msg;
          return;
        }
        // The enclosure can report a missing account inside the body. A "Response" with code 404
        // becomes an error line, while another code, or none, lets the account through.
        if (auto resp = doc->find("Response"); resp != doc->end()) {
          if (!resp->is_object()) throw InvalidAnswer("Accounts: \"Response\" is not an object");
          auto code = resp->find("HTTPStatusCode");
          if (code != resp->end() && !code->is_number())
            throw InvalidAnswer("Accounts: \"HTTPStatusCode\" is not a number");
          if (code != resp->end() && code->get<double>() == 404) {
            got[i].error = "Error : " + Text(*resp, "Message");
            return;
          }
        }
        got[i].entry = AccountEntry{.userName = Text(*doc, "UserName"), .id = Text(*doc, "Id"),
                                    .roleID = Text(*doc, "RoleId")};
      });
  // Runs before the slots are merged, so a read that hit a limit ends here instead of giving a
  // shortened list. A member whose request failed otherwise has neither error nor entry and adds
  // nothing.
  rd.CheckBounds(failure);
  for (Member& m : got) {
    if (!m.error.empty()) rd.errors.push_back(std::move(m.error));
    if (m.entry) docs.accountEntries.push_back(std::move(*m.entry));
  }
}

// The fetch plan: the documents the request's component needs.
void Fetch(Reader& rd, Documents& docs, const std::string& component, bool full) {
  // With no component and no full flag, this set and the two OOBM documents further down are all
  // that is read; the full flag adds accounts, fans, power, thermal and system. The documents are
  // requested one after another, apart from the single accounts, so each addition lengthens the
  // whole read.
  const bool setB = component.empty() || component == "Controllers" || component == "OperatingSystem" ||
                    component == "Ports";
  if (setB) {
    // Reads one module's SXP document and stores its version, empty when the document is absent or
    // an error.
    auto sxp = [&](std::string_view what, std::string_view path, std::string_view prefix, std::string& version) {
      Doc d = rd.Checked(rd.Gated(what, path), prefix);
      version = d ? Text(*d, "Version") : std::string();
      return d;
    };
    docs.iomASxp = sxp("Chassis IOM-A SXP FW Info", "/redfish/v1/UpdateService/FirmwareInventory/IOModuleA_PrimarySXP",
                       "SXP: IOM-A: Version: ", docs.iomASxpVersion);
    docs.iomBSxp = sxp("Chassis IOM-B SXP FW Info", "/redfish/v1/UpdateService/FirmwareInventory/IOModuleB_PrimarySXP",
                       "SXP: IOM-B: Version: ", docs.iomBSxpVersion);
    // The SXP versions must be known by now, since they decide whether errors of the four
    // documents below are noted.
    const bool quietA = SxpQuiet(docs.iomASxpVersion), quietB = SxpQuiet(docs.iomBSxpVersion);
    docs.iomAFru = rd.Checked(rd.Gated("Chassis IOM-A FRU Info", "/redfish/v1/Chassis/IOModuleAFRU"),
                              "Controllers: IOM-A: ", !quietA);
    docs.iomANet = rd.Checked(
        rd.Gated("IOM-A Ethernet Interface Info", "/redfish/v1/Systems/Self/EthernetInterfaces/IOModuleAFRU"),
        "Ports: IOM-A: ", !quietA);
    docs.iomBFru = rd.Checked(rd.Gated("Chassis IOM-B FRU Info", "/redfish/v1/Chassis/IOModuleBFRU"),
                              "Controllers: IOM-B: ", !quietB);
    docs.iomBNet = rd.Checked(
        rd.Gated("IOM-B Ethernet Interface Info", "/redfish/v1/Systems/Self/EthernetInterfaces/IOModuleBFRU"),
        "Ports: IOM-B: ", !quietB);
    docs.hemA = Hem(rd.Gated("Chassis HEM-A FRU Info", "/redfish/v1/Chassis/HEMModuleAFRU"));
    docs.hemB = Hem(rd.Gated("Chassis HEM-B FRU Info", "/redfish/v1/Chassis/HEMModuleBFRU"));
    docs.fwStatus =
        rd.Checked(rd.Gated("FW Update Status", "/redfish/v1/UpdateService/Actions/UpdateService.SimpleUpdate/Status"),
                   "Operating System: FW Status Check: ");
  }
  if (component == "Accounts" || full) {
    docs.accountService =
        rd.Checked(rd.Gated("Account Service Info", "/redfish/v1/AccountService/"), "Accounts: ");
    docs.accounts =
        rd.Checked(rd.Gated("Accounts Info", "/redfish/v1/AccountService/Accounts/"), "Accounts: ");
    // Follows the links of the list just read, so it has to come after it.
    FetchAccounts(rd, docs);
  }
  if (component == "Fans" || full) {
    for (int i = 0; i < 4; ++i) {
      // The names count from 1 and the array from 0: fanExternal[0] holds FanExternalFRU1.
      const std::string n = std::to_string(i + 1);
      docs.fanExternal[i] = rd.Checked(rd.Gated("Chassis External Fan FRU " + n + " Info",
                                                "/redfish/v1/Chassis/FanExternalFRU" + n),
                                       "Fans: External FRU " + n + ": ");
    }
    for (int i = 0; i < 4; ++i) {
      const std::string n = std::to_string(i + 1);
      docs.fanInternal[i] = rd.Checked(rd.Gated("Chassis Internal Fan FRU " + n + " Info",
                                                "/redfish/v1/Chassis/FanInternalFRU" + n),
                                       "Fans: Internal FRU: ");
    }
  }
  if (component == "PowerSupplies" || component == "Sensors" || full)
    docs.power = rd.Checked(rd.Gated("Chassis Power Info", "/redfish/v1/Chassis/Enclosure/Power"),
                            "PowerSupplies/Voltage/Current Sensors: ");
  if (component == "Fans" || component == "Sensors" || full)
    docs.thermal = rd.Checked(rd.Gated("Chassis Thermal Info", "/redfish/v1/Chassis/Enclosure/Thermal"),
                              "Fans/Temperature Sensors: ");
  if (component.empty() || component == "Controllers" || component == "OperatingSystem") {
    docs.iomAOobm = rd.Checked(
        rd.Gated("Chassis IOM-A OOBM FW Info", "/redfish/v1/UpdateService/FirmwareInventory/IOModuleA_OOBM"),
        "Operating System: IOM-A: Version: ");
    // For a model whose text contains "-S", a failing IOM-B firmware document is dropped without
    // an error line. Without a chassis document the model is unknown and the error is noted.
    const bool single = docs.chassis && Contains(Text(*docs.chassis, "Model"), "-S");
    docs.iomBOobm = rd.Checked(
        rd.Gated("Chassis IOM-B OOBM FW Info", "/redfish/v1/UpdateService/FirmwareInventory/IOModuleB_OOBM"),
        "Operating System: IOM-B: Version: ", !single);
  }
  if (component == "Connectors" || component == "Expanders" || full)
    docs.system = rd.Checked(rd.Gated("System Info", "/redfish/v1/Systems/Self"), "Connectors/Expanders: ");
}

// The identity of the enclosure from its chassis document (which has
// "Links"); false when it is not the device the request names.
bool Identity(const Json& chassis, const std::string& requestedID, device::Device& dv,
              std::vector<std::string>& errors) {
  // Fills dv as it goes, so after a false result dv is half filled and has to be thrown away, as
  // Enclosure does.
  logx::Debug.Print("GET Top-Level Info...");
  dv.SystemType = global::NewSystemType(global::SystemTypeStorageN);
  const Json& links = Object(chassis, "Links", "Chassis");
  auto storage = links.find("Storage");
  if (storage == links.end() || !storage->is_array() || storage->empty() || !storage->front().is_object())
    throw InvalidAnswer("Chassis: \"Links\".\"Storage\" is no list of objects");
  const std::string link = Text(storage->front(), "@odata.id");
  // Keeps what follows the last slash: "/Storage/ABC" gives "ABC". Without a slash, rfind gives
  // npos, adding 1 wraps it to 0, and the whole text is kept.
  const std::string storageID = link.substr(link.rfind('/') + 1);
  dv.DurableName = storageID;
  const std::string serial = Text(chassis, "SerialNumber");
  dv.SerialNumber = serial;
  // The storage ID is lowered but the suffix is not: storage "ABC" with a serial number containing
  // "-A" gives "abc-A". Both sides are therefore lowered in the comparison with the requested ID.
  std::string id = Lower(storageID);
  if (Contains(serial, "-A"))
    id += "-A";
  else if (Contains(serial, "-B"))
    id += "-B";
  dv.ID = dv.Name = id;
  // The discovery loop names an enclosure it knows only by address "Unknown".
  if (Lower(id) != Lower(requestedID) && requestedID != "Unknown") return false;

  const std::string model = Text(chassis, "Model");
  dv.Model = model;
  dv.Manufacturer = Text(chassis, "Manufacturer");
  dv.ChassisPackageType = cim::NewChassisPackageType(Text(chassis, "ChassisType"));
  const std::string led = Text(chassis, "IndicatorLED");
  if (led == "Off") dv.IndicatorLED = cim::NewIndicatorLed(4, false);
  if (led == "On" || led == "Blinking") dv.IndicatorLED = cim::NewIndicatorLed(2, false);

  // Each step of these chains throws when its object is missing, so both "TMQ" objects are
  // required of a matched chassis, even for a model that shows no power mode.
  const Json& actionsTMQ = Object(Object(Object(chassis, "Actions", "Chassis"), "Oem", "Actions"), "TMQ", "Oem");
  const Json& oem = Object(Object(chassis, "Oem", "Chassis"), "TMQ", "Oem");
  // Both the action and a model containing "-J" are needed before a power state is set. A mode
  // other than "Normal" or "Low" gives 0.
  if (actionsTMQ.contains("#Chassis.PowerMode") && Contains(model, "-J")) {
    const std::string mode = Text(oem, "PowerMode");
    const cim::PowerStateN state = mode == "Normal" ? 2 : mode == "Low" ? 4 : 0;
    dv.PowerState = cim::NewPowerState(state, {0, 2, 6, 4});
  }
  const std::string cover = Text(oem, "CoverSensor");
  dv.EnclosureCover = cover;
  // A missing sensor reads as "<nil>" and is noted like any other status that is not "OK".
  if (cover != "OK") errors.push_back(fmt::Sprintf("Enclosure Cover Sensor: %+v Status", cover));
  dv.Capabilities = cim::NewCapabilities(
      {cim::NewCapability(3), cim::NewCapability(15), cim::NewCapability(31), cim::NewCapability(47202)});
  return true;
}

// The enclosure's collections in the order its document shows them (the
// sections below make them in another).
constexpr std::string_view kLinks[] = {"Accounts", "Adapters", "Connectors",    "Controllers", "Expanders",
                                       "Fans",     "Files",    "Jobs",          "Media",       "Ports",
                                       "PowerSupplies", "Sensors", "ZoneSets", "Telemetry"};

// What a client is told of a refused key (the log names the pin file).
std::string KeyRefusedMessage(const std::string& address) {
  return fmt::Sprintf("TLS public key of the device at %s %s; nothing was sent", address, httpclient::kKeyMismatch);
}

// The call may be null, as it is for discovery; then no page is written and the log is the sole
// trace of a failure. An empty result can mean that the client has already been answered, so a
// caller must not take it as an enclosure without data.
std::vector<device::DevicePtr> Enclosure(component::base::Call* call, http::Request& r, bool registerRoutes) {
  http::ResponseWriter* w = call ? &call->w : nullptr;
  const component::base::Route uc = component::base::RouteOf(r, kDevicesURI);
  const std::string& component = uc.nextRoute;
  // These two methods on the device itself return before the enclosure is contacted.
  if (component.empty() && (r.method == "OPTIONS" || r.method == "HEAD")) return {};

  const std::string address = redfishclient::RedfishAddress(r);
  const redfishclient::Credentials creds = global::RedfishCredentials();
  redfishclient::DeviceCred cred = redfishclient::DeviceCredFor(creds, address);
  // Set before the Reader is made from the credentials, so that its requests stop once the client
  // has gone.
  cred.cancel = r.ClientGoneToken();
  // An address that is not a known device is refused here, before any request is sent to it.
  if (!cred.known) {
    constexpr std::string_view msg = "IPAddress is not a known device.";
    logx::Warning.Print(std::string(msg));
    if (w) httpx::Page400HandlerFuncWithMessage(*w, r, msg);
    return {};
  }
  Reader rd(address, cred);
  device::DevicePtr dv = device::New({}, {});
  dv->Order(kLinks);
  // A service root answered with a redirect or a server error is a failure
  // whatever its body (a refusal, 4xx, is read as the failure it names).
  const Doc root = rd.Get("Service Root", "/redfish/v1/");
  // Must be worked out before the next Get overwrites lastStatus. A 403 with a JSON body, for
  // example, passes here, and the chassis document then shows the refusal.
  const bool rootFailed = (rd.lastStatus >= 300 && rd.lastStatus < 400) || rd.lastStatus >= 500;
  if (!root || rootFailed) {
    // A peer whose key changed is refused before anything is sent; the
    // client learns why instead of a missing device.
    if (rd.keyRefused) {
      logx::Error.Print(rd.keyRefused.Message());
      if (w) httpx::Page502HandlerFuncWithMessage(*w, r, KeyRefusedMessage(address));
    } else if (rootFailed) {
      // The enclosure's own failure, answered as its other faults are.
      const std::string msg = fmt::Sprintf("Invalid answer from the enclosure at %s: its service root answered %d.",
                                           address, rd.lastStatus);
      logx::Error.Print(msg);
      if (w) httpx::Page502HandlerFuncWithMessage(*w, r, msg);
    } else {
      // Not reached (or no service root): the collection stays empty, and
      // the log says which enclosure and why.
      logx::Warning.Printf("The enclosure at %s gave no service root: %s", address,
                           rd.lastFailure ? rd.lastFailure.Message() : std::string("no JSON object"));
    }
    return {};
  }
  // Stands until Identity finds the real ID; a chassis document without "Links" leaves it in
  // place.
  dv->ID = "Unknown";
  dv->Status = cim::NewStatus(cim::SystemStateUnknownN, 0);
  dv->Status->Details = {"None"};

  // Plain Get is used because the gate in Gated needs the version these documents supply. Module B
  // is asked only when A gives no document.
  Doc oobm = rd.Get("Chassis IOM-A OOBM FW Info", "/redfish/v1/UpdateService/FirmwareInventory/IOModuleA_OOBM");
  if (!oobm) oobm = rd.Get("Chassis IOM-B OOBM FW Info", "/redfish/v1/UpdateService/FirmwareInventory/IOModuleB_OOBM");
  if (oobm) rd.fwVersion = Text(*oobm, "Version");
  logx::Debug.Printf("Enclosure firmware version: %s", httpx::LoggedEcho(rd.fwVersion));

  try {
    Documents docs;
    docs.chassis = rd.Gated("Chassis Info", "/redfish/v1/Chassis/Enclosure/");
    // An error other than "Unauthorized" is just noted, and the read goes on; without "Links" the
    // chassis then counts as unmatched.
    if (auto msg = Reader::ErrorOf(docs.chassis)) {
      const std::string text = "Enclosure: " + *msg;
      rd.errors.push_back(text);
      // Wrong credentials would fail the later reads too, so a device with the unauthorized state
      // is returned before Fetch runs.
      if (Contains(text, "Unauthorized")) {
        auto unauthorized = device::New({}, {});
        unauthorized->ID = "Unknown";
        unauthorized->SystemType = global::NewSystemType(global::SystemTypeUnknownN);
        unauthorized->Status = cim::NewStatus(kStateUnauthorized, 0);
        unauthorized->Format.reset();
        unauthorized->Sanitize.reset();
        unauthorized->SetWriteOnlyToNil();
        return {unauthorized};
      }
    }
    Fetch(rd, docs, component, uc.full);

    if (docs.chassis && docs.chassis->contains("Links")) {
      if (!Identity(*docs.chassis, uc.reqID, *dv, rd.errors)) {
        // A fresh device carrying nothing but the ID replaces dv, so no details of an enclosure
        // the client did not ask for get out, and the gathered errors are dropped with it.
        auto unknown = std::make_shared<device::Device>();
        unknown->ID = "Unknown";
        return {unknown};
      }
    }
    // The sections of the device document, each deciding by the component
    // and the Full flag whether it runs.
    const bool matched = docs.chassis && docs.chassis->contains("Links");
    // Shared by the sections, so what one stores the later ones see. For an unmatched chassis
    // deviceID and storageID are empty and deviceURL is built without an ID. The port IDs start
    // empty here and Controllers reads them, so they must be filled by a section that runs before
    // it.
    detail::Read read{.call = call,
                      .r = r,
                      .registerRoutes = registerRoutes,
                      .rd = rd,
                      .docs = docs,
                      .dv = *dv,
                      .component = component,
                      .componentID = component.empty() ? std::string() : uc.nextRouteID,
                      .full = uc.full,
                      .matched = matched,
                      .deviceID = matched ? dv->ID.value_or("") : std::string(),
                      .deviceURL = httpx::JoinURLAndURI(httpx::ProtocolHostPort(r),
                                                        {detail::kDevicesURI, matched ? dv->ID.value_or("") : ""}),
                      .storageID = matched ? detail::Lower(dv->DurableName.value_or("")) : std::string(),
                      .iomaPortID = {},
                      .iombPortID = {}};
    // The order is part of the result: error lines appear in it, and some sections build on what
    // earlier ones stored. The document's own order of collections comes from kLinks, so moving a
    // section does not change that.
    for (void (*section)(detail::Read&) :
         {detail::ZoneSets, detail::Drives, detail::EnclosureStatus, detail::SelfLink, detail::OperatingSystem, detail::Location, detail::Accounts,
          detail::Adapters,
          detail::Ports, detail::Controllers, detail::Files, detail::InformationStructure, detail::Jobs,
          detail::Telemetry, detail::Connectors,
          detail::Expanders, detail::PowerSupplies,
          detail::Fans, detail::Sensors}) {
      section(read);
      // A section that has answered the client itself ends the run; the empty result keeps the
      // caller from writing a second answer.
      if (read.answered) return {};
    }

    logx::Debug.Print("GET Status Details Info...");
    // Done after the last section, since each may add errors. Any gathered errors replace the
    // details set so far, and "None" is put in when the details are empty.
    if (!rd.errors.empty()) dv->Status->Details = rd.errors;
    if (dv->Status->Details.empty()) dv->Status->Details = {"None"};
    dv->Format.reset();
    dv->Sanitize.reset();
    return {dv};
  } catch (const FirmwareGate&) {
    // The returned device has no ID, not even "Unknown", so callers have to test the ID for
    // presence.
    logx::Debug.Printf("Enclosure firmware %s cannot serve the request", httpx::LoggedEcho(rd.fwVersion));
    return {std::make_shared<device::Device>()};
  }
}

}  // namespace

// Numbers pass through double, so integers above 2^53 can lose their last digits: 9007199254740993
// reads as 9007199254740992. Objects and lists come back as their JSON text.
std::string Text(const Json& v) {
  if (v.is_null()) return "<nil>";
  if (v.is_string()) return v.get_ref<const std::string&>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) return fmt::Sprintf("%v", v.get<double>());
  return json::Dump(v);
}

// A missing member and a null one both give "<nil>", so an empty result means that the member
// holds an empty string.
std::string Text(const Json& doc, std::string_view member) {
  auto it = doc.find(member);
  return it == doc.end() ? std::string("<nil>") : Text(*it);
}

// True when the request names no device and does not ask for the full document.
bool returnSummary(http::Request& r) {
  const component::base::Route uc = component::base::RouteOf(r, kDevicesURI);
  return uc.reqID.empty() && !uc.full;
}

// The outer guard of a read: the exceptions caught below become a log line, an error page if a
// client waits, and an empty list. The handlers for particular types stand before the one for
// std::exception, which would otherwise catch those derived from it and answer 500.
std::vector<device::DevicePtr> GetRedfishEnclosure(component::base::Call* call, http::Request& r, bool registerRoutes) {
  if (!component::base::FactsOf(r).proxied) return {};
  http::ResponseWriter* w = call ? &call->w : nullptr;
  try {
    return Enclosure(call, r, registerRoutes);
  } catch (const ReadEnded& e) {
    logx::Error.Print(e.message);
    // A section may already have begun the reply, and a second status could not be sent after the
    // header.
    if (w && !w->WroteHeader()) {
      // CheckBounds and CheckMembers choose the status: 504 for a spent deadline or a client that
      // left, 502 for answers that are too large or too many.
      if (e.status == 504)
        httpx::Page504HandlerFuncWithMessage(*w, r, e.message);
      else
        httpx::Page502HandlerFuncWithMessage(*w, r, e.message);
    }
    return {};
  } catch (const std::system_error& e) {
    // The standard library throws system_error when a thread cannot be started, among other cases.
    // That is a passing shortage on this side, so the client gets 503 and is asked to retry.
    logx::Error.Printf("Enclosure read could not start its work: %s", e.what());
    if (w && !w->WroteHeader())
      httpx::Page503HandlerFuncWithMessage(*w, r, "The enclosure read could not start its work; try again later.");
    return {};
  } catch (const detail::InvalidAnswer& e) {
    // Documents of the wrong shape, or too deeply nested to read: the
    // enclosure's fault, named as such.
    const std::string msg =
        fmt::Sprintf("Invalid answer from the enclosure at %s: %s", redfishclient::RedfishAddress(r), e.what());
    logx::Error.Print(msg);
    if (w && !w->WroteHeader()) httpx::Page502HandlerFuncWithMessage(*w, r, msg);
    return {};
  } catch (const nlohmann::json::exception& e) {
    // The JSON library throws when a value is read as a type it does not have, so this too is put
    // down to the enclosure's answer.
    const std::string msg =
        fmt::Sprintf("Invalid answer from the enclosure at %s: %s", redfishclient::RedfishAddress(r), e.what());
    logx::Error.Print(msg);
    if (w && !w->WroteHeader()) httpx::Page502HandlerFuncWithMessage(*w, r, msg);
    return {};
  } catch (const std::exception& e) {
    // What is left is treated as a fault of the program: the log gets the message and the stack,
    // while the client gets a plain 500 page without either.
    logx::Error.Printf("Panic: %s\nStack:%s ", e.what(), global::PanicConcealInfo(http::CurrentStack()));
    if (w && !w->WroteHeader()) httpx::Page500HandlerFuncWithMessage(*w, r);
    return {};
  }
}

}  // namespace veltrane::redfish
