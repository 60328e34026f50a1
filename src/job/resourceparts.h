// What the device jobs resource and the system jobs resource answer alike:
// the documentation a caller without credentials gets, and the document of
// a request once its collection is built and its job found.
#pragma once

#include <memory>

#include "component/base/base.h"
#include "component/base/call.h"
#include "libs/cim/records.h"
#include "libs/schema/document.h"

namespace veltrane::job::parts {

// The target of a request for the jobs or one job ("Jobs" then its ID);
// `logPrefix` leads the debug line, `redirect` says whether a path without
// its last "/" is redirected (else it is not found).
component::base::Target TargetOf(http::Request& r, std::string_view logPrefix, bool redirect);

// What one request works on: the collection as built, and the job it names.
template <class Jobs, class Job>
struct Work {
  std::shared_ptr<Jobs> jobs;
  std::shared_ptr<Job> job;
};

// The documentation an OPTIONS without credentials gets: that of a job and
// of the collection as such, never the jobs themselves.
template <class Jobs, class Job>
schema::Document DocumentationOnly(bool one) {
  auto m = std::make_shared<Job>();
  m->Base = std::make_shared<component::base::Base>();
  m->Status = cim::NewStatus(cim::SystemStateUnknownN, cim::HealthUnknownN);
  if (one) return m;
  auto jobs = std::make_shared<Jobs>();
  jobs->Bases = std::make_shared<component::base::Bases>();
  jobs->Members.push_back(m);
  return jobs;
}

// Keeps the work for the method function and gives the document: the job
// the request names, else the collection (OPTIONS documents it with its
// first member only).
template <class Jobs, class Job>
schema::Document Answer(component::base::Call& c, const std::shared_ptr<Work<Jobs, Job>>& work, bool one) {
  c.Keep(work);
  if (c.r.method == "OPTIONS") {
    if (work->jobs->Members.size() > 1) work->jobs->Members.resize(1);
    if (one) return work->job;
    return work->jobs;
  }
  if (one && work->jobs->Members.size() == 1) return work->job;
  return work->jobs;
}

}  // namespace veltrane::job::parts
