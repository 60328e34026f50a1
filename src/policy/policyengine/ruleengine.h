// The rule engine the policy engine runs: a parser of the rule text that
// ruletext.h writes, and an executor over one device fact.
//
//   policyengine::KnowledgeBase kb;
//   if (Error err = kb.Load(text)) ...;            // the whole text or nothing
//   Error err = policyengine::Execute(kb, fact, [&](std::string_view method,
//                                                   const std::vector<std::string>& args) -> Error {...});
//
// The language: rules of the form
//   rule <name> "<description>" salience <integer> {
//     when <expression>
//     then <statement>; ...
//   }
// An expression is "true", "false" or comparisons "TIRN.<field> <op>
// <literal>" (op one of == != > < >= <=; literals integers, "texts", true,
// false) joined by "&&" and "||"; "&&" binds tighter than "||". Statements
// are "TIRN.<method>(<literals>)", "Retract("<rule name>")" and
// "Log("<text>")". In texts, a backslash makes the next character plain.
//
// One execution: every rule starts active; in each cycle the active rule of
// highest salience whose when-clause holds (the earlier in the text among
// equals) runs its then-clause. Retract makes a rule inactive for the rest
// of the execution. It ends when no active rule holds, and fails when a
// then-clause fails or more than `cycleLimit` cycles would be needed. A
// comparison of mismatched types or of an unknown field does not hold.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error/error.h"
#include "policy/policyengine/devicefact.h"

namespace veltrane::policy::policyengine {

class KnowledgeBase {
 public:
  // Parses the whole text; on an error nothing is kept.
  Error Load(std::string_view text);
  std::size_t Size() const { return rules_.size(); }

  // What the executor needs; built by Load.
  using Literal = std::variant<int64_t, std::string, bool>;
  struct Comparison {
    int field = -1;  // index of the fact field; -1: none of that name
    std::string fieldName;
    enum class Op { Eq, Ne, Gt, Lt, Ge, Le } op = Op::Eq;
    Literal value;
    std::optional<bool> constant;  // "true" or "false" alone
  };
  // An or of ands.
  using Expression = std::vector<std::vector<Comparison>>;
  struct Statement {
    enum class Kind { Call, Retract, Log } kind = Kind::Call;
    std::string name;  // method, rule to retract, or the log text
    std::ptrdiff_t target = -1;  // Retract: the rule's index (-1: no such rule)
    std::vector<std::string> args;
    std::vector<Literal> literals;
  };
  struct Rule {
    std::string name;
    std::string description;
    int64_t salience = 0;
    Expression when;
    std::vector<Statement> then;
  };
  const std::vector<Rule>& Rules() const { return rules_; }
  // Rule indices by salience, highest first, text order among equals.
  const std::vector<std::size_t>& Order() const { return order_; }

 private:
  std::vector<Rule> rules_;
  std::vector<std::size_t> order_;
};

// A method call of a then-clause on the fact ("SendMail" with its texts);
// an error fails the execution.
using MethodCall = std::function<Error(std::string_view method, const std::vector<std::string>& args)>;

inline constexpr int kDefaultCycleLimit = 5000;

Error Execute(const KnowledgeBase& kb, const DeviceFact& fact, const MethodCall& call,
              int cycleLimit = kDefaultCycleLimit);

}  // namespace veltrane::policy::policyengine
