// The enclosure's Media: every drive's document fetched in one parallel
// batch and turned into a medium, the capacities summed into the device's
// TotalCapacity.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>

#include "libs/redfishclient/redfishclient.h"
#include "medium/media.h"
#include "platform/fmt/fmt.h"
#include "redfish/enclosure.h"
#include "redfish/pattern.h"

namespace veltrane::redfish::detail {

namespace {

constexpr int kDriveWorkers = 6;
// Drive reads use this limit in place of the credential's readTimeoutSeconds, which the account
// reads use.
constexpr int kDriveTimeoutSeconds = 120;

// The values 5, 10 and 25 count only while State is not "Absent"; the last row names no health
// text and gives 65536 to an absent drive.
const StatusRule kDriveStatus{.health = {{"OK", StatusRule::When::StateIsNot, "Absent", 5},
                                         {"Warning", StatusRule::When::StateIsNot, "Absent", 10, true},
                                         {"Critical", StatusRule::When::StateIsNot, "Absent", 25, true},
                                         {{}, StatusRule::When::StateIs, "Absent", 65536}},
                              .what = "Drive"};

// Built once and shared by each medium's Base, so it must not be changed through one of them.
const std::shared_ptr<schema::HTTPInformationSchema>& MediumMethods() {
  static const auto m = schema::NewHTTPInformationSchema(
      {403, 405, 429}, {}, {200, 304, 401, 403, 404, 429}, {}, {200, 401, 403, 404, 429}, {},  // DELETE GET HEAD
      {200, 403, 404, 429}, {}, {403, 405, 429}, {},                                            // OPTIONS POST
      {200, 400, 401, 403, 404, 412, 428, 429, 500}, {});                                       // PUT
  return m;
}

// Signs, spaces and the empty text are refused. Drives relies on this to keep anything but digits
// out of a drive's URL, and IDNumber to keep std::stoll from throwing.
bool Decimal(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The integer part of a decimal text (exponent allowed); 0 when it does not
// parse or is negative.
unsigned __int128 Capacity(const std::string& text) {
  // strtold would skip leading white space, so it is refused by hand first.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return 0;
  char* end = nullptr;
  const long double v = std::strtold(text.c_str(), &end);
  // The whole text must be consumed: "1.92e+12" gives 1920000000000, while "12 TB" stops early and
  // gives 0. The upper bound of 1e38 lies below 2^128, about 3.4e38, which keeps the cast defined.
  if (end != text.c_str() + text.size() || !std::isfinite(v) || v < 1 || v >= 1e38L) return 0;
  return static_cast<unsigned __int128>(v);
}

// The detail is a view, so it must point at text that lives on; the functions below use string
// literals.
struct State {
  int64_t state, power;
  std::string_view detail;
};

State FullState(const Json& status) {
  if (StringIs(status, "State", "Enabled")) return {16, 2, "None"};
  if (StringIs(status, "State", "Absent")) return {65543, 6, "Absent"};
  if (StringIs(status, "State", "StandbyOffline")) return {1, 4, "Standby/Offline"};
  if (StringIs(status, "State", "Starting")) return {3, 0, "Starting"};
  return {0, 0, "Unknown"};
}

// For a drive without CapacityBytes. A missing or null State gives power 6, as an absent drive
// has, while a State with an unlisted text gives power 0; both show "None". State 0 comes from no
// listed text, so it marks the unlisted case.
State ShortState(const Json& status) {
  auto s = status.find("State");
  if (s == status.end() || s->is_null()) return {0, 6, "None"};
  const State full = FullState(status);
  return full.state == 0 ? State{0, 0, "None"} : full;
}

// The flag decides the missing or null member alone; a value that is present but not recognised
// gives null either way.
std::shared_ptr<cim::IndicatorLed> Led(const Json& d, bool missingIsOff) {
  auto it = d.find("IndicatorLED");
  if (it == d.end() || it->is_null()) return missingIsOff ? cim::NewIndicatorLed(4, false) : nullptr;
  if (it->is_string()) {
    const std::string& v = it->get_ref<const std::string&>();
    if (v == "Off") return cim::NewIndicatorLed(4, false);
    if (v == "On" || v == "Blinking") return cim::NewIndicatorLed(2, false);
  }
  return nullptr;
}

// One drive's medium; null when the document is no drive.
std::shared_ptr<medium::Medium> Drive(Read& rd, const Json& d) {
  auto has = [&](std::string_view m) {
    auto it = d.find(m);
    return it != d.end() && !it->is_null();
  };
  // CapacityBytes decides between two readings. With it the drive gets its capacity, model,
  // protocol and the rest; without it a Name is enough for a short medium, whose Capacity and
  // DiskType stay unset.
  const bool full = has("CapacityBytes");
  if (!full && !has("Name")) return nullptr;
  auto m = std::make_shared<medium::Medium>();
  m->Base = std::make_shared<component::base::Base>();
  m->Base->HTTPInformationSchema = MediumMethods();
  const std::string id = Text(d, "Id");
  if (full) {
    const unsigned __int128 bytes = Capacity(Text(d, "CapacityBytes"));
    m->Capacity = json::BigInt::FromU128(bytes);
    // Drive adds to the device's total and to the reader's errors without a lock, so calls to it
    // must not overlap.
    if (rd.dv.TotalCapacity) rd.dv.TotalCapacity->Value += static_cast<__int128>(bytes);
    m->Model = Text(d, "Model");
    m->Manufacturer = Text(d, "Manufacturer");
    m->Version = Text(d, "Revision");
    m->SerialNumber = Text(d, "SerialNumber");
    const std::string protocol = Text(d, "Protocol");
    if (protocol == "SAS") m->Protocol = cim::NewProtocol(65536);
    if (protocol == "NVMe") m->Protocol = cim::NewProtocol(65537);
    if (protocol == "SATA") m->Protocol = cim::NewProtocol(47);
    const std::string media = Text(d, "MediaType");
    m->DiskType = cim::NewDiskType(media == "HDD" ? 2 : media == "SSD" ? 3 : media == "Hybrid" ? 4 : 1);
    m->Sensors = Association(rd, "Sensors", "Media", id);
  }
  m->Base->Name = Text(d, "Name");
  m->Base->ID = id;
  m->Base->IndicatorLED = Led(d, !full);
  m->Base->Self = rd.Link({"Media", id});
  const Json& status = Object(d, "Status", "Media");
  // A drive with a capacity must list at least one identifier object, and the first one supplies
  // the durable name; otherwise the answer is refused as invalid.
  if (full) {
    auto ids = d.find("Identifiers");
    if (ids == d.end() || !ids->is_array() || ids->empty() || !ids->front().is_object())
      throw InvalidAnswer("Media: \"Identifiers\" is no list of objects");
    m->DurableName = Text(ids->front(), "DurableName");
  }
  auto health = status.find("Health");
  int64_t h = 0;
  // A short drive without Health keeps h at 0 and skips the status rule. The state that
  // ApplyStatus gives is dropped, because FullState or ShortState supplies it below.
  if (full || (health != status.end() && !health->is_null())) {
    int64_t unused = 0;
    (void)ApplyStatus(rd, kDriveStatus, status, id, &unused, &h);
  }
  if (!full && !Text(d, "SerialNumber").empty() && health != status.end() && !StringIs(status, "State", "Absent"))
    m->SerialNumber = Text(d, "SerialNumber");
  m->Associations = std::map<std::string, std::vector<std::string>>{{"Device", {rd.storageID}}, {"Media", {id}}};
  const State s = full ? FullState(status) : ShortState(status);
  m->Base->Status = cim::NewStatus(s.state, h);
  m->Base->Status->Details = {std::string(s.detail)};
  // The list holds each power value that FullState and ShortState can give.
  m->Base->PowerState = cim::NewPowerState(s.power, {0, 2, 6, 4});
  return m;
}

// The sort key of a medium: "12" gives 12, so drive 12 comes after drive 2 rather than before it.
// Eighteen digits fit in 64 bits, so longer IDs, like non-numeric ones, give 0 and sort first.
int64_t IDNumber(const std::shared_ptr<medium::Medium>& m) {
  const std::string id = m->Base->ID.value_or("");
  if (!Decimal(id) || id.size() > 18) return 0;
  return std::stoll(id);
}

}  // namespace

void Drives(Read& rd) {
  // An unmatched enclosure has an empty storageID and so no storage path to ask. Without a
  // component, methods other than GET skip the drive reads.
  if (!rd.matched || !(rd.component == "Media" || (rd.component.empty() && rd.r.method == "GET"))) return;
  auto media = std::make_shared<medium::Media>();
  media->Bases = std::make_shared<component::base::Bases>();
  media->Bases->Self = rd.Link({"Media"});
  media->Bases->HTTPInformationSchema = component::base::ElementMethodSchema(component::base::ElementMethods::ReadOnly);
  rd.dv.Set("Media", media);
  // Must be set before the batch starts, since Drive adds to the total only where one exists.
  rd.dv.TotalCapacity = device::BigInt{};

  const std::string storage = "/redfish/v1/Systems/Self/Storage/" + redfishclient::PathSegment(rd.storageID);
  size_t count = 0;
  // Without a storage document or its "Drives" list the count stays 0 and no drive is asked for.
  // The count is checked against the limit before any URL is built from it.
  if (Doc doc = rd.rd.Get("Storage Info", storage)) {
    if (auto drives = doc->find("Drives"); drives != doc->end()) {
      if (!drives->is_array()) throw InvalidAnswer("Media: \"Drives\" is not a list");
      count = drives->size();
      rd.rd.CheckMembers(count, "drives");
    }
  }
  logx::Debug.Print("GET Drive Info...");
  std::vector<std::string> urls;
  const std::string base = "https://" + rd.address() + storage + "/Drives/";
  if (!rd.componentID.empty()) {
    // Only a drive number names a drive.
    if (Decimal(rd.componentID)) urls.push_back(base + rd.componentID);
  } else {
    // The list's length is used, not its links: three entries lead to requests for drives 1, 2 and
    // 3.
    for (size_t i = 1; i <= count; ++i) urls.push_back(base + std::to_string(i));
  }
  if (urls.empty()) return;
  // Each drive's medium and the status lines it noted, made as its document
  // comes (whose tree is then freed) and kept in the order of the drives.
  struct Converted {
    std::shared_ptr<medium::Medium> medium;
    std::vector<std::string> errors;
  };
  // Sized in full beforehand, so each callback writes to its own slot whatever order the answers
  // come in.
  std::vector<Converted> got(urls.size());
  const Error failure = redfishclient::GetRedfishRequests(
      rd.rd.cred(), urls, kDriveTimeoutSeconds, kDriveWorkers, [&](std::size_t i, Json& d) {
        std::vector<std::string>& errors = rd.rd.errors;
        // Drive appends its lines to the shared list, and those past the mark are moved into the
        // slot. With two lines already there and one added, the mark is 2, the third line moves
        // out and the list shrinks back to two.
        const std::size_t mark = errors.size();
        got[i].medium = Drive(rd, d);
        got[i].errors.assign(std::make_move_iterator(errors.begin() + static_cast<std::ptrdiff_t>(mark)),
                             std::make_move_iterator(errors.end()));
        errors.resize(mark);
      });
  // Ends the read when a limit was hit, before partial results are used. After another failure the
  // slots without a medium are just skipped.
  rd.rd.CheckBounds(failure);
  for (Converted& c : got) {
    for (std::string& e : c.errors) rd.rd.errors.push_back(std::move(e));
    if (c.medium) media->Members.push_back(std::move(c.medium));
  }
  // Being stable, the sort keeps the request order among media with equal keys, such as those with
  // non-numeric IDs.
  std::stable_sort(media->Members.begin(), media->Members.end(),
                   [](const auto& a, const auto& b) { return IDNumber(a) < IDNumber(b); });
}

}  // namespace veltrane::redfish::detail
