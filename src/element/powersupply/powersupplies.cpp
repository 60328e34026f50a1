// The PowerSupplies collection of compute nodes and switches, and the
// requests on a PowerSupplies collection.
#include "component/base/element_impl.h"
#include "element/powersupply/powersupply.h"
#include "global/devicetype.h"
#include "global/escredentials.h"
#include "global/settings.h"
#include "libs/cim/tables.h"
#include "libs/logx/log.h"
#include "component/base/call.h"
#include "libs/netx/httpx/uri.h"
#include "libs/netx/httpx/writer.h"
#include "libs/osx/textutil.h"
#include "libs/redfishclient/redfishclient.h"
#include "platform/fmt/fmt.h"

namespace veltrane::component::base {
// Counterpart of the extern declaration in the header: the collection's member functions are
// generated here, and linking depends on it.
template struct ElementCollection<element::powersupply::PowerSupply>;
}
JSON_FIELD_TYPE_DEFINE(std::shared_ptr<veltrane::element::powersupply::PowerSupplies>)

namespace veltrane::element::powersupply {

namespace base = component::base;
namespace httpx = netx::httpx;

// Also the kind Handler falls back on for a null collection. Members keep its address in their
// link, so it must live as long as they do.
const base::ElementKind kDevicePowerSupplies{
    .collection = "PowerSupplies",
    .instance = "PowerSupply",
    .putBeyondAllowed = true,
    .exampleMember = "PS1",
    .instanceExamples =
        "\t\t \n"
        "             PUT Request (Modify; turn on Locator LED):\n"
        "               curl -i -u <user>:<password> -H \"If-Match: <ETag>\" -H \"Content-Type: application/json\" "
        "-d '{\"IndicatorLED\" : {\"ID\":2}}'\n"
        "               -X PUT {URL}\n"
        "               Response: 200 OK and JSON output\n",
};

namespace {

constexpr std::string_view kNoLed = "IndicatorLED is nil or the enclosure was not found.";
constexpr std::string_view kNotOne = "No members found, or more than one member found.";

// One runner for both host tools, replaced by SetExecSource without a lock; set it before the
// first request reads it.
logx::ExecSource& Runner() {
  static logx::ExecSource runner;
  return runner;
}

// The locate-LED change of one power supply, after the If-Match check.
void Put(base::Call& c, PowerSupplies& psus, const enclosure::SesEnclosure* enc, const logx::ExecSource* runner) {
  PowerSupply in;
  if (!c.Decode(in, "Device")) return;
  // Points into the decoded body and is null as soon as one part of the path to the activation
  // state is missing.
  const cim::ActivationState* led =
      in.Base && in.Base->IndicatorLED ? in.Base->IndicatorLED->ActivationState.get() : nullptr;
  // On this device type the enclosure is required before the proxied branch is reached; on others
  // a proxied request may come without one.
  if (!led || !led->ID || (global::DeviceType == global::DeviceSaranthBMCBladeN && !enc))
    return c.BadRequest(kNoLed);
  // Exactly one member must be selected, since the change below is addressed by the single c.id.
  if (psus.Members.size() != 1) {
    logx::Error.Print(std::string(kNotOne));
    return httpx::Page404HandlerFuncWithMessage(c.w, c.r, kNotOne);
  }
  // A proxied enclosure's LED is its Chassis.Locate action.
  if (c.facts.proxied) {
    bool ok = false;
    // When the guard returns false the request ends with no further answer from here; "ok" only
    // carries the result of the locate call out of the callback.
    if (!redfishclient::RedfishGuard(c.w, c.r, [&] {
          ok = redfishclient::SetRedfishChassisLocate(global::RedfishCredentials(), c.r, c.id, *led->ID, "PowerSupply");
        }))
      return;
    if (!ok) return httpx::Page400HandlerFuncWithMessage(c.w, c.r, "Error modifying IndicatorLED");
    return httpx::Page200HandlerFuncWithBody(c.w, c.r, std::nullopt);
  }
  // Stands after the proxied branch because only the local sg_ses command needs the device handle.
  if (!enc || !enc->SCSIEnclosureDevice) return c.BadRequest(kNoLed);

  const int64_t state = *led->ID;
  if (state == cim::LedActivationStateLitN || state == cim::LedActivationStateOffN) {
    // The slot comes from the ID: one holding "POWER_SUPPLY_B" gives 1 and the argument "-I2,1".
    // An ID with neither name gives -1, and no command is run.
    const int index = osx::Contains(c.id, "POWER_SUPPLY_A") ? 0 : osx::Contains(c.id, "POWER_SUPPLY_B") ? 1 : -1;
    // Starts as a failure, so that an unknown slot or a null runner is answered with 400 and not
    // with success.
    logx::CmdError err{.ReturnCode = 1};
    if (index >= 0 && runner) {
      err = runner
                ->LoggedExec({"sudo", "sg_ses", enc->SCSIEnclosureDevice->DeviceHandle, "-I2," + std::to_string(index),
                              state == cim::LedActivationStateLitN ? "--set" : "--clear", "locate"})
                .Err;
    }
    if (err.ReturnCode != 0) return c.BadRequest(fmt::Sprintf("Error setting IndicatorLED, error:%+v", err.Stderr));
  }
  httpx::Page200HandlerFuncWithBody(c.w, c.r, std::nullopt);
}

}  // namespace

void SetExecSource(const logx::ExecSource& execSource) { Runner() = execSource; }

std::shared_ptr<PowerSupplies> NewDevicePowerSupplies(http::Request& r) {
  std::vector<std::shared_ptr<PowerSupply>> read;
  if (global::DeviceType == global::DeviceComputeN) {
    read = getComputeDevicePowerSupplies(Runner());
  } else if (global::DeviceType == global::DeviceNetworkN) {
    read = getNetworkDevicePowerSupplies(Runner());
  } else {
    // Null says that the device type has no such collection, unlike the empty collection that
    // results when a tool fails.
    return nullptr;
  }
  std::vector<std::string> ids;
  ids.reserve(read.size());
  // Keeps "ids" parallel to "read"; skipping an entry here would make SourceIndex below pick
  // another supply's data.
  for (const auto& p : read) ids.push_back(httpx::MakeID(p->Base->ID.value_or("")));

  auto c = std::make_shared<PowerSupplies>();
  c->kind = &kDevicePowerSupplies;
  c->Bases = base::New(r, kDevicePowerSupplies.collection, ids, {}, {}, false);
  const auto readOnly = base::ElementMethodSchema(base::ElementMethods::ReadOnly);
  c->Bases->HTTPInformationSchema = readOnly;
  // Only the supplies selected for this request become members, which may be fewer than were read.
  for (const auto& b : c->Bases->Selected) {
    const PowerSupply& from = *read[static_cast<std::size_t>(b->SourceIndex)];
    // The copy still shares the parsed Base until it is given the request's own. Name and Status
    // are therefore moved across field by field, and other data set only on the parsed Base would
    // be lost.
    auto m = std::make_shared<PowerSupply>(from);
    b->Name = from.Base->Name;
    b->Status = from.Base->Status;
    b->HTTPInformationSchema = readOnly;
    m->Base = b;
    m->link = {&kDevicePowerSupplies};
    c->Members.push_back(std::move(m));
  }
  return c;
}

void Handler(const std::shared_ptr<PowerSupplies>& coll, component::base::Call& c,
             const enclosure::SesEnclosure* enc, const logx::ExecSource* execSource) {
  // The collection's own kind is preferred, so enclosure supplies served through this same
  // function keep their own texts and methods.
  const base::ElementKind& kind = coll && coll->kind ? *coll->kind : kDevicePowerSupplies;
  base::ElementActions actions;
  // This device type takes no change: every PUT answers 405.
  if (coll && global::DeviceType != global::DeviceZantheEMIN)
    actions.put = [&coll, enc, execSource](base::Call& call) { Put(call, *coll, enc, execSource); };
  // Set for every collection, though it matters only for one with a PUT action: a proxied PUT goes
  // ahead without the If-Match check.
  actions.proxiedPutUnconditional = true;
  base::ServeElements(coll, kind, c, actions);
}

}  // namespace veltrane::element::powersupply
