// The policy-engine loop of the access server: the stored policies become
// rule text (rules.grl, 0644), and every cycle the device documents that
// discovery appended to the data stream become facts the rules run on; a
// rule that holds mails or traps through the notification targets.
//
//   policyengine::DoInit();     // start-up: the rule-text check of the Policies resource
//   policyengine::Start();      // type 17 with a search engine: the loop's task
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/error/error.h"
#include "policy/policyengine/devicefact.h"
#include "policy/policyengine/ruleengine.h"

namespace veltrane::policy::policyengine {

// Lets the Policies resource refuse rules the rule text cannot carry.
void DoInit();

// Starts RunPolicyEngine on a task of its own (once); it is stopped and
// joined when the process ends.
void Start();

// The loop; returns when the search-engine connection is gone or `stop` is
// requested.
void RunPolicyEngine(std::stop_token stop);

// The pause between cycles and before a retried build (60 s).
void SetPause(std::chrono::milliseconds pause);

// The facts of one document, per kind.
DeviceFact FillDevice(const nlohmann::json& device);
DeviceFact FillConnector(const nlohmann::json& c, const std::string& parentType);
DeviceFact FillController(const nlohmann::json& c, const std::string& parentType);
DeviceFact FillExpander(const nlohmann::json& c, const std::string& parentType);
DeviceFact FillMedia(const nlohmann::json& c, const std::string& parentType);
DeviceFact FillPort(const nlohmann::json& c, const std::string& parentType);
DeviceFact FillSensor(const nlohmann::json& c, const std::string& parentType);
DeviceFact FillFan(const nlohmann::json& c, const std::string& parentType);

// The window "inv" ("-<minutes>m") back from now: its end (now) and start,
// as RFC 3339 texts in UTC.
Error CalculateTimeRange(std::string_view inv, std::chrono::system_clock::time_point now, std::string& end,
                         std::string& start);

// What the actions hand on: SendNotification(notiType, text, rule,
// policyType, trap values). Settable so that a benchmark counts instead of
// sending.
using Notify = std::function<void(const std::string& notiType, const std::string& text, const std::string& rule,
                                  const std::string& policyType,
                                  const std::optional<std::map<std::string, std::string>>& trapValues)>;
void SetNotify(Notify n);

// The two actions of a fact.
void SendMail(const DeviceFact& f, const std::string& ruleName, const std::string& key,
              const std::string& policyType);
void SendTrap(const DeviceFact& f, const std::string& ruleName, const std::string& key,
              const std::string& policyType);

// Runs the rules once on one fact, its actions through SendMail/SendTrap.
Error ExcuteEngine(const DeviceFact& df, const KnowledgeBase& kb);

// The facts of one full-inventory document (the device, then its
// components), each run through `run` in order; a failed run ends that
// component list.
void FactsOfFullInventory(const nlohmann::json& device, const std::function<Error(const DeviceFact&)>& run);

}  // namespace veltrane::policy::policyengine
