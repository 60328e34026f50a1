// Requests below a device's Ports/: the collection and its ports for
// reading, and PUT on one port.
#include <mutex>
#include <thread>

#include "component/base/resource.h"
#include "global/context.h"
#include "global/devicetype.h"
#include "global/servers.h"
#include "global/settings.h"
#include "global/uri.h"
#include "libs/logx/log.h"
#include "component/base/call.h"
#include "libs/netx/httpx/writer.h"
#include "network/port/internal.h"
#include "platform/fmt/fmt.h"

namespace veltrane::network::port {

namespace httpx = netx::httpx;

namespace {

// The 404 text both for an absent collection and for a port that is not in it.
constexpr std::string_view kMissing = "Ports is nil or Ports has no instances.";

// State shared by all requests. The mutex covers restart and restartWait; exs lies outside it, so
// DoInit has to run before requests use the tools.
struct Package {
  logx::ExecSource exs;
  std::mutex mu;  // guards the restart seam
  std::function<void()> restart;
  std::chrono::milliseconds restartWait{5000};
};
Package& pkg() {
  // Never deleted, so it remains usable while static objects are destroyed at exit; the local
  // static also makes the first use from several threads create just one.
  static Package* p = new Package();
  return *p;
}

bool Contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// The port a PUT acts on: the member the request names. (A storage-tree
// collection keeps every member whatever the path names.)
PortPtr Addressed(const Ports& ports, const std::string& compID) {
  // Members that are null or have no Base are passed over, and an unset ID equals no name.
  for (const PortPtr& p : ports.Members)
    if (p && p->Base && p->Base->ID == compID) return p;
  return nullptr;
}

// After an address change the servers start again 5 s later, on the
// blades, unless the change went to a proxied enclosure.
void MaybeRestart(const base::Call& c) {
  using namespace global;
  if (c.facts.proxied || DeviceType == DeviceTIRNN ||
      (DeviceType == DeviceComputeN && c.r.requestURI.find("/Storage/Devices/") != std::string::npos))
    return;
  logx::Warning.Printf("Restarting API servers: %+v", std::string("Veltrane API"));
  std::function<void()> restart;
  std::chrono::milliseconds wait;
  {
    // Both values are copied under the lock, so they belong to the same SetServerRestart call, and
    // the lock is free again during the wait and the restart.
    Package& p = pkg();
    std::lock_guard lock(p.mu);
    // With no function set, the real server restart is used.
    restart = p.restart ? p.restart : [] { global::RestartServers(); };
    wait = p.restartWait;
  }
  // Counted before the thread starts; if the thread did this itself, a waiter could find the group
  // at zero and not wait for the restart.
  global::Ctx().servers.wg.Add(1);
  // Outlives the request on purpose: the answer leaves before the servers
  // restart; the server wait group (ServerWg) is what waits for it.
  std::thread([restart = std::move(restart), wait] {
    std::this_thread::sleep_for(wait);
    // An exception that left the thread's function would end the whole process; logging it here
    // lets control go on to Done.
    try {
      restart();
    } catch (const std::exception& e) {
      logx::Error.Printf("Restarting API servers failed: %s", e.what());
    }
    // Balances the Add above; without it, whoever waits on the group would wait forever.
    global::Ctx().servers.wg.Done();
  }).detach();
}

bool ValidOrigin(int64_t id) {
  return id == cim::NetworkAddressOriginStaticN || id == cim::NetworkAddressOriginDhcpN ||
         id == cim::NetworkAddressOriginDhcpv6N || id == cim::NetworkAddressOriginDhcpv4N;
}

// The end of the adapter name picks the transceiver port: "eth1p0" sets Port0Mode and "eth1p1"
// sets Port1Mode. The other mode stays unset, and setTcvrCfg then leaves it off the command line.
void Transceiver(base::Call& c, const Port& port, int64_t mode) {
  TransceiverSettings settings;
  const std::string& name = port.adapterName;
  if (name.size() < 2) {
    logx::Warning.Printf("ports.Handler no transceiver settings available for adapterName:%s", name);
  } else if (name.ends_with("p0")) {
    settings.Port0Mode = static_cast<uint64_t>(mode);
  } else if (name.ends_with("p1")) {
    settings.Port1Mode = static_cast<uint64_t>(mode);
  } else {
    logx::Warning.Printf("ports.Handler could not decode adapterName to transceiver: %s", name);
  }
  // The Error tests true when the tool failed; the answer is then a 500 with the tool's message.
  if (Error err = setTcvrCfg(settings)) {
    const std::string msg = fmt::Sprintf("Error changing transceiver settings:%+v", err.Message());
    logx::Error.Print(msg);
    return httpx::Page500HandlerFuncWithMessage(c.w, c.r, msg);
  }
  httpx::Page200HandlerFuncWithBody(c.w, c.r, std::nullopt);
}

// Tries the address change first and the transceiver mode second, so a body with a valid
// AddressOrigin and a TransceiverMode changes only the address. A body that leads to neither is
// refused, with hints on the values allowed.
void Put(base::Call& c, const PortsPtr& ports, const std::string& deviceHandle) {
  std::string body;
  if (!c.Body(body, "Body was nil, or error getting body, on PUT/POST")) return;
  Port reqPort;
  if (!c.DecodeBody(body, reqPort, "Port")) return;
  // Presence counts, not content: two empty strings are refused as well.
  if (reqPort.IPv4Address && reqPort.IPv6Address)
    return c.BadRequest("Both IPv4Address and IPv6Address provided, only one address can be changed  per call");

  using namespace global;
  // An AddressOrigin without an ID is treated like a missing one.
  const std::optional<int64_t> origin = reqPort.AddressOrigin ? reqPort.AddressOrigin->ID : std::nullopt;
  if (origin && ValidOrigin(*origin)) {
    switch (DeviceType) {
      case DeviceSaranthBMCBladeN:
        handlerPutNetworkTmq(ports, c, reqPort);
        break;
      case DeviceSaranthStorageBladeN:
        handlerPutNetworkD(ports, c, reqPort);
        break;
      // The only case that needs deviceHandle.
      case DeviceComputeN:
        handlerPutNetworkComputeProxy(ports, c, reqPort, deviceHandle);
        break;
      case DeviceTIRNN:
        handlerPutNetworkTIRN(ports, c, reqPort);
        break;
      default:
        // Returns rather than breaks, so that no restart is scheduled for a device type without
        // address changes.
        return c.BadRequest("Invalid device type for network changes.");
    }
    MaybeRestart(c);
    return;
  }

  std::string hints;
  // An origin outside the four values does not end the request; it adds this hint, and a valid
  // TransceiverMode in the same body is still carried out.
  if (origin)
    hints += fmt::Sprintf("Valid values for AddressOrigin, for this product, are: %d, %d, %d, %d. ",
                          cim::NetworkAddressOriginStaticN, cim::NetworkAddressOriginDhcpN,
                          cim::NetworkAddressOriginDhcpv4N, cim::NetworkAddressOriginDhcpv6N);
  const std::optional<int64_t> mode = reqPort.TransceiverMode ? reqPort.TransceiverMode->ID : std::nullopt;
  if (mode) {
    // Both bounds are exclusive, as the hint below says. A mode within them on any other device
    // type also ends up at that hint.
    if (*mode > TransceiverModeInvalidLower && *mode < TransceiverModeInvalidUpper &&
        (DeviceType == DeviceTollenCrestN || DeviceType == DeviceSaranthStorageBladeN)) {
      PortPtr port = Addressed(*ports, c.id);
      if (!port) return c.Refuse(404, kMissing);
      return Transceiver(c, *port, *mode);
    }
    hints += fmt::Sprintf("Valid range for TransceiverMode, for this product, is: %d < TransceiverMode < %d. ",
                          TransceiverModeInvalidLower, TransceiverModeInvalidUpper);
  }
  c.BadRequest("Put to Ports did not have a valid request. " + hints);
}

// Which device types change ports at all, and the ports they may change.
bool PutGate(base::Call& c, const Ports& ports) {
  using namespace global;
  // True lets the PUT go on; false means that the refusal, a 404 or a 405, has been sent and the
  // caller must only stop.
  switch (DeviceType) {
    case DeviceZantheEMIN:
    case DeviceTollenCrestN:
    case DeviceSaranthStorageBladeN:
    case DeviceTIRNN:
      return true;
    case DeviceSaranthBMCBladeN: {
      PortPtr port = Addressed(ports, c.id);
      if (!port) {
        c.Refuse(404, kMissing);
        return false;
      }
      // On this blade only ports whose adapter name matches the BMC filter may change; other ports
      // get the 405 below.
      if (FilterMatches(std::string(kBMCInterfaceFilter), port->adapterName)) return true;
      logx::Debug.Printf("Cannot modify BMC adapter:%+v", port->adapterName);
      break;
    }
    case DeviceComputeN:
      // A compute device changes ports only through a proxied collection, not its own.
      if (ports.proxied) return true;
      break;
    default:
      break;
  }
  httpx::Page405HandlerFuncWithMessage(c.w, c.r, "", "", c.refused);
  return false;
}

}  // namespace

// True means the 400 has been sent and the caller must stop. One address of either family is
// enough for STATIC, and an empty string counts as no address.
bool RefuseStaticWithoutAddress(base::Call& c, const Port& reqPort) {
  const int64_t origin = reqPort.AddressOrigin ? reqPort.AddressOrigin->ID.value_or(0) : 0;
  if (origin != cim::NetworkAddressOriginStaticN || reqPort.IPv4Address.value_or("") != "" ||
      reqPort.IPv6Address.value_or("") != "")
    return false;
  c.Refuse(400, fmt::Sprintf("Ports Handler PUT call missing input parameter with Address Origin STATIC, reqPort:%+v",
                             reqPort.String()));
  return true;
}

// Gives a reference into the shared state, so a later DoInit shows through it.
const logx::ExecSource& ExecSource() { return pkg().exs; }

void DoInit(const logx::ExecSource& exs) { pkg().exs = exs; }

// An empty restart function brings back the default restart. One that is already waiting keeps the
// function and the time it copied.
void SetServerRestart(std::function<void()> restart, std::chrono::milliseconds wait) {
  Package& p = pkg();
  std::lock_guard lock(p.mu);
  p.restart = std::move(restart);
  p.restartWait = wait;
}

// Passes on only the modes that are set: with Port1Mode alone, the arguments are tcvrcfg,
// -port_1_mode and the number.
Error setTcvrCfg(const TransceiverSettings& settings) {
  std::vector<std::string> args = {"tcvrcfg"};
  if (settings.Port0Mode) {
    args.emplace_back("-port_0_mode");
    args.push_back(std::to_string(*settings.Port0Mode));
  }
  if (settings.Port1Mode) {
    args.emplace_back("-port_1_mode");
    args.push_back(std::to_string(*settings.Port1Mode));
  }
  auto res = ExecSource().LoggedExec(args);
  // The return code alone decides; text on stderr with code 0 is still a success, reported as an
  // empty Error.
  if (res.Err.ReturnCode == 0) return {};
  logx::Error.Printf("%s error:{Stderr:%s ReturnCode:%d}", "tcvrcfg", res.Err.Stderr, res.Err.ReturnCode);
  return Error(res.Err.Stderr);
}

void Handler(const PortsPtr& ports, base::Call& c, const std::string& deviceHandle) {
  const base::Route uc = base::RouteOf(c.r, "Ports");
  // Comes before the test for a missing collection, so a path without its slash is redirected even
  // then.
  if (uc.needsRedirect) return httpx::Page301AddSlash(c.w, c.r);
  const std::string compID = uc.reqID;
  logx::Debug.Printf("CompID in URL:%+v", compID);
  if (!ports) return c.Refuse(404, kMissing);

  // One member left and a name in the path: the request is about that port. A collection that
  // keeps several members is documented as a collection even when a port is named.
  const bool one = !compID.empty() && ports->Members.size() == 1;
  std::shared_ptr<schema::HTTPInformationSchema> documented = collectionHTTPInformationSchema();
  if (one && ports->Members.front()->Base) documented = ports->Members.front()->Base->HTTPInformationSchema;
  // The callbacks refer to this function's locals and parameters, so res must not be kept beyond
  // this call.
  base::Resource res{
      .name = "Ports",
      .target =
          [&](http::Request& req) {
            return base::Target{
                .methods = compID.empty() ? collectionHTTPInformationSchema() : instanceHTTPInformationSchema(req),
                .documented = documented,
                .collection = "Ports",
                .instance = "Port",
                .kind = one ? "instance" : "collection",
                .id = compID,
                // A proxied enclosure's ports are changed without a tag.
                .unconditional = c.facts.proxied};
          },
      .document = [&](base::Call& c) -> schema::Document {
        // HEAD is not looked up, nor is a PUT that c.allowed does not list; such a PUT skips
        // PutGate too.
        const bool named = c.r.method == "GET" || c.r.method == "OPTIONS" ||
                           (c.r.method == "PUT" && Contains(c.allowed, "PUT"));
        // A port that is not there is not found (rather than an empty list),
        // and no change is made to it.
        if (named && !compID.empty() && !Addressed(*ports, compID)) {
          c.Refuse(404, kMissing);
          return {};
        }
        // After the look-up, so a port that does not exist gives 404 and not 405. PutGate has sent
        // its own answer when it returns false.
        if (c.r.method == "PUT" && Contains(c.allowed, "PUT") && !PutGate(c, *ports)) return {};
        // The test for empty is needed: resize(1) on an empty list would add a null port.
        if (c.r.method == "OPTIONS" && !ports->Members.empty()) ports->Members.resize(1);
        if (!compID.empty() && ports->Members.size() == 1) return ports->Members.front();
        if (c.r.method != "OPTIONS") {
          // Descending, by text and not by number: "eth2" comes before "eth10". A port without an
          // ID counts as "" and goes last.
          std::sort(ports->Members.begin(), ports->Members.end(), [](const PortPtr& a, const PortPtr& b) {
            return (a->Base ? a->Base->ID.value_or("") : "") > (b->Base ? b->Base->ID.value_or("") : "");
          });
        }
        return ports;
      },
      .methods = {{"HEAD", base::Access::Read,
                   [](base::Call& c) { httpx::Page200HandlerFuncWithBody(c.w, c.r, std::nullopt); }},
                  {"PUT", base::Access::Admin, [&](base::Call& c) { Put(c, ports, deviceHandle); }}}};
  base::Serve(res, c);
}

void ServeRoute(base::Call& c) {
  using namespace global;
  // The patterns that let everything through, kept for device types without a case below.
  std::string ifaceFilter = ".*", addrFilter = ".*";
  switch (DeviceType) {
    case DeviceNetworkN:
      ifaceFilter = kSwitchInterfaceFilter;
      break;
    case DeviceSaranthStorageBladeN:
      ifaceFilter = kStorageInterfaceFilter;
      addrFilter = kIPv4AddressFilter;
      break;
    case DeviceSaranthBMCBladeN:
      ifaceFilter = kBMCInterfaceFilter;
      addrFilter = kIPv4OrIPv6AddressFilter;
      break;
    default:
      break;
  }
  // HEAD and a bare OPTIONS answer without the host's tools.
  const bool bare = c.r.method == "HEAD" || (c.r.method == "OPTIONS" && c.r.header.Get("Documentation").empty());
  PortsPtr ports = bare ? std::make_shared<Ports>() : NewPorts(c.r, ifaceFilter, addrFilter, false);
  // The empty handle reaches Put, where only the compute case reads it.
  Handler(ports, c, "");
}

http::Handler RouteHandler() {
  // ServeRoute takes every method; which ones exist, and that PUT needs Admin while HEAD needs
  // Read, is settled by the resource in Handler.
  return base::Handler(
      base::Resource{.gate = base::Gate::SignedIn,
                     .name = "Ports",
                     .methods = {{"*", base::Access::Admin, ServeRoute}}});
}

}  // namespace veltrane::network::port
