/*
 * Writes stored policy rules as text in the language the rule engine parses. MakeRule hands each
 * rule to WriteRule, which checks the pieces while appending them, and the first refusal discards
 * the whole batch. Names of rules that are switched off are gathered in a list, from which
 * MakeDisableRules writes one more rule that retracts them, so it has to be called after the list
 * is complete.
 */
#include "policy/policyengine/ruletext.h"

#include "libs/logx/log.h"
#include "platform/fmt/fmt.h"
#include "policy/policyengine/devicefact.h"

namespace veltrane::policy::policyengine {

namespace {

// Escapes just the quote and the backslash, which is enough for the lexer to read back the same
// characters; line breaks pass through unchanged.
void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

// The same form as the lexer's identifiers, since a rule name stands unquoted after "rule".
bool RuleNameForm(std::string_view s) {
  if (s.empty()) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(s[0])) return false;
  for (char c : s)
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

bool OneOf(std::string_view s, std::initializer_list<std::string_view> list) {
  for (std::string_view v : list)
    if (s == v) return true;
  return false;
}

Error NotInForm(std::string_view piece, std::string_view rule) {
  return fmt::Errorf("%s not in its documented form, rulename: %s", piece, rule);
}

// One rule's text appended to `out`, or the refusal.
Error WriteRule(const Rule& r, const std::string& id, int64_t policyType, std::string& out) {
  if (!r.Name || r.Name->empty()) return Error("rule name can not be empty");
  const std::string& name = *r.Name;
  if (!r.Description) return fmt::Errorf("description can not be empty, rulename: %+v", name);
  if (!r.Salience) return fmt::Errorf("salience value can not be empty, rulename: %+v", name);
  const std::string ruleName = name + id;
  // Checking the joined name as well covers the id, which becomes part of the same identifier.
  if (!RuleNameForm(name) || !RuleNameForm(ruleName)) return NotInForm("rule name", name);
  out += "rule ";
  out += ruleName;
  out += ' ';
  AppendQuoted(out, *r.Description);
  out += " salience ";
  out += std::to_string(*r.Salience);
  out += " {\n\twhen\n\t\t";

  static const std::vector<Condition> kNone;
  const std::vector<Condition>& conds = r.Conditions ? *r.Conditions : kNone;
  // A rule without conditions gets the constant, because the parser requires an expression after
  // "when"; such a rule holds for every fact.
  if (conds.empty()) out += "true";
  for (std::size_t i = 0; i < conds.size(); ++i) {
    const Condition& c = conds[i];
    if (!c.Member || c.Member->empty()) return fmt::Errorf("condition member can not be empty, rulename: %+v", name);
    // The loader would accept an unknown member, but its comparison could never hold, so the rule
    // is refused here.
    if (FactFieldIndex(*c.Member) < 0) return NotInForm("condition member", name);
    if (!c.Operator || c.Operator->empty())
      return fmt::Errorf("condition operator can not be empty, rulename: %+v", name);
    if (!OneOf(*c.Operator, {"==", "!=", ">", "<", ">=", "<="})) return NotInForm("condition operator", name);
    if (c.ValueBool && *c.Operator != "==")
      return fmt::Errorf("with bool value only '==' operator is possible, rulename: %+v", name);
    // Exactly one value: two would not parse and spoil the whole file.
    if (int(c.ValueInt.has_value()) + int(c.ValueString.has_value()) + int(c.ValueBool.has_value()) != 1)
      return NotInForm("condition value", name);
    out += "TIRN.";
    out += *c.Member;
    out += ' ';
    out += *c.Operator;
    out += ' ';
    if (c.ValueInt) out += std::to_string(*c.ValueInt);
    if (c.ValueString) AppendQuoted(out, *c.ValueString);
    if (c.ValueBool) out += *c.ValueBool ? "true" : "false";
    if (!c.IsEnd) return fmt::Errorf("end value can not be empty, rulename: %+v", name);
    // The end mark closes the clause, and conditions after it are not written.
    if (*c.IsEnd) break;
    if (conds.size() == 1) return fmt::Errorf("only one condition given with end value true, rulename: %+v", name);
    if (!r.ConditionsOperator)
      return fmt::Errorf("end value is true but no conditionsOperator found, rulename: %+v", name);
    if (i >= r.ConditionsOperator->size()) break;
    // Operator i joins condition i to condition i + 1: two conditions need one operator, and the
    // second condition carries the end mark.
    const std::string& joiner = (*r.ConditionsOperator)[i];
    if (!OneOf(joiner, {"&&", "||"})) return NotInForm("conditions operator", name);
    // A joiner with no condition after it would end the clause: the file
    // would not load.
    if (i + 1 >= conds.size()) return NotInForm("condition end", name);
    out += ' ';
    out += joiner;
    out += " \n\t\t";
  }

  out += "\n\tthen\n\t\t";
  const char* who = policyType == kSystemDefined ? "system" : "user";
  {
    for (const ActionMethod& a : r.ActionMethods) {
      if (!a.Name || a.Name->empty()) return fmt::Errorf("ActionMethods name can not be empty, rulename: %+v", name);
      if (!OneOf(*a.Name, {"SendMail", "SendTrap"})) return NotInForm("action method", name);
      out += "TIRN.";
      out += *a.Name;
      out += '(';
      // The action receives the name without the id, whereas the rule itself and its own Retract
      // use the joined name.
      AppendQuoted(out, name);
      out += ',';
      AppendQuoted(out, *r.Description);
      out += ',';
      AppendQuoted(out, who);
      out += ");\n\t\t";
    }
  }
  if (r.RetractMethod) {
    // These names are written as given, with no id added. The entries MakeRule puts in the disable
    // list already carry theirs.
    for (const std::string& other : *r.RetractMethod) {
      out += "Retract(";
      AppendQuoted(out, other);
      out += ");\n\t\t";
    }
  }
  // Without this the rule would still be active and holding after its run, and Execute would
  // repeat its actions until the cycle limit.
  out += "Retract(";
  AppendQuoted(out, ruleName);
  out += ");\n\t\t";
  if (r.Log) {
    out += "Log(";
    AppendQuoted(out, *r.Log);
    out += ");";
  }
  out += "\n}\n\n";
  return {};
}

}  // namespace

// The text is cleared first and set only after the last rule, so a refusal leaves it empty, never
// partly written.
Error MakeRule(const std::vector<Rule>& rules, const std::string& id, bool isEnabled,
               std::vector<std::string>* disableRules, int64_t policyType, std::string& text) {
  text.clear();
  std::string out;
  for (const Rule& r : rules) {
    if (Error err = WriteRule(r, id, policyType, out)) return err;
    // A disabled rule is still written to the text; only its full name is noted, for example
    // "Disk" with id "7" as "Disk7", to match the name in the text.
    if (!isEnabled && disableRules) {
      disableRules->push_back(*r.Name + id);
      logx::Info.Printf("disable rule added = %s", *r.Name);
    }
  }
  text = std::move(out);
  return {};
}

// The rule has no conditions, so it always holds, and its high salience puts it ahead of rules
// with a lower one; those it names are inactive before their turn comes. The error is dropped
// because the fixed name, description and salience pass the checks in WriteRule, and retract names
// are not checked.
std::string MakeDisableRules(const std::vector<std::string>& disableRules) {
  for (const std::string& name : disableRules) logx::Info.Printf("Disabling rule = %s", name);
  Rule first;
  first.Name = "RunMeFirst";
  first.Description = "List of disabled rules";
  first.Salience = 99999;
  first.RetractMethod = disableRules;
  std::string text;
  (void)MakeRule({first}, "id", true, nullptr, kSystemDefined, text);
  return text;
}

}  // namespace veltrane::policy::policyengine
