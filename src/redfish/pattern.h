// The one pattern of the enclosure's element collections (power supplies,
// fans, sensors, connectors, expanders): the collection's and each member's
// head, links, the instance filter of the request, and the status rows of
// each kind given as data.
//
//   auto c = Collection<element::fan::Fan>(rd, "Fans", element::fan::kSesFans);
//   if (!c) return;                             // the request's component is another
//   Members m(rd, *c);                          // false: only the collection's link
//   for (const Json& entry : list) {
//     auto fan = m.Make(id);
//     fan->Base->Status = ApplyStatus(rd, kFanStatus, Object(entry, "Status", "Fans"), memberID);
//     if (m.Add(fan)) break;                    // the requested member: this list ends
//   }
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "component/base/element.h"
#include "libs/cim/records.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/uri.h"
#include "redfish/read.h"

namespace veltrane::redfish::detail {

// How a kind reads a member's Redfish "Status".
struct StatusRule {
  // The health rows, first match wins: the "Health" text ("" for any) and
  // a condition on the "State" text.
  enum class When { Any, StateIs, StateIsNot };
  struct HealthRow {
    std::string_view health;
    When when = When::Any;
    std::string_view state;
    int64_t value = 0;
    bool message = false;  // "<what> <ID>: <Health> Status" goes to the read's errors
  };
  std::vector<HealthRow> health;
  bool starting = true;  // a "Starting" state row (3)
  // The member's details: "None" in service and the State text otherwise
  // (power supplies, fans), the State text unless in service (expanders,
  // sensors), or nothing.
  enum class Details { NoneOrState, StateUnlessInService, Nothing };
  Details details = Details::Nothing;
  std::string_view what;  // "Fan", the word of the messages
};

extern const StatusRule kPowerSupplyStatus, kFanStatus, kSensorStatus, kExpanderStatus;

// The member's status from its "Status" object; its messages name `who`.
// `state` and `health` are left with the numbers the rows gave.
std::shared_ptr<cim::Status> ApplyStatus(Read& rd, const StatusRule& rule, const Json& status, const std::string& who,
                                         int64_t* state = nullptr, int64_t* health = nullptr);

// The list member `name` of a document: null when the document is absent
// or has no such member; a member that is no list of objects is a fault of
// the read.
const Json* List(const Doc& doc, std::string_view name, std::string_view where);
const Json* List(const Json& doc, std::string_view name, std::string_view where);

// A member value in thousandths: the text parsed as a double, times 1000,
// rounded to the nearest integer (0 when it does not parse or is not finite).
int64_t Thousandths(const std::string& text);

// An association link of member `id` of collection `from` to collection `to`.
inline std::string Association(const Read& rd, std::string_view to, std::string_view from, const std::string& id) {
  return netx::httpx::JoinURLAndURI(rd.deviceURL,
                                    {to, "?" + std::string(from) + "=" + id, "&IPAddress=" + rd.address()});
}

// The collection `name` of the request, stored in the device by the
// caller; null when the request's component is another.
template <class M>
std::shared_ptr<component::base::ElementCollection<M>> Collection(Read& rd, std::string_view name,
                                                                  const component::base::ElementKind& kind) {
  if (!rd.component.empty() && rd.component != name) return nullptr;
  auto c = std::make_shared<component::base::ElementCollection<M>>();
  c->kind = &kind;
  c->Bases = std::make_shared<component::base::Bases>();
  c->Bases->RelativeURI = std::string(name);
  c->Bases->Self = rd.Link({name});
  c->Bases->HTTPInformationSchema = component::base::ElementMethodSchema(component::base::ElementMethods::ReadOnly);
  return c;
}

// The members of one collection as they are read, with the request's
// instance filter.
template <class M>
class Members {
 public:
  Members(Read& rd, component::base::ElementCollection<M>& c, std::string_view name)
      : rd_(rd), c_(c), name_(name) {}

  // Whether the request reads the members (its component, or Full).
  bool Wanted() const { return rd_.component == name_ || rd_.full; }
  // A new member with its head and Self link.
  std::shared_ptr<M> Make(const std::string& id) const {
    auto m = std::make_shared<M>();
    m->Base = std::make_shared<component::base::Base>();
    m->Base->ID = id;
    m->Base->Self = rd_.Link({name_, id});
    m->Base->HTTPInformationSchema = component::base::ElementMethodSchema(component::base::ElementMethods::ReadOnly);
    m->link = {c_.kind};
    return m;
  }
  // Adds a complete member as the request selects: true when it was the
  // member requested (the list being read ends there).
  bool Add(const std::shared_ptr<M>& m) {
    const std::string& id = m->Base->ID.value();
    if (rd_.componentID.empty()) {
      c_.Members.push_back(m);
      return false;
    }
    if (rd_.componentID != id) return false;
    c_.Members = {m};
    return true;
  }

 private:
  Read& rd_;
  component::base::ElementCollection<M>& c_;
  std::string_view name_;
};

}  // namespace veltrane::redfish::detail
