/*
 * Builds the answer to the doorbell URI and reads such answers back. NewQuery takes the device
 * list from NewDevices, reruns host-address discovery when one is set, adds links and the
 * information document, then removes what this device type does not show. NewDevicesFromQuery goes
 * the other way, decoding an answer's body and handing back its device list. The function that
 * supplies the members is process-wide state, replaced by SetDeviceMembers and read under a mutex.
 */
#include "system/query.h"

#include <mutex>

#include "global/devicetype.h"
#include "global/context.h"
#include "global/settings.h"
#include "libs/goutil/goutil.h"
#include "libs/logx/exec.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/uri.h"
#include "platform/fmt/fmt.h"
#include "platform/sync/notices.h"

namespace veltrane::system {

namespace {

// Guards deviceMembers for the time of a copy or a replacement, not while the function runs.
std::mutex membersMu;
DeviceMembersFunc deviceMembers;


}  // namespace

// A request that has already copied the old function finishes with it; later ones use the new one.
// An empty function leaves the member list as device::NewDevices made it.
void SetDeviceMembers(DeviceMembersFunc f) {
  std::lock_guard lock(membersMu);
  deviceMembers = std::move(f);
}

device::DevicesPtr NewDevices(http::Request& r) {
  device::DevicesPtr d = device::NewDevices();
  d->Self = netx::httpx::JoinURLAndURI(netx::httpx::ProtocolHostPort(r), {"Devices"});
  // Built once, on the first call, and shared by every list returned here, so a change made
  // through one answer would show in all of them.
  static const auto methods = schema::NewHTTPInformationSchema(
      {403, 405, 429}, {}, {200, 304, 401, 403, 404, 429}, {}, {200, 401, 403, 404, 429}, {}, {200, 403, 404, 429}, {},
      {403, 405, 429}, {}, {403, 405, 429}, {});
  d->HTTPInformationSchema = methods;
  DeviceMembersFunc members;
  {
    std::lock_guard lock(membersMu);
    members = deviceMembers;
  }
  // Called on the copy with membersMu released, so a slow function does not hold up other requests
  // and one that calls SetDeviceMembers does not deadlock.
  if (members) d->Members = members(r);
  // NewQuery dereferences each member without a check, so null entries have to go here.
  std::erase(d->Members, nullptr);
  d->SetWriteOnlyToNil();
  return d;
}

// When the body does not decode, the error is logged and returned with a null list.
std::pair<device::DevicesPtr, Error> NewDevicesFromQuery(std::string_view body) {
  Query q;
  if (Error err = json::Unmarshal(body, q)) {
    logx::Error.Printf("Error unmarshalling query response: %s", err);
    return {nullptr, err};
  }
  return {q.Devices, {}};
}

// Each call returns the same shared object. Its lists have no 401, unlike those in NewDevices,
// which fits a doorbell that passes no gate.
std::shared_ptr<schema::HTTPInformationSchema> QueryHTTPInformationSchema() {
  static const auto methods =
      schema::NewHTTPInformationSchema({403, 405, 429}, {}, {200, 304, 403, 404, 429}, {}, {200, 403, 404, 429}, {},
                                       {200, 304, 403, 404, 429}, {}, {403, 405, 429}, {}, {403, 405, 429}, {});
  return methods;
}

std::shared_ptr<Query> NewQuery(http::Request& r) {
  auto q = std::make_shared<Query>();
  // The storage nodes and the host's addresses are checked against one look
  // at the kernel's notices, taken now that the request is here.
  sync::Notices::Look look;
  {
    // The doorbell passes no gate: its device list is built from what the
    // service keeps, and starts no command of its own.
    logx::KeptFacts kept;
    // The inner block ends the life of `kept` before address discovery starts, while `look` stays
    // in force for both.
    q->Devices = NewDevices(r);
  }
  if (global::Ctx().settings.ipDiscovery) global::Ctx().settings.ipDiscovery();
  // What changes from read to read, and the service details, stay out of
  // the doorbell's answer.
  for (const auto& m : q->Devices->Members) {
    // Values and their schemas go together, so no schema describes a missing value. The resets act
    // on the objects the members function returned: any other holder of those pointers sees the
    // change.
    m->PowerThrottled.reset();
    m->PowerThrottledSchema.reset();
    m->PredictedLifeLeftPercent.reset();
    m->PredictedLifeLeftPercentSchema.reset();
    m->RemainingCapacity.reset();
    m->RemainingCapacitySchema.reset();
    m->Set("Support", std::shared_ptr<device::Support>());
    m->TotalCapacity.reset();
    m->TotalCapacitySchema.reset();
    m->Hostname.reset();
    m->HostnameSchema.reset();
  }

  const std::string base = netx::httpx::ProtocolHostPort(r);
  q->Self = netx::httpx::JoinURLAndURI(base, {"Query"});
  q->SystemQuery = netx::httpx::JoinURLAndURI(base, {"System", "Query"});
  q->SystemGroups = netx::httpx::JoinURLAndURI(base, {"System", "Groups"});
  q->SystemJobs = netx::httpx::JoinURLAndURI(base, {"System", "Jobs"});
  q->InformationStructure = informationStructure::New(r, "Query", false);

  q->HTTPInformationSchema = QueryHTTPInformationSchema();

  // The API information document as this device type shows it. Its
  // directory record is this request's own copy.
  auto& info = *q->InformationStructure;
  if (global::DeviceType == global::DeviceTIRNN) {
    info.Discovery.reset();
    info.LDAPSettings.reset();
    if (info.Orchestration) info.Orchestration->ApplicationsInstalled.reset();
  } else {
    // The group and job links set above survive only on DeviceTIRNN; SystemQuery stays on every
    // type.
    q->SystemGroups.reset();
    q->SystemGroupsSchema.reset();
    q->SystemJobs.reset();
    q->SystemJobsSchema.reset();
    info.Discovery.reset();
    info.Orchestration.reset();
    // Here the LDAP record stays, stripped of server, domain name and groups, whereas DeviceTIRNN
    // drops it whole.
    if (info.LDAPSettings) {
      info.LDAPSettings->Server.reset();
      info.LDAPSettings->ServerSchema.reset();
      info.LDAPSettings->DomainName.reset();
      info.LDAPSettings->DomainNameSchema.reset();
      info.LDAPSettings->Groups.clear();
    }
  }
  return q;
}

std::string Query::String() const { return goutil::PrettyJSON(json::MarshalIndent(*this)); }

std::string Query::Info() {
  std::string out;
  out += "\nResource:    Query\n";
  out += "URI:         /Query/\n";
  out += "Description: The Veltrane API answers a generic doorbell URI: query a host and port to learn what kind\n";
  out += "             of device or component is available there. A Varnex-based device can also discover all\n";
  out += "             other participating Varnex-based devices, which gives a dynamic list of devices managed\n";
  out += "             through one device as the single point of management.\n";
  out += "Usage:       Use the allowed HTTP methods listed below with proper attributes on the Query resource.\n";
  return out;
}

JSON_RECORD_DEFINE(Query)

}  // namespace veltrane::system
