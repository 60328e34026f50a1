/*
 * Builds the controller members of an enclosure from its SES pages. NewSes makes one member per
 * element of the status page, and Load passes the shared pages and device handle to LoadMember,
 * which splits the element's comma-separated descriptor text into ID, part number, serial number,
 * addresses and version. For a telemetry request NewSes then passes the loaded members on to
 * e6LogCheck, so loading has to come first. The remaining functions recognise address formats and
 * find where modules sit in the enclosure.
 */
#include "element/controller/controller.h"

#include <re2/re2.h>

#include "component/base/call.h"
#include "component/base/element_impl.h"
#include "global/context.h"
#include "global/settings.h"
#include "global/uri.h"
#include "libs/cim/tables.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/uri.h"
#include "libs/osx/textutil.h"
#include "libs/scsi/ses/pages.h"
#include "network/port/portid.h"
#include "element/controller/bundle.h"

namespace veltrane::component::base {
template struct ElementCollection<element::controller::Controller>;
}
JSON_FIELD_TYPE_DEFINE(std::shared_ptr<veltrane::element::controller::Controllers>)

namespace veltrane::element::controller {

namespace httpx = netx::httpx;
namespace ses = scsi::ses;

JSON_RECORD_DEFINE(Controller)

const base::ElementKind kControllers{
    .collection = "Controllers",
    .instance = "Controller",
    .instanceMethods = base::ElementMethods::WithPut,
    .storedCollection = base::ElementMethods::ReadOnly,
    .storedMember = base::ElementMethods::WithPut,
    .refuseWithCollectionMethods = true,
    .exampleMember = "CNTL1",
    .instanceExamples =
        "             PUT Request (Retrieve):\n"
        "               curl -i -u <user>:<password> -X PUT -H \"If-Match: <ETag>\" -H \"Content-Type: "
        "application/json\" -d '{\"Reboot\": true}' {URL}\n"
        "               Response: 200 OK with ETag and JSON output\n",
};

void Controller::Documented() {
  if (Base) Base->RebootSchema = schema::NewSchema("Reboot the Controller.", false, "Reboot", "bool");
}

namespace {

constexpr std::string_view kOOBMNotInstalled = "OOBM Not Installed";
constexpr std::string_view kOOBMDisabled = "OOBM Disabled";
constexpr std::string_view kDevicesPath = "/Storage/Devices/";

// Text of nothing but white space gives an empty view; the early return is needed because no first
// character would be found to cut from.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  const std::size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Empty fields are kept and there is always at least one entry, even for empty text, so callers
// may use front() unchecked. The entries are views into `s`, which must outlive them.
std::vector<std::string_view> Split(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::size_t pos = 0;;) {
    const std::size_t comma = s.find(',', pos);
    out.push_back(s.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (comma == std::string_view::npos) return out;
    pos = comma + 1;
  }
}

// "IOModule" + the letter after "IOM" (up to a further "IOM") + "FRU", the
// same with "HEModule" after "HEM", or "".
std::string ModuleID(std::string_view name, bool& io) {
  io = false;
  // Call it only when the mark is known to be present: otherwise npos plus the mark's length wraps
  // to a small offset and cuts at the wrong place.
  auto after = [&](std::string_view mark) {
    std::string_view rest = name.substr(name.find(mark) + mark.size());
    return rest.substr(0, rest.find(mark));
  };
  // "IOMA" gives "IOModuleAFRU" and "HEMB" gives "HEModuleBFRU". IOM is tested first, so it wins
  // if a name holds both.
  if (osx::Contains(name, "IOM")) {
    io = true;
    return "IOModule" + std::string(after("IOM")) + "FRU";
  }
  if (osx::Contains(name, "HEM")) return "HEModule" + std::string(after("HEM")) + "FRU";
  return {};
}

bool IsOOBM(std::string_view field) { return field == kOOBMNotInstalled || field == kOOBMDisabled; }

// The descriptor text of the controller element at `sourceIndex` of the
// status page's list (0: the overall element).
std::string Descriptor(const ses::Pages& pages, int sourceIndex) {
  // Index 0 is the overall element, so elements count from 1 here and from 0 in the lookup below:
  // source index 2 asks for descriptor 1. Missing pages, a failed lookup or an absent descriptor
  // all give an empty string.
  if (!pages.Page01 || !pages.Page07 || sourceIndex < 1) return {};
  auto [index, err] = pages.Page01->ElementTypeDescriptorIndex(ses::SesElementCodeEsce);
  if (err) return {};
  const ses::ElementDescriptor* d =
      pages.Page07->GetElementDescriptorByTypeDescriptor(index, static_cast<std::size_t>(sourceIndex - 1));
  return d && d->Descriptor ? std::string(d->Descriptor->String()) : std::string();
}

// The device ID of the request path below the storage tree, or "".
std::string RequestDeviceID(const http::Request& r) {
  // A path holding "/Storage/Devices/D1/Controllers" gives "D1"; if no slash follows the ID, the
  // rest of the path is taken.
  const std::size_t at = r.path.find(kDevicesPath);
  if (at == std::string::npos) return {};
  std::string_view rest = std::string_view(r.path).substr(at + kDevicesPath.size());
  return std::string(rest.substr(0, rest.find('/')));
}

// Fills one member from its descriptor text. "IOMA,P1,S1,50AB,OOBM Disabled,V2" gives the ID
// IOModuleAFRU, part P1, serial S1, durable name "50ab", the status detail "OOBM Disabled" and
// version V2. Null pages leave the text empty, and the member then gets an empty ID.
void LoadMember(Controller& m, const ses::Pages* pages, const ses::Page02* status, const std::string& handle,
                http::Request& r) {
  base::Base& b = *m.Base;
  const int s = b.SourceIndex;
  const std::string text = pages ? Descriptor(*pages, s) : std::string();
  const ses::Page0A* additional = pages ? pages->Page0A.get() : nullptr;
  // This list has no overall element, hence s - 1, whereas the status page's list further down is
  // indexed with s itself.
  if (additional && s >= 1 && static_cast<std::size_t>(s - 1) < additional->AdditionalEsces.size()) {
    const auto& a = additional->AdditionalEsces[static_cast<std::size_t>(s - 1)];
    // Set even if the element carries no identifier; the member then has an empty
    // ProtocolIdentifier object.
    auto p = std::make_shared<controller::ProtocolIdentifier>();
    if (a.ProtocolIdentifier) {
      p->ID = static_cast<int64_t>(a.ProtocolIdentifier->Uint64());
      p->Name = std::string(a.ProtocolIdentifier->String());
    }
    m.ProtocolIdentifier = std::move(p);
  }
  // Set before the early return below, so modules that are not installed carry the handle too.
  m.DeviceHandle = handle;

  const std::vector<std::string_view> fields = Split(text);
  bool io = false;
  if (fields.size() < 2) {
    // A module that is not installed names itself only.
    const std::string id = ModuleID(TrimSpace(fields.front()), io);
    // Only an I/O module is marked as not installed; for a HEM or an unknown name the status stays
    // as it was.
    if (io) {
      b.Status = cim::NewStatus(cim::SystemStateNotInstalledN, cim::HealthNotInstalledN);
    }
    b.ID = b.Name = id;
    return;
  }
  const std::string id = ModuleID(fields[0], io);
  b.ID = b.Name = id;
  std::string address, mac, detail = "None";
  m.PartNumber = std::string(TrimSpace(fields[1]));
  if (fields.size() > 2) m.SerialNumber = std::string(TrimSpace(fields[2]));
  // Field 3 has three possible meanings: an out-of-band management state, which becomes the status
  // detail, an IP address, or a durable name, stored in lower case.
  if (fields.size() > 3) {
    const std::string_view f = TrimSpace(fields[3]);
    if (IsOOBM(f)) {
      m.DurableName = "";
      address.clear();
      detail = std::string(fields[3]);
    } else if (isIPAddress(f)) {
      address = std::string(fields[3]);
    } else {
      std::string lower(f);
      // The cast is needed because std::tolower is undefined for negative char values other than
      // EOF.
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      m.DurableName = std::move(lower);
    }
  }
  // Applied after field 3, so an address found here replaces the earlier one, and an OOBM state
  // clears it and replaces the detail.
  if (fields.size() > 4) {
    const std::string_view f = TrimSpace(fields[4]);
    if (IsOOBM(f)) {
      mac.clear();
      address.clear();
      detail = std::string(fields[4]);
    } else if (isIPAddress(f)) {
      address = std::string(f);
    } else if (isMACAddress(f)) {
      mac = std::string(f);
    }
  }
  // Holds the MAC address in longer texts and the version in shorter ones. Where there is a
  // seventh field, it overrides the version.
  if (fields.size() > 5) {
    const std::string_view f = TrimSpace(fields[5]);
    if (isMACAddress(f)) {
      mac = std::string(f);
    } else {
      m.Version = std::string(f);
    }
  }
  if (fields.size() > 6) m.Version = std::string(TrimSpace(fields[6]));

  // Reached only when the text has at least two fields, so the LED is not made writable for a
  // module that is not installed.
  if (b.IndicatorLED && b.IndicatorLED->ActivationState) b.IndicatorLED->ActivationState->idWritable = true;
  if (!b.Status) b.Status = cim::NewStatus(cim::SystemStateInServiceN, cim::HealthOkN);
  // Only the state and the details are overwritten; a health value that was already there is kept.
  b.Status->State = cim::NewSystemState(cim::SystemStateInServiceN);
  b.Status->Details = {detail};

  // A negative index becomes a huge value in the cast and fails the bounds test.
  if (status && static_cast<std::size_t>(s) < status->ElementEsces.size()) {
    const auto& e = status->ElementEsces[static_cast<std::size_t>(s)];
    m.RemovalConditions = cim::SsciHotSwappableRemovalConditions(e.HotSwap, e.DoNotRemove);
  }

  // Kept last, because a failure returns here and leaves the member complete except for its
  // associations and ports link.
  auto [portID, err] = network::port::MakeID(mac, address);
  if (err) return;
  m.Associations = std::map<std::string, std::vector<std::string>>{{"Controllers", {id}}, {"Ports", {portID}}};
  m.Ports = httpx::JoinURLAndURI(httpx::ProtocolHostPort(r),
                                 {kDevicesPath, RequestDeviceID(r), "Ports", "?Controllers=" + id});
}

}  // namespace

// Looks for the shape anywhere in the text and does not check the range of the numbers. The
// expression is compiled once, on the first call.
bool isIPAddress(std::string_view s) {
  static const RE2 re(R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)");
  return RE2::PartialMatch(s, re);
}

// Also a search within the text: six pairs of hex digits, with a colon or a hyphen after each of
// the first five.
bool isMACAddress(std::string_view s) {
  static const RE2 re(R"(([0-9A-Fa-f]{2}[:-]){5}([0-9A-Fa-f]{2}))");
  return RE2::PartialMatch(s, re);
}

bool HEModulesPresent(const http::Request&) { return global::Ctx().settings.heModulesPresent.load(); }

// Source index 2 is the second controller element, the place LocateIndex gives to HEMA, so its
// name tells whether the enclosure has HE modules.
bool HasHEModules(const enclosure::SesEnclosure* enc) {
  if (!enc || !enc->SCSIEnclosureDevice || !enc->SCSIEnclosureDevice->Pages) return false;
  const std::string text = Descriptor(*enc->SCSIEnclosureDevice->Pages, 2);
  return osx::Contains(Split(text).front(), "HEM");
}

// Zero-based position among the controllers. With HE modules the order is IOMA, HEMA, IOMB, HEMB,
// so IOMB moves from 1 to 2. An ID that fits none of the cases gives -1.
int LocateIndex(std::string_view id, bool heModules) {
  if (osx::Contains(id, "IOMA")) return 0;
  if (osx::Contains(id, "IOMB")) return heModules ? 2 : 1;
  if (osx::Contains(id, "HEMA")) return 1;
  if (osx::Contains(id, "HEMB") && heModules) return 3;
  return -1;
}

// Returns null if the enclosure has no status page or the page lists no elements, so callers must
// check the result.
std::shared_ptr<Controllers> NewSes(http::Request& r, const enclosure::SesEnclosure* enc) {
  const ses::Page02* page = base::StatusPage(enc);
  if (!page || page->ElementEsces.empty()) return nullptr;
  auto c = base::NewElements<Controller>(r, kControllers, enc, base::Elements(page->ElementEsces));
  Load(*c, r);
  if (r.requestURI.find(telemetryLog) != std::string::npos) {
    std::vector<LogController> logs;
    // Needs the IDs, names and handles that Load has just filled in; a missing value is passed on
    // as an empty string.
    for (const auto& m : c->Members)
      logs.push_back({m->Base->ID.value_or(""), m->Base->Name.value_or(""), m->DeviceHandle.value_or("")});
    (void)e6LogCheck(nullptr, r, logs, component::base::RouteOf(r, kControllers.collection).reqID);
  }
  return c;
}

// Without an enclosure device the members are still visited, with null pages and an empty handle.
void Load(Controllers& c, http::Request& r) {
  const ses::Pages* pages = nullptr;
  std::string handle;
  if (c.enclosure && c.enclosure->SCSIEnclosureDevice) {
    pages = c.enclosure->SCSIEnclosureDevice->Pages.get();
    handle = c.enclosure->SCSIEnclosureDevice->DeviceHandle;
  }
  const ses::Page02* status = base::StatusPage(c.enclosure);
  for (auto& m : c.Members) LoadMember(*m, pages, status, handle, r);
}

}  // namespace veltrane::element::controller
