// The Policies resource of the access server and its stores: the document
// "Policies" of the search engine's "tirn-data" index and the file
// policies.json (0644). A changing request loads, changes and saves under
// one lock, so concurrent changes are applied one after the other.
//
//   policy::DoInit();                                  // start-up, once
//   auto p = policy::NewPolicies(r, true);             // the device document's copy
//   auto [stored, err] = policy::Load({});              // the engine's read
#pragma once

#include <functional>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <utility>
#include <vector>

#include "component/base/call.h"
#include "platform/error/error.h"
#include "platform/http/http.h"
#include "policy/policy.h"

namespace veltrane::policy {

using PoliciesPtr = std::shared_ptr<Policies>;

// Guards the stores: every save, and a changing request's whole
// load-change-save.
std::mutex& policiesMutex();

// The stored collection: with a search engine its document only, else the
// file. The error tells that the stored collection could not be read (a
// failed or undecodable read; an absent document or file is no error):
// the collection is then empty and must not be written back.
std::pair<PoliciesPtr, Error> Load(std::stop_token ctx);

// Writes the collection (Members emptied first) to the search engine when
// connected and, with writeFile, to policies.json. The caller holds
// policiesMutex.
Error save(Policies& p, bool writeFile, std::stop_token ctx);

// The collection of request `r` (only the member a request ID names); with
// registerRoutes the route is registered.
PoliciesPtr NewPolicies(http::Request& r, bool registerRoutes);

// Empties the stored collection in the search engine (hidden entries stay);
// the file goes with the factory reset's file clean-up.
void RemovePoliciesFR();

// The check that the rule text can be written for a policy's rules (set by
// the policy engine at start-up; unset, every rule list passes).
void SetRuleCheck(std::function<Error(const std::vector<Rule>&)> check);

// Serves one request that passed the gate.
void Handler(component::base::Call& c);
// The handler of the route under the device, behind the gate.
http::Handler RouteHandler();

// The current time as "LastUpdated" holds it (settable for tests).
void SetClock(std::function<std::chrono::system_clock::time_point()> now);
std::chrono::system_clock::time_point Now();

}  // namespace veltrane::policy
