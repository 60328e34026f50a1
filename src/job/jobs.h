// The Jobs resource: the device's jobs over HTTP. The collection lives at the
// device URI + "Jobs/", one job at the collection URI + its ID + "/". Every
// request builds the collection afresh from the job files of the registry;
// an administrator's asks each job's status hook for fresh progress first
// and records it, anyone else's only reads.
//
//   auto jobs = job::New(r, true);      // device root, first build: registers the route
//   device->Set("Jobs", jobs);          // linked from the device document
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "component/base/base.h"
#include "job/job.h"
#include "libs/cim/records.h"
#include "libs/schema/methods.h"
#include "libs/schema/schema.h"
#include "platform/http/http.h"
#include "platform/json/record.h"
#include "component/base/call.h"

namespace veltrane::job {

// One job as a client sees it.
struct Job : component::base::TreeUsage {
  std::shared_ptr<component::base::Base> Base;  // embedded; its own Status stays empty
  std::optional<std::string> Affected;
  std::optional<std::string> StartTime;
  std::optional<std::string> ElapsedTime;
  std::optional<std::string> Owner;
  SCHEMA_DOC(PercentComplete, std::optional<int64_t>);
  std::shared_ptr<cim::Status> Status;

  // Working state: the registered job the member shows and the return code
  // of its run (absent while it runs).
  StatePtr state;
  std::optional<int64_t> rc;

  std::string Usage(const std::string& tree) override;
  void Documented();
  std::string String() const;

  static constexpr auto JSONFields() {
    using json::Optional;
    return json::Describe(json::Own("Job instance", "Job"), JSON_EMBED(Job, Base), JSON_FIELD(Job, Affected, Optional),
                          JSON_FIELD(Job, StartTime, Optional), JSON_FIELD(Job, ElapsedTime, Optional),
                          JSON_FIELD(Job, Owner, Optional),
                          JSON_DOC(Job, PercentComplete, "Percent complete.", "Percent complete.", Optional),
                          JSON_FIELD(Job, Status, Optional), JSON_INTERNAL(Job, state), JSON_INTERNAL(Job, rc));
  }
  JSON_RECORD(Job);
};
using JobPtr = std::shared_ptr<Job>;

// The jobs of a device.
struct Jobs : component::base::TreeUsage {
  std::shared_ptr<component::base::Bases> Bases;  // embedded
  std::vector<JobPtr> Members;

  std::string Usage(const std::string& tree) override;
  void Documented();
  std::string String() const;

  // Fills the members from the job records (New calls it); `writes`: the
  // record of a successful run is written as complete.
  void Load(http::Request& r, bool writes);
  // The member whose ID equals `jobName` in any letter case.
  JobPtr Find(std::string_view jobName) const;

  // The links-only form: the members go, the link stays.
  void LinksOnly() { Members.clear(); }

  static constexpr auto JSONFields() {
    return json::Describe(json::Own("Jobs instance", "Jobs", "[]object"), JSON_EMBED(Jobs, Bases),
                          JSON_FIELD(Jobs, Members, json::Optional));
  }
  JSON_RECORD(Jobs);
};
using JobsPtr = std::shared_ptr<Jobs>;

// The collection for request `r`: every registered job with a job file (on
// the compute node and the access server only those whose owner is the
// request's device). With registerRoutes the collection's route is
// registered under the request's device. `writes` (by default: an
// administrator signed in for `r`): the status hooks run and what they and
// the collection bring up to date is written to the job files; without it
// the records are shown as read and nothing is written.
JobsPtr New(http::Request& r, bool registerRoutes);
JobsPtr New(http::Request& r, bool registerRoutes, bool writes);

// Serves one request on the collection or a job that passed the gate (the
// device roots hand their sub-route "Jobs" on, on the request's call).
void JobsHandler(component::base::Call& c);

// The handler of the collection's route under a device, behind the gate.
http::Handler RouteHandler();

// Asks a Redfish-proxied enclosure (the request's "IPAddress") whether it is
// up again and closes or reopens job `jobID` accordingly. The address must
// be an IP address or a host name; anything else is refused and logged.
void PingRedfishGetRequest(http::Request& r, const std::string& jobID);

// Method information of the collection and of one job.
// Deletes a finished job's record and answers 204, or 500 naming why the
// record could not be deleted.
void DeleteAnswered(component::base::Call& c, State& st);

std::shared_ptr<schema::HTTPInformationSchema> CollectionHTTPInformationSchema();
std::shared_ptr<schema::HTTPInformationSchema> InstanceHTTPInformationSchema();

}  // namespace veltrane::job

JSON_FIELD_TYPE(std::shared_ptr<veltrane::job::Jobs>);
