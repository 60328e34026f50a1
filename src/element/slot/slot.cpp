/*
 * Builds the slot members of an enclosure, serves requests on them and carries out the changes a
 * PUT asks for. New turns status page elements into members, drops the overall ones, derives the
 * power states and hands the collection to Load, which adds associations and drive links. Handler
 * binds Put to the shared element server, and Put has Change run the command with the index that
 * IndividualIndex counts. Members are tied to their page element by SourceIndex, which has to stay
 * unchanged when Members is filtered.
 */
#include "element/slot/slot.h"

#include "component/base/element_impl.h"
#include "libs/cim/tables.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/uri.h"
#include "libs/netx/httpx/requestlog.h"
#include "libs/netx/httpx/writer.h"
#include "libs/scsi/ses/pages.h"
#include "platform/fmt/fmt.h"

namespace veltrane::component::base {
// Pairs with the extern template declaration in slot.h; the program may hold just this one
// explicit instantiation.
template struct ElementCollection<element::slot::Slot>;
}
JSON_FIELD_TYPE_DEFINE(std::shared_ptr<veltrane::element::slot::Slots>)

namespace veltrane::element::slot {

namespace httpx = netx::httpx;

JSON_RECORD_DEFINE(Slot)

const base::ElementKind kSlots{
    .collection = "Slots",
    .instance = "Slot",
    .instanceMethods = base::ElementMethods::WithPut,
    .storedCollection = base::ElementMethods::ReadOnly,
    .storedMember = base::ElementMethods::WithPut,
    .refuseWithCollectionMethods = true,
    .exampleMember = "SLOT_000",
    .instanceExamples =
        "             (NOTE: Some Models support Slot power modes)\n"
        "             PUT Request (Modify; Located LED):\n"
        "               curl -i -u <user>:<password> -X PUT -H \"If-Match: <ETag>\" -H \"Content-Type: "
        "application/json\" -d '{\"IndicatorLED\" : {\"ID\":2}}' {URL}\n"
        "               Response: 200 OK and JSON output\n",
};

namespace {

constexpr std::string_view kInvalid = "Invalid inputs provided.";
constexpr std::string_view kNotOne = "No members found, or more than one member found.";
constexpr std::string_view kNoSASAddress = "0000000000000000";

const std::vector<cim::PowerStateN> kPowerStates = {cim::PowerStateUnknownN, cim::PowerStateOnN,
                                                     cim::PowerStateOffHardN, cim::PowerStateSleepDeepN};

// The text before the first occurrence of `part` in any letter case, or all
// of it.
std::string BeforeFold(const std::string& text, std::string_view part) {
  // An empty part would match at position 0 and cut everything away, so the whole text is returned
  // instead. Otherwise "Host/API/x" with "/api" gives "Host".
  if (part.empty() || text.size() < part.size()) return text;
  for (std::size_t i = 0; i + part.size() <= text.size(); ++i)
    if (http::EqualFold(std::string_view(text).substr(i, part.size()), part)) return text.substr(0, i);
  return text;
}

// The individual index of the slot element at `sourceIndex` of the status
// page's list: the slot elements before it, overall elements not counted
// (one less than the source index on an enclosure of one subenclosure).
int IndividualIndex(const enclosure::SesEnclosure* enc, int sourceIndex) {
  const scsi::ses::Page02* page = base::StatusPage(enc);
  if (!page) return sourceIndex - 1;
  // For a list of overall, slot, slot, overall, slot, source index 4 gives 2, where subtracting
  // one would give 3.
  int n = 0;
  for (int i = 0; i < sourceIndex && static_cast<std::size_t>(i) < page->ElementArrayDeviceSlots.size(); ++i)
    if (!page->ElementArrayDeviceSlots[i].Overall) ++n;
  return n;
}

// Runs "sudo sg_ses <handle> -I0,<index> --set|--clear <what>".
logx::CmdError Change(const logx::ExecSource* runner, const enclosure::SesEnclosure& enc, int index, bool set,
                      const char* what) {
  const std::string handle = enc.SCSIEnclosureDevice ? enc.SCSIEnclosureDevice->DeviceHandle : std::string();
  // ReturnCode -1 sends Put into the same error answer as a failed command.
  if (!runner) return {.Stderr = "no command runner", .ReturnCode = -1};
  return runner->LoggedExec({"sudo", "sg_ses", handle, "-I0," + std::to_string(index), set ? "--set" : "--clear",
                             what})
      .Err;
}

void Put(base::Call& c, Slots& slots, const enclosure::SesEnclosure* enc, const logx::ExecSource* runner) {
  std::string body;
  if (!c.Body(body)) return;
  Slot in;
  if (Error err = json::Unmarshal(body, in)) {
    const std::string msg = fmt::Sprintf("Error calling Unmarshal on body for Device:%s", httpx::BodyEcho(body));
    logx::Error.Printf("%s, error:%v", msg, err);
    return httpx::Page400HandlerFuncWithMessage(c.w, c.r, msg);
  }
  // led and power point into `in`, which has to outlive them; each is null when the body lacks a
  // part of its path.
  const cim::ActivationState* led =
      in.Base && in.Base->IndicatorLED ? in.Base->IndicatorLED->ActivationState.get() : nullptr;
  const cim::PowerState* power = in.Base ? in.Base->PowerState.get() : nullptr;
  const bool ledRequest = led && led->ID;
  // The LED wins: a body with both an LED ID and a power state changes the LED alone, so one PUT
  // runs at most one command.
  const bool powerRequest = !ledRequest && (in.PowerOn || power);
  if (!enc || (!ledRequest && !powerRequest)) return c.BadRequest(kInvalid);
  if (slots.Members.size() != 1) {
    logx::Error.Print(std::string(kNotOne));
    return httpx::Page404HandlerFuncWithMessage(c.w, c.r, kNotOne);
  }
  const base::Base& member = *slots.Members.front()->Base;
  const std::string id = member.ID.value_or("");
  // The index is counted on the collection's enclosure but used on the device of enc, so both have
  // to be the same enclosure.
  const int index = IndividualIndex(slots.enclosure, member.SourceIndex);

  if (ledRequest) {
    logx::CmdError err;
    if (*led->ID == cim::LedActivationStateLitN) err = Change(runner, *enc, index, true, "locate");
    if (*led->ID == cim::LedActivationStateOffN) err = Change(runner, *enc, index, false, "locate");
    if (err.ReturnCode != 0) return c.BadRequest(fmt::Sprintf("Error setting %+v IndicatorLED, error:%+v", id, err.Stderr));
    c.w.Header().Set("Location", member.Self.value_or(""));
    return httpx::Page202HandlerFuncWithBody(c.w, c.r, std::nullopt);
  }
  if (!power || !power->ID) return c.BadRequest(kInvalid);
  logx::CmdError err;
  // The flag is the inverse of the power state: On clears devoff, Off sets it.
  if (*power->ID == cim::PowerStateOnN) err = Change(runner, *enc, index, false, "devoff");
  if (*power->ID == cim::PowerStateOffHardN) err = Change(runner, *enc, index, true, "devoff");
  if (err.ReturnCode != 0) return c.BadRequest(fmt::Sprintf("Error setting %+v Power State, error:%+v", id, err.Stderr));
  httpx::Page200HandlerFuncWithBody(c.w, c.r, std::nullopt);
}

}  // namespace

// The status code is tested before the bit, so (5, false) gives Off. With the bit set, code 1
// gives Off and code 8 gives On.
int64_t PowerStateOf(uint64_t statusCode, bool deviceOff) {
  if (statusCode == scsi::ses::EscNotInstalled) return cim::PowerStateOffHardN;
  if (!deviceOff) return cim::PowerStateOnN;
  return statusCode == scsi::ses::EscNoAccessAllowed ? cim::PowerStateOnN : cim::PowerStateOffHardN;
}

std::shared_ptr<Slots> New(http::Request& r, const enclosure::SesEnclosure* enc) {
  if (!enc) return nullptr;
  const scsi::ses::Page02* page = base::StatusPage(enc);
  std::vector<scsi::ses::Elementer> elements;
  if (page) elements = base::Elements(page->ElementArrayDeviceSlots);
  auto c = base::NewElements<Slot>(r, kSlots, enc, elements);
  // Each subenclosure's type header has an overall element of its own; none is a slot.
  if (page)
    std::erase_if(c->Members, [&](const auto& m) { return page->ElementArrayDeviceSlots[m->Base->SourceIndex].Overall; });
  for (auto& m : c->Members) {
    // Looked up by SourceIndex, as positions shift once overall elements are erased: for overall,
    // slot, slot the members at 0 and 1 have source indexes 1 and 2. page is read untested, which
    // relies on an empty element list giving no members.
    const auto& e = page->ElementArrayDeviceSlots[m->Base->SourceIndex];
    auto state = cim::NewPowerState(PowerStateOf(e.GetElementStatusCode(), e.DeviceOff.Uint64() != 0), kPowerStates);
    state->idWritable = true;
    m->Base->PowerState = std::move(state);
  }
  Load(*c, r);
  return c;
}

void Load(Slots& c, http::Request&) {
  const scsi::ses::Page0A* additional = nullptr;
  if (c.enclosure && c.enclosure->SCSIEnclosureDevice && c.enclosure->SCSIEnclosureDevice->Pages)
    additional = c.enclosure->SCSIEnclosureDevice->Pages->Page0A.get();
  const std::string deviceURL = c.Bases ? BeforeFold(c.Bases->ParentURL, c.Bases->RelativeURI) : std::string();
  for (auto& m : c.Members) {
    base::Base& b = *m->Base;
    std::map<std::string, std::vector<std::string>> associations = {{"Slots", {b.ID.value_or("")}}};
    // Without a status page IndividualIndex returns the source index minus one; index 0 would give
    // -1, a huge number after the cast to size_t.
    if (additional && b.SourceIndex > 0) {
      auto [serial, sas] =
          additional->SerialNumberOrSASAddress(static_cast<std::size_t>(IndividualIndex(c.enclosure, b.SourceIndex)));
      const std::string& drive = !serial.empty() ? serial : sas;
      // The serial number wins over the address. With neither, or with just an address of zeros,
      // the member keeps its Slots entry and gets no drive link.
      if (!serial.empty() || (!sas.empty() && sas != kNoSASAddress)) {
        m->Medium = httpx::JoinURLAndURI(deviceURL, {"Media", httpx::MakeID(drive)});
        associations["Media"] = {drive};
      }
    }
    m->Associations = std::move(associations);
    if (b.IndicatorLED && b.IndicatorLED->ActivationState) b.IndicatorLED->ActivationState->idWritable = true;
  }
}

void Handler(const std::shared_ptr<Slots>& coll, component::base::Call& c,
             const enclosure::SesEnclosure* enc, const logx::ExecSource* execSource) {
  base::ElementActions actions;
  // Put is bound only when there is a collection to dereference. coll is captured by reference, so
  // the action must not outlive this call.
  if (coll) actions.put = [&coll, enc, execSource](base::Call& call) { Put(call, *coll, enc, execSource); };
  base::ServeElements(coll, kSlots, c, actions);
}

}  // namespace veltrane::element::slot
