// The enclosure's Controllers: its I/O modules A and B and its host
// expansion modules A and B, each from its chassis FRU document.
#include <stdexcept>

#include "component/base/element.h"
#include "element/controller/controller.h"
#include "libs/cim/records.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/uri.h"
#include "platform/fmt/fmt.h"
#include "redfish/enclosure.h"
#include "redfish/read.h"

namespace veltrane::redfish::detail {

namespace httpx = netx::httpx;
namespace controller = element::controller;
namespace base = component::base;

namespace {

// The schema is built at the first call and the same object is then shared by each controller's
// Base, so a change made through one controller would show in all of them.
const std::shared_ptr<schema::HTTPInformationSchema>& MemberMethods() {
  static const auto m = schema::NewHTTPInformationSchema(
      {403, 405, 429}, {}, {200, 304, 401, 403, 404, 429}, {}, {200, 401, 403, 404, 429}, {},  // DELETE GET HEAD
      {200, 403, 404, 429}, {}, {403, 405, 429}, {},                                            // OPTIONS POST
      {200, 400, 401, 403, 404, 412, 428, 429, 500}, {});                                       // PUT
  return m;
}

// Holds references and a pointer into the request's Documents and Read, so a Module must not
// outlive the Controllers call that builds it.
struct Module {
  const Doc& fru;
  // Two kinds of absence differ here: a null pointer means the module has no such interface and
  // HostName stays unset, while a pointer to an empty Doc gives the host name "<nil>".
  const Doc* net;       // the I/O modules' Ethernet interface document
  const Doc& firmware;  // the management firmware document whose version it reports
  const std::string& portID;
  bool links;  // Sensors and Ports links
};

// The caller must have checked that m.fru holds a document, since it is dereferenced at once.
// Missing text members become "<nil>", but a FRU whose "Status" is no object throws InvalidAnswer
// and ends the whole read.
std::shared_ptr<controller::Controller> Make(Read& rd, const Module& m) {
  const Json& fru = *m.fru;
  auto c = std::make_shared<controller::Controller>();
  c->Base = std::make_shared<base::Base>();
  c->Base->HTTPInformationSchema = MemberMethods();
  c->link = {&controller::kControllers};
  const std::string id = Text(fru, "Id");
  c->Base->Name = id;
  c->Base->ID = id;
  c->Base->Self = rd.Link({"Controllers", id});
  c->PartNumber = Text(fru, "PartNumber");
  c->SerialNumber = Text(fru, "SerialNumber");
  c->Model = Text(fru, "Model");
  c->Manufacturer = Text(fru, "Manufacturer");
  c->Version = m.firmware ? Text(*m.firmware, "Version") : std::string("<nil>");

  const Json& status = Object(fru, "Status", "Controllers");
  int64_t health = 0, state = 0;
  // A Health that is missing or has another text matches no branch and leaves 0. Warning and
  // Critical also add a line to the reader's errors, which Enclosure later shows as the device's
  // status details.
  if (StringIs(status, "Health", "OK")) {
    health = 5;
  } else if (StringIs(status, "Health", "Warning")) {
    health = 10;
    rd.rd.errors.push_back(fmt::Sprintf("Controller %v: Warning Status", id));
  } else if (StringIs(status, "Health", "Critical")) {
    health = 25;
    rd.rd.errors.push_back(fmt::Sprintf("Controller %v: Critical Status", id));
  }
  if (StringIs(status, "State", "Enabled")) {
    state = 16;
  } else if (StringIs(status, "State", "Absent")) {
    // State is looked at after Health so that Absent can override it: a module with Health
    // "Critical" and State "Absent" ends with health 65536, though its Critical line has already
    // been noted.
    health = 65536;
    state = 65543;
  } else if (StringIs(status, "State", "StandbyOffline")) {
    state = 1;
  } else if (StringIs(status, "State", "Starting")) {
    state = 3;
  }
  c->Base->Status = cim::NewStatus(state, health);
  // For a module that is not Enabled the raw State text is the detail, so a missing State shows as
  // "<nil>".
  if (state != 16) c->Base->Status->Details.push_back(Text(status, "State"));

  const std::string led = Text(fru, "IndicatorLED");
  if (led == "Off") c->Base->IndicatorLED = cim::NewIndicatorLed(4, false);
  if (led == "On" || led == "Blinking") c->Base->IndicatorLED = cim::NewIndicatorLed(2, false);

  if (m.net) {
    std::string name = *m.net ? Lower(Text(**m.net, "HostName")) : std::string("<nil>");
    // Colons become dashes after the lowering, so "AA:BB" turns into "aa-bb".
    for (char& ch : name)
      if (ch == ':') ch = '-';
    c->HostName = name;
    // The first module with an interface document pointer fills an empty device host name. Modules
    // are made in array order, so module A comes before B, and later ones find the name taken.
    if (rd.dv.Hostname && rd.dv.Hostname->empty()) rd.dv.Hostname = name;
  }
  if (m.links) {
    c->Sensors = httpx::JoinURLAndURI(rd.deviceURL, {"Sensors", "?Controllers=" + id, "&IPAddress=" + rd.address()});
    c->Ports = httpx::JoinURLAndURI(rd.deviceURL, {"Ports", "?Controllers=" + id, "&IPAddress=" + rd.address()});
  }
  c->Associations = std::map<std::string, std::vector<std::string>>{{"Controllers", {id}}, {"Ports", {m.portID}}};
  return c;
}

}  // namespace

void Controllers(Read& rd) {
  if (!rd.component.empty() && rd.component != "Controllers") return;
  logx::Debug.Print("GET Controllers Info...");
  auto cs = std::make_shared<controller::Controllers>();
  cs->kind = &controller::kControllers;
  cs->Bases = std::make_shared<base::Bases>();
  cs->Bases->Self = rd.Link({"Controllers"});
  cs->Bases->HTTPInformationSchema = base::ElementMethodSchema(base::ElementMethods::ReadOnly);
  rd.dv.Set("Controllers", cs);
  // A request for no component and without the full flag gets just the collection's self link, set
  // above; the members are left out.
  if (rd.component != "Controllers" && !rd.full) return;

  const Documents& d = rd.docs;
  const Module modules[] = {
      {d.iomAFru, &d.iomANet, d.iomAOobm, rd.iomaPortID, true},
      {d.iomBFru, &d.iomBNet, d.iomBOobm, rd.iombPortID, true},
      {d.hemA, nullptr, d.iomBOobm, rd.iombPortID, true},
      {d.hemB, nullptr, d.iomBOobm, rd.iombPortID, false},
  };
  for (const Module& m : modules)
    if (m.fru) cs->Members.push_back(Make(rd, m));

  // The filter runs after all modules are made, so asking for one controller still keeps the
  // status lines the others noted and the host name they may have set.
  if (rd.componentID.empty()) return;
  // The modules' IDs are tried in the fixed order; another ID keeps none.
  std::shared_ptr<controller::Controller> chosen;
  for (const auto& c : cs->Members)
    if (c->Base->ID == rd.componentID) {
      chosen = c;
      break;
    }
  cs->Members.clear();
  if (chosen) cs->Members.push_back(chosen);
}

}  // namespace veltrane::redfish::detail
