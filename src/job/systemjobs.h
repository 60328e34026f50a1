// The jobs resource of the access server: /System/Jobs/ lists the system
// jobs (job::Systems()) that have a job file, /System/Jobs/<ID>/ shows one and deletes a
// finished one. Every read builds the collection afresh. An administrator's
// read runs each job's status hook first and records the outcome, so that
// read is what advances several operations; anyone else's read shows the
// records as they are and changes nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "component/base/base.h"
#include "component/base/call.h"
#include "job/job.h"
#include "libs/auth/gate.h"
#include "libs/cim/records.h"
#include "libs/schema/methods.h"
#include "libs/schema/schema.h"
#include "platform/http/http.h"
#include "platform/json/record.h"

namespace veltrane::job::systemjobs {

// One job as a client sees it.
struct Job : schema::OptionsDocumentation {
  std::shared_ptr<component::base::Base> Base;  // embedded; its own Status gives way to the job's
  std::optional<std::string> StartTime;
  std::optional<std::string> ElapsedTime;
  std::optional<std::string> Owner;
  SCHEMA_DOC(PercentComplete, std::optional<int64_t>);
  std::shared_ptr<cim::Status> Status;

  job::StatePtr state;  // the registered job it shows

  std::string Info() override;
  std::string String() const;

  static constexpr auto JSONFields() {
    using json::Optional;
    return json::Describe(json::Own("Job instance", "Job"), JSON_EMBED(Job, Base),
                          JSON_FIELD(Job, StartTime, Optional), JSON_FIELD(Job, ElapsedTime, Optional),
                          JSON_FIELD(Job, Owner, Optional),
                          JSON_DOC(Job, PercentComplete, "Percent complete.", "Percent complete.", Optional),
                          JSON_FIELD(Job, Status, Optional), JSON_INTERNAL(Job, state));
  }
  JSON_RECORD(Job);
};
using JobPtr = std::shared_ptr<Job>;

// The collection.
struct Jobs : schema::OptionsDocumentation {
  std::shared_ptr<component::base::Bases> Bases;  // embedded
  std::vector<JobPtr> Members;

  std::string Info() override;
  std::string String() const;

  // Fills every member from its job (New calls it); `writes`: the records
  // are brought to their shown form in the files too.
  void Load(bool writes);
  // The member whose ID equals `systemjobName` in any letter case.
  JobPtr Find(std::string_view systemjobName) const;

  static constexpr auto JSONFields() {
    return json::Describe(json::Own("Jobs collection", "Jobs", "[]object"), JSON_EMBED(Jobs, Bases),
                          JSON_FIELD(Jobs, Members, json::Optional));
  }
  JSON_RECORD(Jobs);
};
using JobsPtr = std::shared_ptr<Jobs>;

// The collection for request `r`; with registerRoutes its route is
// registered too. `writes` (by default: an administrator signed in for
// `r`): each job's status hook runs first and what it and the collection
// bring up to date is written to the job files; without it the records are
// shown as read, no hook runs and nothing is written.
JobsPtr New(http::Request& r, bool registerRoutes);
JobsPtr New(http::Request& r, bool registerRoutes, bool writes);

// The handler of the route, with its gate (administrators change, everyone
// signed in reads).
const http::Handler& Handler();
// Serves one request that passed the gate, on the request's call.
void JobsHandler(component::base::Call& c);
// The same as the gate's authenticated entry.
void AuthHandlerFunc(http::ResponseWriter& w, auth::AuthRequest& ar);

// The route of the resource.
inline constexpr std::string_view kRoute = "/System/Jobs/";

// The answer of a request for a job that is not there (and of every request
// on a device type without system jobs).
inline constexpr std::string_view kNotFound = "Jobs is nil or Jobs has no instances.";

}  // namespace veltrane::job::systemjobs
