// The rule text of the stored policies: one rule of the rule language per
// policy rule, and the rule that switches off the rules of disabled
// policies.
#pragma once

#include <string>
#include <vector>

#include "platform/error/error.h"
#include "policy/policy.h"

namespace veltrane::policy::policyengine {

// The text of a policy's rules. Each rule is named by its Name followed by
// `id`; quoted texts escape '"' and '\'; a piece outside its documented form
// (member, operator, joiner, action, a Name not of [A-Za-z_][A-Za-z0-9_]*,
// a condition with no value or several, a when-clause that would end in a
// joiner) refuses the policy with an error naming the rule. With the policy
// disabled, the names of its rules are appended to `disableRules` (when
// given) as they are completed. policyType 1 makes the actions say
// "system", else "user".
Error MakeRule(const std::vector<Rule>& rules, const std::string& id, bool isEnabled,
               std::vector<std::string>* disableRules, int64_t policyType, std::string& text);

// The rule "RunMeFirstid": salience 99999, always true, it retracts every
// rule of `disableRules` and itself.
std::string MakeDisableRules(const std::vector<std::string>& disableRules);

}  // namespace veltrane::policy::policyengine
