/*
 * Turns the Redfish values of the element collections into this service's own: a "Status" object
 * into state and health numbers, a named member into a checked list, a text into thousandths. The
 * rule tables are plain data that ApplyStatus walks from the top, so the order of their rows
 * decides the result. Each call also writes to the shared Read, adding error messages and
 * overwriting the last state and health. A malformed list is thrown as InvalidAnswer, whereas a
 * number that cannot be used becomes 0.
 */
#include "redfish/pattern.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "platform/fmt/fmt.h"
#include "redfish/enclosure.h"

namespace veltrane::redfish::detail {

using When = StatusRule::When;

const StatusRule kPowerSupplyStatus{
    .health = {{"OK", When::Any, {}, 5}, {"Warning", When::Any, {}, 10, true}, {"Critical", When::Any, {}, 25, true}},
    .details = StatusRule::Details::NoneOrState,
    .what = "PowerSupply"};

// An absent fan with Health "OK" fails the first row and falls through to the last, giving 65536.
// With "Warning" it still gives 10 and a message, as that row ignores the State.
const StatusRule kFanStatus{.health = {{"OK", When::StateIsNot, "Absent", 5},
                                       {"Warning", When::Any, {}, 10, true},
                                       {"Critical", When::Any, {}, 25, true},
                                       {{}, When::StateIs, "Absent", 65536}},
                            .details = StatusRule::Details::NoneOrState,
                            .what = "Fan"};

// Here "Absent" wins over every Health text, so an empty sensor slot raises no message.
const StatusRule kSensorStatus{.health = {{"OK", When::StateIsNot, "Absent", 5},
                                          {"Warning", When::StateIsNot, "Absent", 10, true},
                                          {"Critical", When::StateIsNot, "Absent", 25, true},
                                          {{}, When::StateIs, "Absent", 65536}},
                               .details = StatusRule::Details::StateUnlessInService,
                               .what = "Sensor"};

// "OK" counts only with "Enabled" or "Absent"; with another State no row matches and the health
// stays 0. A "Starting" expander likewise keeps state 0.
const StatusRule kExpanderStatus{.health = {{"OK", When::StateIs, "Enabled", 5},
                                            {"OK", When::StateIs, "Absent", 65536},
                                            {"Warning", When::Any, {}, 10, true},
                                            {"Critical", When::Any, {}, 25, true}},
                                 .starting = false,
                                 .details = StatusRule::Details::StateUnlessInService,
                                 .what = "Expander"};

std::shared_ptr<cim::Status> ApplyStatus(Read& rd, const StatusRule& rule, const Json& status, const std::string& who,
                                         int64_t* stateOut, int64_t* healthOut) {
  int64_t health = 0, state = 0;
  for (const StatusRule::HealthRow& row : rule.health) {
    if (!row.health.empty() && !StringIs(status, "Health", row.health)) continue;
    if (row.when == When::StateIs && !StringIs(status, "State", row.state)) continue;
    if (row.when == When::StateIsNot && StringIs(status, "State", row.state)) continue;
    health = row.value;
    if (row.message) rd.rd.errors.push_back(fmt::Sprintf("%s %v: %s Status", rule.what, who, row.health));
    break;
  }
  if (StringIs(status, "State", "Enabled"))
    state = 16;
  else if (StringIs(status, "State", "Absent"))
    state = 65543;
  else if (StringIs(status, "State", "StandbyOffline"))
    state = 1;
  else if (rule.starting && StringIs(status, "State", "Starting"))
    state = 3;
  auto s = cim::NewStatus(state, health);
  switch (rule.details) {
    case StatusRule::Details::NoneOrState:
      // A status without a State has state 0, so its detail becomes the text "<nil>".
      s->Details.push_back(state == 16 ? std::string("None") : Text(status, "State"));
      break;
    case StatusRule::Details::StateUnlessInService:
      if (state != 16) s->Details.push_back(Text(status, "State"));
      break;
    case StatusRule::Details::Nothing:
      break;
  }
  if (stateOut) *stateOut = state;
  if (healthOut) *healthOut = health;
  // Overwritten by each member, so after a collection these hold the numbers of the last one read.
  rd.stateStatus = state;
  rd.healthStatus = health;
  return s;
}

const Json* List(const Doc& doc, std::string_view name, std::string_view where) {
  if (!doc) return nullptr;
  return List(*doc, name, where);
}

const Json* List(const Json& doc, std::string_view name, std::string_view where) {
  auto it = doc.find(name);
  if (it == doc.end()) return nullptr;
  // A null member is refused too; only a missing one counts as no list.
  if (!it->is_array()) throw InvalidAnswer(fmt::Sprintf("%s: \"%s\" is not a list", where, name));
  for (const Json& e : *it)
    if (!e.is_object()) throw InvalidAnswer(fmt::Sprintf("%s: an entry of \"%s\" is not an object", where, name));
  // Points into the document, so it is valid only while that document lives unchanged.
  return &*it;
}

int64_t Thousandths(const std::string& text) {
  // strtod would skip leading blanks; they are refused here.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return 0;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  // The whole text must be a number: "12V" and "<nil>" give 0, as does "1e999", which overflows to
  // infinity.
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return 0;
  const double scaled = std::round(v * 1000);
  // Keeps the value inside the int64_t range, since casting a larger double is undefined.
  // "12.0625" scales to 12062.5 and rounds away from zero to 12063.
  if (!std::isfinite(scaled) || scaled >= 9.2e18 || scaled <= -9.2e18) return 0;
  return static_cast<int64_t>(scaled);
}

}  // namespace veltrane::redfish::detail
