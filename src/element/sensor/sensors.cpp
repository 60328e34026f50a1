// The Sensors collection: building it from an enclosure's pages or from the
// switch's tool, and answering its requests.
#include <re2/re2.h>

#include "component/base/element_impl.h"
#include "libs/cim/tables.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/uri.h"
#include "libs/netx/httpx/writer.h"
#include "platform/fmt/fmt.h"
#include "element/sensor/sensor.h"

namespace veltrane::component::base {
// Turns an enclosure's status page or a switch's tool output into a collection of sensors and
// serves requests on it. For an enclosure, NewSes creates the members, gives each the list lengths
// of its page and lets LoadSes fill them and drop those that are no sensors. For a switch,
// NewNetworkDeviceSensors runs the tool through the shared runner, which SetExecSource must have
// set before. Handler picks the way of serving by the collection's kind, and only enclosure
// collections get a PUT action here, which switches the identify indicator.
template struct ElementCollection<element::sensor::Sensor>;
}
JSON_FIELD_TYPE_DEFINE(std::shared_ptr<veltrane::element::sensor::Sensors>)

namespace veltrane::element::sensor {

namespace base = component::base;
namespace httpx = netx::httpx;

// Handler recognises an enclosure's collection by the address of this object, so a copy with equal
// fields would be served as a switch's. The tag basis leaves out readings, so that a new
// non-negative reading alone does not change the text behind the entity tag.
const base::ElementKind kSesSensors{
    .collection = "Sensors",
    .instance = "Sensor",
    .tagBasis = WithoutReadings,
    .putBeyondAllowed = true,
    .optionsAlwaysDocumented = true,
    .exampleMember = "TEMP_PSU_A_AMB",
};

const base::ElementKind kSwitchSensors{
    .collection = "Sensors",
    .instance = "Sensor",
    .exampleMember = "TEMP_PSU_A_AMB",
};

namespace {

constexpr std::string_view kNoLed = "IndicatorLED is nil or the enclosure was not found.";
constexpr std::string_view kNotOne = "No members found, or more than one member found.";

// The static is created on first use, and the reference lets SetExecSource replace the same runner
// that later readings use.
logx::ExecSource& Runner() {
  static logx::ExecSource runner;
  return runner;
}

const scsi::ses::Pages* PagesOf(const enclosure::SesEnclosure* enc) {
  return enc && enc->SCSIEnclosureDevice ? enc->SCSIEnclosureDevice->Pages.get() : nullptr;
}

// The identify-indicator change of one enclosure sensor, after the If-Match
// check.
void Put(base::Call& c, Sensors& sensors, const enclosure::SesEnclosure* enc, const logx::ExecSource* runner) {
  Sensor in;
  if (!c.Decode(in, "Device")) return;
  const cim::ActivationState* led =
      in.Base && in.Base->IndicatorLED ? in.Base->IndicatorLED->ActivationState.get() : nullptr;
  scsi::ses::Pages* pages = enc && enc->SCSIEnclosureDevice ? enc->SCSIEnclosureDevice->Pages.get() : nullptr;
  // The body is judged before the members are counted, so a request without an LED state gets this
  // answer even if the collection is empty.
  if (!led || !led->ID || !enc) return c.BadRequest(kNoLed);
  if (sensors.Members.size() != 1) {
    logx::Error.Print(std::string(kNotOne));
    return httpx::Page404HandlerFuncWithMessage(c.w, c.r, kNotOne);
  }
  const Sensor& member = *sensors.Members.front();
  // Only Lit and Off are sent; another state changes nothing.
  const bool change = *led->ID == cim::LedActivationStateLitN || *led->ID == cim::LedActivationStateOffN;
  // The member's SourceIndex is a position in the joined temperature, voltage and current list;
  // the counts stored in the member turn it back into an element of one list.
  scsi::ses::DescriptorHeader* element =
      pages && pages->Page02 ? SesSensorElement(*pages->Page02, member.counts, member.Base->SourceIndex) : nullptr;
  if (change && element) {
    logx::CmdError err = pages->IndicatorLEDControl(*element, *in.Base->IndicatorLED,
                                                    enc->SCSIEnclosureDevice->DeviceHandle, runner);
    // A failed command ends here, before the Location header and the 202 answer are written.
    if (err.ReturnCode != 0) return c.BadRequest(fmt::Sprintf("Error setting IndicatorLED, error:%+v", err.Stderr));
  }
  c.w.Header().Set("Location", member.Base->Self.value_or(""));
  httpx::Page202HandlerFuncWithBody(c.w, c.r, std::nullopt);
}

}  // namespace

std::string Sensor::Info() { return link.Usage(); }
std::string Sensor::InfoFor(const http::Request& r) { return link.Usage(&r); }

std::string WithoutReadings(const std::string& data) {
  // Turns {"CurrentReading":41,"UnitModifier":0} into {"UnitModifier":0}. The comma is part of the
  // match, so a reading that ends its object stays, and so does a negative one, as the pattern has
  // no minus sign.
  static const RE2 reading(R"("CurrentReading":[0-9]*\s?,)");
  std::string out = data;
  RE2::GlobalReplace(&out, reading, "");
  return out;
}

void SetExecSource(const logx::ExecSource& execSource) { Runner() = execSource; }

std::shared_ptr<Sensors> NewSes(http::Request& r, const enclosure::SesEnclosure* enc) {
  if (!enc) return nullptr;
  const scsi::ses::Page02* page = base::StatusPage(enc);
  std::vector<scsi::ses::Elementer> elements;
  if (page) elements = SesSensorElements(*page);
  auto c = base::NewElements<Sensor>(r, kSesSensors, enc, elements);
  const SesCounts counts = page ? CountsOf(*page) : SesCounts{};
  // The counts must be in place before LoadSes, which uses them to tell the three sensor kinds
  // apart.
  for (auto& m : c->Members) m->counts = counts;
  LoadSes(*c, r);
  return c;
}

void LoadSes(Sensors& c, http::Request&) {
  const scsi::ses::Pages* pages = PagesOf(c.enclosure);
  std::vector<std::shared_ptr<Sensor>> kept;
  kept.reserve(c.Members.size());
  // Without pages no member is kept. Kept pointers are moved out, leaving null entries in the old
  // list until it is replaced below.
  for (auto& m : c.Members)
    if (pages && LoadSesSensor(*m, *pages, m->counts, m->Base->SourceIndex)) kept.push_back(std::move(m));
  // The overall elements go; the collection head keeps their entries.
  c.Members = std::move(kept);
}

std::shared_ptr<Sensors> NewNetworkDeviceSensors(http::Request& r) {
  std::vector<std::shared_ptr<Sensor>> readings = getNetworkDeviceSensors(Runner());
  std::vector<std::string> ids;
  ids.reserve(readings.size());
  // The IDs keep the order of the readings, so a head's SourceIndex can serve as an index into
  // readings below.
  for (const auto& s : readings) ids.push_back(s->Base->ID.value_or(""));

  auto c = std::make_shared<Sensors>();
  c->kind = &kSwitchSensors;
  c->Bases = base::New(r, "Sensors", ids, {}, {}, false);
  c->Bases->HTTPInformationSchema = base::ElementMethodSchema(base::ElementMethods::ReadOnly);
  const auto stored = base::ElementMethodSchema(base::ElementMethods::ReadOnly);
  for (const auto& b : c->Bases->Selected) {
    const Sensor& from = *readings[static_cast<std::size_t>(b->SourceIndex)];
    // The copy still shares the head of its reading. Name and Status are carried over to the
    // request's head b, which then takes that head's place.
    auto m = std::make_shared<Sensor>(from);
    b->Name = from.Base->Name;
    b->Status = from.Base->Status;
    b->HTTPInformationSchema = stored;
    m->Base = b;
    m->link = {&kSwitchSensors};
    c->Members.push_back(std::move(m));
  }
  return c;
}

void Handler(const std::shared_ptr<Sensors>& coll, component::base::Call& c,
             const enclosure::SesEnclosure* enc, const logx::ExecSource* execSource) {
  // A missing collection also takes this path, with the switch's kind and no PUT action.
  if (!coll || coll->kind != &kSesSensors) return base::ServeElements(coll, kSwitchSensors, c);
  base::ElementActions actions;
  // The collection is captured by reference, so the action must not be used after Handler returns.
  actions.put = [&coll, enc, execSource](base::Call& call) { Put(call, *coll, enc, execSource); };
  base::ServeElements(coll, kSesSensors, c, actions);
}

}  // namespace veltrane::element::sensor
