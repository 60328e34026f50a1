/*
 * Builds a device's fan collection from one of two sources and answers requests on it. For an
 * enclosure, NewSes makes members from the fan elements of the status page and loadSes fills them
 * in; for a switch, NewNetworkDeviceFans runs redis-dump, parses its JSON and keeps the fans the
 * request selects. Handler then serves the collection and passes a PUT to Put, which changes the
 * locate LED through sg_ses or a Redfish call. The redis-dump runner is process-wide and must be
 * set before switch fans are read, while sg_ses uses the runner given to Handler.
 */
#include "element/fan/fan.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "component/base/element_impl.h"
#include "global/devicetype.h"
#include "global/escredentials.h"
#include "global/settings.h"
#include "libs/cim/tables.h"
#include "libs/logx/log.h"
#include "component/base/call.h"
#include "libs/netx/httpx/uri.h"
#include "libs/netx/httpx/writer.h"
#include "libs/osx/statedb.h"
#include "libs/redfishclient/redfishclient.h"
#include "libs/scsi/ses/pages.h"
#include "platform/fmt/fmt.h"

namespace veltrane::component::base {
// The header declares this instantiation extern, so the member definitions from element_impl.h are
// generated here; without this line, users of the collection would fail to link.
template struct ElementCollection<element::fan::Fan>;
}
JSON_FIELD_TYPE_DEFINE(std::shared_ptr<veltrane::element::fan::Fans>)

namespace veltrane::element::fan {

namespace httpx = netx::httpx;

JSON_RECORD_DEFINE(Fan)

namespace {

constexpr std::string_view kInstanceExamples =
    "             (NOTE: Some Models support Fan Locator LEDs)\n"
    "             PUT Request (Modify; turn on Locator LED):\n"
    "               curl -i -u <user>:<password> -X PUT -H \"If-Match: <ETag>\" -H \"Content-Type: "
    "application/json\" -d '{\"IndicatorLED\" : {\"ID\": 2}}' {URL}\n"
    "               Response: 200 OK and JSON output\n";

constexpr std::string_view kNilObject = "Nil object when changing Fan IndicatorLED";
constexpr std::string_view kNotOne = "No members found, or more than one member found.";
constexpr std::string_view kNoInstance = "IndicatorLED instance not found";

// Holds the runner that SetExecSource overwrites. The assignment takes no lock, so it must be
// finished before requests read the runner.
logx::ExecSource& Runner() {
  static logx::ExecSource runner;
  return runner;
}

std::string_view Trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  // A text of blanks alone returns early, so the subtraction below works on two valid positions.
  // The result points into the caller's text, hence the copies into std::string in
  // ParseNetworkFans.
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// A field of a database entry as text; none when the entry lacks it or it
// is no text.
std::optional<std::string> Text(const nlohmann::json& fields, const char* key) {
  auto it = fields.find(key);
  if (it == fields.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

int64_t Decimal(std::string_view s) {
  s = Trim(s);
  int64_t v = 0;
  // The whole trimmed text must be a number: " 45 " gives 45, while "45%", "45.5", an empty text
  // or an overflowing value gives 0.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty() ? v : 0;
}

// The locate-LED change of one fan, after the If-Match check (none for a
// proxied request).
void Put(base::Call& c, Fans& fans, const enclosure::SesEnclosure* enc, const logx::ExecSource* runner) {
  Fan in;
  if (!c.Decode(in, "Device")) return;
  // Each link of the chain may be absent from the body, so each is tested. The pointer refers into
  // "in" and is valid only while that lives.
  const cim::ActivationState* led =
      in.Base && in.Base->IndicatorLED ? in.Base->IndicatorLED->ActivationState.get() : nullptr;
  // On this device type a missing enclosure is refused even for a proxied request, because the
  // test comes before the proxied branch. Elsewhere a proxied request gets by without one.
  if (!led || !led->ID || (!enc && global::DeviceType == global::DeviceSaranthBMCBladeN))
    return c.BadRequest(kNilObject);
  // The LED change addresses one fan through c.id, so a selection of none or several is answered
  // with 404 before anything is switched.
  if (fans.Members.size() != 1) {
    logx::Warning.Print(std::string(kNotOne));
    return httpx::Page404HandlerFuncWithMessage(c.w, c.r, kNotOne);
  }
  const int64_t state = *led->ID;
  if (c.facts.proxied) {
    bool ok = false;
    // Two outcomes are kept apart: a false guard ends the request with no further answer from
    // here, while "ok" tells whether the locate call itself succeeded.
    if (!redfishclient::RedfishGuard(c.w, c.r, [&] {
          ok = redfishclient::SetRedfishChassisLocate(global::RedfishCredentials(), c.r, c.id, state, "Fan");
        }))
      return;
    if (!ok) return httpx::Page400HandlerFuncWithMessage(c.w, c.r, "Error modifying IndicatorLED");
    return httpx::Page200HandlerFuncWithBody(c.w, c.r, std::nullopt);
  }
  // A switch fan has no enclosure to switch its LED in.
  if (!enc || !enc->SCSIEnclosureDevice) return c.BadRequest(kNilObject);
  if (state == cim::LedActivationStateLitN || state == cim::LedActivationStateOffN) {
    const std::string element = LocateElement(c.id);
    if (element.empty()) {
      logx::Warning.Print(std::string(kNoInstance));
      return httpx::Page404HandlerFuncWithMessage(c.w, c.r, kNoInstance);
    }
    // Preset to a failure, so that a null runner ends in the 400 below instead of reporting a
    // change that was not made.
    logx::CmdError err{.Stderr = "no command runner", .ReturnCode = -1};
    // To light the LED of "FAN_ENCL_2" the arguments after the device handle are "-I3,1", "--set",
    // "locate"; to switch it off, "--clear" takes the place of "--set".
    if (runner)
      err = runner
                ->LoggedExec({"sudo", "sg_ses", enc->SCSIEnclosureDevice->DeviceHandle, element,
                              state == cim::LedActivationStateLitN ? "--set" : "--clear", "locate"})
                .Err;
    if (err.ReturnCode != 0) return c.BadRequest(fmt::Sprintf("Error setting IndicatorLED, error:%+v", err.Stderr));
  }
  httpx::Page200HandlerFuncWithBody(c.w, c.r, std::nullopt);
}

}  // namespace

// The tag is taken over the document without speeds, so an If-Match value a client holds still
// matches after a fan has merely changed speed.
const base::ElementKind kSesFans{
    .collection = "Fans",
    .instance = "Fan",
    .instanceMethods = base::ElementMethods::WithPut,
    .storedCollection = base::ElementMethods::ReadOnly,
    .storedMember = base::ElementMethods::WithPut,
    .tagBasis = WithoutSpeeds,
    .exampleMember = "FAN_ENCL_0",
    .instanceExamples = kInstanceExamples,
};

// The collection and its members keep the address of this object, so it has to stay at namespace
// scope.
const base::ElementKind kSwitchFans{
    .collection = "Fans",
    .instance = "Fan",
    .instanceMethods = base::ElementMethods::WithPut,
    .tagBasis = WithoutSpeeds,
    .exampleMember = "FAN_ENCL_0",
    .instanceExamples = kInstanceExamples,
};

std::string WithoutSpeeds(const std::string& data) {
  // The pattern takes the comma after the number too, so what is left stays well formed:
  // "CurrentSpeed":4320,"UnitModifier":0 becomes "UnitModifier":0. A speed that came last in its
  // object, with no comma after it, would not be matched.
  static const RE2 speed(R"("CurrentSpeed":[0-9]*\s?,)");
  std::string out = data;
  RE2::GlobalReplace(&out, speed, "");
  return out;
}

std::string LocateElement(std::string_view fanID) {
  static constexpr std::pair<std::string_view, std::string_view> kRows[] = {
      {"FAN_ENC_1", "-I3,0"}, {"FAN_ENCL_1", "-I3,0"}, {"FAN_ENC_2", "-I3,1"}, {"FAN_ENCL_2", "-I3,1"},
      {"FAN_ENC_3", "-I3,2"}, {"FAN_ENCL_3", "-I3,2"}, {"FAN_ENC_4", "-I3,3"}, {"FAN_ENCL_4", "-I3,3"},
      {"FAN_IOM_1", "-I3,4"}, {"FAN_IOM_2", "-I3,5"}, {"FAN_PSU_A", "-I3,6"}, {"FAN_PSU_B", "-I3,7"},
  };
  // The name may stand anywhere in the ID, and the first row that matches decides.
  for (const auto& [text, element] : kRows)
    if (fanID.find(text) != std::string_view::npos) return std::string(element);
  return {};
}

void SetExecSource(const logx::ExecSource& execSource) { Runner() = execSource; }

std::shared_ptr<Fans> NewSes(http::Request& r, const enclosure::SesEnclosure* enc) {
  if (!enc) return nullptr;
  const scsi::ses::Page02* page = base::StatusPage(enc);
  std::vector<scsi::ses::Elementer> elements;
  if (page) elements = base::Elements(page->ElementFans);
  // The overall elements are passed in as well and erased only afterwards, because SourceIndex is
  // a position in page->ElementFans. With the overall element at 0, the first fan keeps index 1;
  // filtering beforehand would shift it to 0 and loadSes would read the wrong element.
  auto c = base::NewElements<Fan>(r, kSesFans, enc, elements);
  // Each subenclosure's type header has an overall element of its own; none is a fan.
  if (page) std::erase_if(c->Members, [&](const auto& m) { return page->ElementFans[m->Base->SourceIndex].Overall; });
  loadSes(*c);
  return c;
}

void loadSes(Fans& c) {
  const scsi::ses::Page02* page = base::StatusPage(c.enclosure);
  // A raw reading of 432 becomes 6912 RPM with factor 16 and 4320 RPM with factor 10.
  const uint64_t factor = global::DeviceType == global::DeviceSaranthBMCBladeN ? 16 : 10;
  for (auto& m : c.Members) {
    base::Base& b = *m->Base;
    m->BaseUnits = cim::NewBaseUnits(cim::BaseUnitsRpmN);
    m->RateUnits = cim::NewRateUnits(cim::RateUnitsNoneN);
    m->UnitModifier = 0;
    // Without a page or a matching element, speed and removal conditions stay unset, while the
    // units above are still given.
    if (page && b.SourceIndex >= 0 && static_cast<std::size_t>(b.SourceIndex) < page->ElementFans.size()) {
      const scsi::ses::ElementFan& e = page->ElementFans[static_cast<std::size_t>(b.SourceIndex)];
      m->CurrentSpeed = static_cast<int64_t>(e.ActualFanSpeed.Uint64() * factor);
      m->RemovalConditions = cim::SsciHotSwappableRemovalConditions(e.HotSwap, e.DoNotRemove);
    }
    if (b.IndicatorLED && b.IndicatorLED->ActivationState) b.IndicatorLED->ActivationState->idWritable = true;
    // Works on a copy: "FAN_ENCL_1" gives the Name "FAN ENCL 1" and the ID keeps its underscores,
    // which LocateElement searches for.
    std::string name = b.ID.value_or("");
    std::replace(name.begin(), name.end(), '_', ' ');
    b.Name = std::move(name);
  }
}

std::vector<std::shared_ptr<Fan>> ParseNetworkFans(std::string_view text) {
  std::vector<std::shared_ptr<Fan>> out;
  osx::ForEachStateEntry(text, [&](std::string name, const nlohmann::json& fields) {
    auto f = std::make_shared<Fan>();
    f->Base = std::make_shared<base::Base>();
    f->Base->Name = name;
    f->Base->ID = httpx::MakeID(name);
    if (auto serial = Text(fields, "serial")) f->SerialNumber = std::string(Trim(*serial));
    if (auto model = Text(fields, "model")) f->PartNumber = std::string(Trim(*model));
    f->CurrentSpeed = Decimal(Text(fields, "speed").value_or(""));
    const auto replaceable = Text(fields, "is_replaceable");
    f->RemovalConditions = cim::NewRemovalConditions(replaceable && Trim(*replaceable) == "True"
                                                         ? cim::RemovalConditionsRemovableWhenOnOrOffN
                                                         : cim::RemovalConditionsNotApplicableN);
    // An absent field compares unequal, so an entry lacking either "led_status" or "status" is
    // reported as a critical failure, not as unknown.
    const bool ok = Text(fields, "led_status") == "green" && Text(fields, "status") == "True";
    f->Base->Status = cim::NewStatus(cim::SystemStateInServiceN, ok ? cim::HealthOkN : cim::HealthCriticalFailureN);
    f->BaseUnits = cim::NewBaseUnits(cim::BaseUnitsPercentageN);
    f->RateUnits = cim::NewRateUnits(cim::RateUnitsNoneN);
    f->UnitModifier = 0;
    out.push_back(std::move(f));
  });
  // The comparison dereferences Name unchecked, which holds because every fan above was given one.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return *a->Base->Name < *b->Base->Name; });
  return out;
}

std::shared_ptr<Fans> NewNetworkDeviceFans(http::Request& r) {
  std::vector<std::shared_ptr<Fan>> read;
  auto [out, err] = Runner().LoggedExec({"redis-dump", "-d", "6", "-k", "FAN_INFO*", "-y"});
  if (err.ReturnCode != 0) {
    logx::Warning.Printf("Fan get information returned an error:%s", err.Stderr);
  } else {
    read = ParseNetworkFans(out);
  }
  std::vector<std::string> ids;
  ids.reserve(read.size());
  // One ID per fan in the order of "read", with none skipped, so that SourceIndex below finds the
  // right fan again.
  for (const auto& f : read) ids.push_back(httpx::MakeID(f->Base->ID.value_or("")));

  auto c = std::make_shared<Fans>();
  c->kind = &kSwitchFans;
  c->Bases = base::New(r, kSwitchFans.collection, ids, {}, {}, false);
  const auto readOnly = base::ElementMethodSchema(base::ElementMethods::ReadOnly);
  c->Bases->HTTPInformationSchema = readOnly;
  for (const auto& b : c->Bases->Selected) {
    const Fan& from = *read[static_cast<std::size_t>(b->SourceIndex)];
    // Copies the parsed fan, then swaps its Base for the one built for this request. Name and
    // Status have to be carried over by hand because they live in the Base being replaced.
    auto m = std::make_shared<Fan>(from);
    b->Name = from.Base->Name;
    b->Status = from.Base->Status;
    b->HTTPInformationSchema = readOnly;
    m->Base = b;
    m->link = {&kSwitchFans};
    c->Members.push_back(std::move(m));
  }
  return c;
}

void Handler(const std::shared_ptr<Fans>& coll, component::base::Call& c,
             const enclosure::SesEnclosure* enc, const logx::ExecSource* execSource) {
  // A null collection has no kind of its own and is served under the enclosure kind, without a PUT
  // action.
  const base::ElementKind& kind = coll && coll->kind ? *coll->kind : kSesFans;
  base::ElementActions actions;
  // The collection is captured by reference, so the action must not outlive this call.
  if (coll) actions.put = [&coll, enc, execSource](base::Call& call) { Put(call, *coll, enc, execSource); };
  actions.proxiedPutUnconditional = true;
  base::ServeElements(coll, kind, c, actions);
}

}  // namespace veltrane::element::fan
