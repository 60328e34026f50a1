// The address of an I/O module's management port on a Redfish-proxied
// enclosure, changed by a PATCH of the module's Ethernet interface.
#include <nlohmann/json.hpp>

#include "global/escredentials.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/address.h"
#include "libs/netx/httpx/writer.h"
#include "libs/redfishclient/redfishclient.h"
#include "network/port/internal.h"
#include "platform/fmt/fmt.h"
#include "platform/json/dump.h"

namespace veltrane::network::port {

namespace httpx = netx::httpx;

// Works in order: refuse unusable requests, find the I/O module behind the port, turn the
// requested origin into one IPv4 entry, PATCH it to the enclosure and answer. Nothing is sent to
// the enclosure until all the checks have passed.
void handlerPutNetworkTIRN(const PortsPtr& ports, component::base::Call& c, const Port& reqPort) {
  const std::string& reqID = c.id;
  logx::Info.Printf("Changing port:%+v", reqPort.String());
  if (RefuseStaticWithoutAddress(c, reqPort)) return;
  auto refuse = [&](const std::string& why) {
    c.Refuse(400, fmt::Sprintf("handlerPutNetworkTIRN returned error:%+v", why));
  };
  if (redfishclient::RedfishAddress(c.r).empty() || c.r.method != "PUT") {
    logx::Warning.Print("Enclosure: Invalid Device Type or Invalid Method");
    return refuse("Enclosure: Invalid Device Type or Invalid Method");
  }
  // The module the port belongs to.
  std::string controllerID;
  // A null collection is replaced by an empty list, so it ends in the "No I/O module found"
  // refusal below. The module name comes from the port's own "Controllers" association.
  for (const PortPtr& p : ports ? ports->Members : std::vector<PortPtr>{}) {
    if (!p->Base || p->Base->ID != reqID || !p->Associations) continue;
    auto it = p->Associations->find("Controllers");
    if (it != p->Associations->end() && !it->second.empty()) controllerID = it->second.front();
  }
  if (controllerID.empty()) return c.Refuse(400, fmt::Sprintf("No I/O module found for port:%s", reqID));

  const int64_t origin = reqPort.AddressOrigin ? reqPort.AddressOrigin->ID.value_or(0) : 0;
  const std::string v4 = reqPort.IPv4Address.value_or("");
  // The enclosure's interface takes IPv4 settings only: an IPv6 change
  // would send empty IPv4 settings in its place.
  if (origin == cim::NetworkAddressOriginDhcpv6N ||
      (origin == cim::NetworkAddressOriginStaticN && v4.empty()))
    return refuse("IPv6 settings of an enclosure's I/O module cannot be changed");
  std::string ao, address, mask, gateway;
  if (origin == cim::NetworkAddressOriginStaticN) {
    ao = "Static";
    address = v4.substr(0, std::min(v4.find('/'), v4.size()));
    std::string hex;
    if (Error err = httpx::NetmaskFromCidr(v4, mask, hex))
      return c.Refuse(400, fmt::Sprintf("Error getting netmask from IP, error:%+v", err.Message()));
    gateway = reqPort.IPv4Gateway.value_or("");
  } else {
    // Address, mask and gateway stay empty here, so the PATCH body carries them as empty strings.
    ao = "DHCP";
  }
  // Dumping through the JSON library adds the quotes and escapes, so a quote character in the
  // requested gateway cannot break the body's structure.
  auto str = [](const std::string& s) { return json::Dump(nlohmann::json(s)); };
  const std::string body = R"({"IPv4Addresses": [{"Address": )" + str(address) + R"(, "SubnetMask": )" + str(mask) +
                           R"(, "AddressOrigin": )" + str(ao) + R"(, "Gateway": )" + str(gateway) + "}]}";

  const std::string enclosure = redfishclient::RedfishAddress(c.r);
  logx::Debug.Print("Build Ethernet Interface URI...");
  const std::string url = redfishclient::RedfishURL(enclosure, {"Systems", "Self", "EthernetInterfaces", controllerID});
  // The lambda only records a failure; the refusal is sent after the guard has returned. When the
  // guard itself returns false, the handler stops without writing an answer of its own.
  std::string failure;
  if (!redfishclient::RedfishGuard(c.w, c.r, [&] {
        redfishclient::RedfishReply rep =
            redfishclient::setRedfishRetryingRequest(global::RedfishCredentials(), "PATCH", url, enclosure, body);
        if (!rep.Failed()) return;
        failure = "Port: " + (rep.HasError() ? rep.ErrorMessage() : rep.Reason());
        logx::Warning.Print(failure);
      }))
    return;
  if (!failure.empty()) return refuse(failure);
  httpx::Page200HandlerFuncWithBody(c.w, c.r, std::nullopt);
}

}  // namespace veltrane::network::port
