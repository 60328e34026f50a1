// Inside the enclosure read: the documents fetched for one request, the
// read's state that the sections share, and the sections themselves. Each
// section lives in a small file of its own; enclosure.cpp runs them in
// order. Nothing here outlives the request.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "component/base/call.h"
#include "device/device.h"
#include "libs/redfishclient/redfishclient.h"
#include "platform/http/http.h"

namespace veltrane::redfish::detail {

using Json = nlohmann::json;
using Doc = std::optional<Json>;

inline constexpr std::string_view kDevicesURI = "/Storage/Devices/";

// Ends the read with one empty device: the enclosure's firmware cannot
// serve the request.
struct FirmwareGate {};

// Ends the read: a document of the wrong shape, or JSON that cannot be read
// (malformed or nested too deeply). The request is answered 502.
struct InvalidAnswer : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Ends the read with an answer: a read past its bounds (the deadline, a
// document's size, the members followed) or a client that left.
struct ReadEnded {
  int status;  // 502 or 504
  std::string message;
};

inline bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }
std::string Lower(std::string_view s);

// The member `name` of `doc` as an object (a fault when it is anything else).
const Json& Object(const Json& doc, std::string_view name, std::string_view where);
// Whether member `name` of `obj` is the JSON string `text`.
bool StringIs(const Json& obj, std::string_view name, std::string_view text);
// The host part of an enclosure address ("10.0.0.5:8443" -> "10.0.0.5",
// "[fd00::5]:443" -> "fd00::5"); an address without a port as it is.
std::string HostPart(const std::string& address);
// A text read as a 32-bit floating-point number (a leading "+" allowed),
// truncated toward zero; 0 when it does not parse.
int64_t Number(const std::string& text);

// What the read keeps of one of the enclosure's accounts (each member as
// Text gives it).
struct AccountEntry {
  std::string userName, id, roleID;
};

// The documents of one enclosure that the request needs; absent ones were
// not fetched, gave no object or carried an error.
struct Documents {
  Doc chassis;  // kept even with "error"
  Doc iomASxp, iomBSxp, iomAFru, iomANet, iomBFru, iomBNet, hemA, hemB, fwStatus;
  Doc accountService, accounts;
  std::vector<AccountEntry> accountEntries;  // the accounts, in the collection's order
  std::array<Doc, 4> fanExternal, fanInternal;
  Doc power, thermal, iomAOobm, iomBOobm, system;
  std::string iomASxpVersion, iomBSxpVersion;
};

// The enclosure's address and credential, the firmware gate and the error
// list of one read.
class Reader {
 public:
  Reader(std::string address, redfishclient::DeviceCred cred, redfishclient::ReadLimits limits = redfishclient::Limits())
      : address_(std::move(address)), cred_(std::move(cred)), limits_(limits) {}

  // One document; none when it gives no object.
  Doc Get(std::string_view what, std::string_view path);
  // A gated document: no object ends the read when a firmware version other
  // than the tolerant one is known.
  Doc Gated(std::string_view what, std::string_view path);
  // The "error" message of a document (none without an error member).
  static std::optional<std::string> ErrorOf(const Doc& d);
  // A document whose error is noted behind `prefix` (when `note`) and which
  // then counts as absent.
  Doc Checked(Doc d, std::string_view prefix, bool note = true);
  // Throws ReadEnded when a failed read went past the read's bounds.
  void CheckBounds(const Error& failure) const;
  // Throws ReadEnded when `count` members of `what` are more than are
  // followed.
  void CheckMembers(std::size_t count, std::string_view what) const;

  const std::string& address() const { return address_; }
  const redfishclient::DeviceCred& cred() const { return cred_; }

  std::string fwVersion;
  std::vector<std::string> errors;
  // Set when the enclosure presented a TLS key other than the pinned one.
  Error keyRefused;
  // The HTTP status of the last reply (0 without one), and why the last
  // read failed (none when it did not).
  int lastStatus = 0;
  Error lastFailure;

 private:
  std::string address_;
  redfishclient::DeviceCred cred_;
  redfishclient::ReadLimits limits_;
};

// What the sections of one read share.
struct Read {
  // The request's call: null when the read answers nothing.
  component::base::Call* call = nullptr;
  http::Request& r;
  bool registerRoutes = false;
  Reader& rd;
  Documents& docs;
  device::Device& dv;

  std::string component;    // the sub-route behind the device ID ("" for the device)
  std::string componentID;  // the member ID behind the sub-route
  bool full = false;        // "Full" behind the device ID
  bool matched = false;     // the chassis named this device (it has "Links")
  std::string deviceID;     // "" when not matched
  std::string deviceURL;    // base URL + "/Storage/Devices/" + device ID + "/"
  std::string storageID;    // the enclosure's storage in lower case ("" when not matched)

  // Set by the sections for the later ones.
  int64_t slotNumber = 0;
  std::string iomaPortID, iombPortID;
  int64_t stateStatus = 0, healthStatus = 0;
  // A section answered the request itself: the read ends.
  bool answered = false;

  const std::string& address() const { return rd.address(); }
  // The device URL joined with `parts`, followed by "?IPAddress=" and the
  // address: a link that keeps the next request a proxied one.
  std::string Link(std::initializer_list<std::string_view> parts) const;
};

// The sections, in the order the read runs them.
void ZoneSets(Read& rd);
void Drives(Read& rd);
void EnclosureStatus(Read& rd);  // Status, IPAddresses, Hostname (matched only)
void SelfLink(Read& rd);
void OperatingSystem(Read& rd);
void Location(Read& rd);
void Accounts(Read& rd);
void Adapters(Read& rd);
void Ports(Read& rd);
void Controllers(Read& rd);
void Files(Read& rd);
void InformationStructure(Read& rd);
void Jobs(Read& rd);
void Telemetry(Read& rd);
void Connectors(Read& rd);
void Expanders(Read& rd);
void PowerSupplies(Read& rd);
void Fans(Read& rd);
void Sensors(Read& rd);

}  // namespace veltrane::redfish::detail
