// The collections of enclosure elements (connectors, expanders, slots, fans,
// power supplies, sensors, controllers): one shape for all of them. A kind
// is a member record and a constant ElementKind that states its names, its
// method columns and how it departs from the common frame; the frame builds
// the collection from the element list of the status page, answers every
// request (301, 404, HEAD, the OPTIONS forms, the entity tag, 405) through
// the method dispatcher of resource.h, and writes the usage texts.
//
// Adding a kind (a read-only one; see element/connector for the whole file):
//
//   struct Widget : schema::OptionsDocumentation {   // the member record
//     std::shared_ptr<base::Base> Base;              // embedded, first
//     SCHEMA_DOC(Colour, std::optional<std::string>);  // own fields: unset left out
//     base::ElementLink link;                        // the frame's, for the usage text
//     std::string Info() override { return link.Usage(); }
//     std::string InfoFor(const http::Request& r) override { return link.Usage(&r); }
//     static constexpr json::RecordDoc kCollectionDoc = json::Own("Widgets collection.", "Widgets", "[]object");
//     static constexpr auto JSONFields() {
//       return json::Describe(json::Own("Widget instance.", "Widget"), JSON_EMBED(Widget, Base),
//                             JSON_DOC(Widget, Colour, "Widget colour.", "Colour", json::Optional),
//                             JSON_INTERNAL(Widget, link));
//     }
//     JSON_RECORD(Widget);
//   };
//   using Widgets = base::ElementCollection<Widget>;
//   extern template struct base::ElementCollection<Widget>;   // compiled once, in widget.cpp
//
//   // widget.cpp
//   #include "component/base/element_impl.h"
//   template struct base::ElementCollection<Widget>;
//   JSON_RECORD_DEFINE(Widget)
//   constexpr base::ElementKind kWidgets{.collection = "Widgets", .instance = "Widget"};
//   std::shared_ptr<Widgets> New(http::Request& r, const enclosure::SesEnclosure* enc) {
//     if (!enc) return nullptr;
//     auto c = base::NewElements<Widget>(r, kWidgets, enc, base::Elements(page02->ElementWidgets));
//     for (auto& m : c->Members) m->Colour = ...;   // from the element at m->Base->SourceIndex
//     return c;
//   }
//   void Handler(const std::shared_ptr<Widgets>& c, base::Call& call) {
//     base::ServeElements(c, kWidgets, call);       // a kind with PUT passes its function
//   }
//
// A departure is a field of ElementKind (a PUT column, a 405 that lists the
// collection's methods, a tag taken without moving readings) or of
// ElementActions (the PUT function), never a copy of the frame.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "component/base/resource.h"
#include "component/base/storage.h"
#include "libs/enclosure/enclosure.h"
#include "component/base/call.h"
#include "libs/schema/methods.h"
#include "libs/schema/schema.h"
#include "platform/http/http.h"
#include "platform/json/record.h"

namespace veltrane::component::base {

// The two method columns of the element collections: read-only (GET, HEAD,
// OPTIONS) and with PUT.
enum class ElementMethods { ReadOnly, WithPut };
std::shared_ptr<schema::HTTPInformationSchema> ElementMethodSchema(ElementMethods column);

// What a kind of element collection is, and how it departs from the frame.
struct ElementKind {
  std::string_view collection;  // its name in the path and in usage texts ("Slots")
  std::string_view instance;    // a member's name in usage and method texts ("Slot")
  // The columns: allowed methods of a member request (the collection's are
  // always read-only), and those documented by the collection and by each
  // member.
  ElementMethods instanceMethods = ElementMethods::ReadOnly;
  ElementMethods storedCollection = ElementMethods::ReadOnly;
  ElementMethods storedMember = ElementMethods::ReadOnly;
  // Every 405 lists the collection's documented methods, also on a member.
  bool refuseWithCollectionMethods = false;
  // The entity tag is taken over this text made from the data form (the
  // document without its moving readings); null: the data form itself.
  std::string (*tagBasis)(const std::string& data) = nullptr;
  // A PUT on a member is carried out although the allowed methods (and the
  // Allow header) leave it out.
  bool putBeyondAllowed = false;
  // OPTIONS without a "Documentation" header answers the compact
  // documentation, not the headers alone.
  bool optionsAlwaysDocumented = false;
  // The member ID of the instance usage text's examples, and what that
  // text adds after its GET example ("{URL}" stands for the example
  // member's URL).
  std::string_view exampleMember = "ID_0";
  std::string_view instanceExamples{};
};

// The usage text of a kind's collection (instance false) or member, for the
// request it answers (its tree word and proxy state); null request: the
// words of a request that is not proxied.
std::string ElementUsage(const ElementKind& kind, const http::Request* r, bool instance);

// What a member keeps of the frame for its usage text: its kind. The text
// takes its words from the request it answers (null: none).
struct ElementLink {
  const ElementKind* kind = nullptr;
  std::string Usage(const http::Request* r = nullptr) const {
    return kind ? ElementUsage(*kind, r, true) : std::string();
  }
};

// The collection record of every kind: the common head (of it only "Self"
// is published), the enclosure it was built from (not published) and the
// members in page order ("Members", left out when empty).
template <class M>
struct ElementCollection : schema::OptionsDocumentation {
  std::shared_ptr<base::Bases> Bases;  // embedded
  const enclosure::SesEnclosure* enclosure = nullptr;
  std::vector<std::shared_ptr<M>> Members;
  const ElementKind* kind = nullptr;

  std::string Info() override;
  std::string InfoFor(const http::Request& r) override;
  // The whole collection with its documentation, indented (log lines).
  std::string String();
  // The links-only form: the members go, the link stays.
  void LinksOnly() { Members.clear(); }

  static constexpr auto JSONFields() {
    using R = ElementCollection;
    return json::Describe(M::kCollectionDoc, JSON_EMBED(R, Bases), JSON_INTERNAL(R, enclosure),
                          JSON_FIELD(R, Members, json::Optional), JSON_INTERNAL(R, kind));
  }
  JSON_RECORD(ElementCollection);
};

// The collection of `kind` for request `r` from the elements of one type
// (overall element first): the members the request selects, each with its
// head from NewSesElement, its documented methods and its link.
template <class M>
std::shared_ptr<ElementCollection<M>> NewElements(http::Request& r, const ElementKind& kind,
                                                  const enclosure::SesEnclosure* enc,
                                                  const std::vector<scsi::ses::Elementer>& elements) {
  auto c = std::make_shared<ElementCollection<M>>();
  c->kind = &kind;
  c->enclosure = enc;
  c->Bases = NewSesElement(r, kind.collection, elements, {}, false);
  c->Bases->HTTPInformationSchema = ElementMethodSchema(kind.storedCollection);
  const auto stored = ElementMethodSchema(kind.storedMember);
  c->Members.reserve(c->Bases->Selected.size());
  for (const auto& b : c->Bases->Selected) {
    auto m = std::make_shared<M>();
    b->HTTPInformationSchema = stored;
    m->Base = b;
    m->link = {&kind};
    c->Members.push_back(std::move(m));
  }
  return c;
}

// The status page of an enclosure, or null when it lacks one.
const scsi::ses::Page02* StatusPage(const enclosure::SesEnclosure* enc);

// What a kind does beyond reading.
struct ElementActions {
  // PUT on a member, reached after the If-Match check (Call::id is the
  // member ID; the collection holds exactly the members the request named).
  MethodFunc put{};
  // POST (the collection or a member) and DELETE of a member (after the
  // If-Match check), reached although the allowed methods leave them out; a
  // DELETE of the collection answers 405.
  MethodFunc post{};
  MethodFunc del{};
  // PUT of a request for a Redfish-proxied device skips the If-Match check.
  bool proxiedPutUnconditional = false;
  // GET, and OPTIONS asking for documentation, are offered here before the
  // document is made; true when it has answered the request (it must then
  // have written the answer).
  std::function<bool(Call&)> read{};
};

namespace detail {

// One request on an element collection, without the collection's type.
struct ElementRequest {
  const ElementKind* kind = nullptr;
  std::string id;         // the member ID of the path
  bool proxied = false;   // a non-empty "IPAddress" query value
  bool answered = false;  // 301 or 404 already written
  bool unconditional = false;  // PUT without the If-Match check
  std::shared_ptr<schema::HTTPInformationSchema> storedCollection;
  std::shared_ptr<schema::HTTPInformationSchema> storedMember;  // of the first member
};

// The common opening: the redirect, the debug line and the 404 of a missing
// collection or member.
ElementRequest Open(const ElementKind& kind, const ElementActions& actions, Call& c, bool present,
                    std::size_t members);
Target TargetOf(const ElementRequest& q, std::size_t members);
// Whether OPTIONS of a member asks for no document (the schema of a proxied
// member is the JSON text null).
bool NoMemberDocument(const ElementRequest& q, const http::Request& r);
Resource ResourceOf(const ElementKind& kind, const ElementActions& actions, bool member);

}  // namespace detail

// Answers one request on the collection `c` of `kind` (null: the device has
// no such collection) through the method dispatcher, on the request's call.
template <class M>
void ServeElements(const std::shared_ptr<ElementCollection<M>>& c, const ElementKind& kind, Call& call,
                   const ElementActions& actions = {}) {
  detail::ElementRequest q = detail::Open(kind, actions, call, c != nullptr, c ? c->Members.size() : 0);
  if (q.answered) return;
  q.storedCollection = c->Bases ? c->Bases->HTTPInformationSchema : nullptr;
  if (!c->Members.empty() && c->Members.front()->Base) q.storedMember = c->Members.front()->Base->HTTPInformationSchema;
  Resource res = detail::ResourceOf(kind, actions, !q.id.empty());
  res.target = [&](http::Request&) {
    Target t = detail::TargetOf(q, c->Members.size());
    t.serveUnlisted = t.serveUnlisted || actions.post || actions.del;
    return t;
  };
  res.document = [&](Call& self) -> schema::Document {
    const bool options = self.r.method == "OPTIONS";
    if (actions.read && (options || self.r.method == "GET") && actions.read(self)) return {};
    if (!q.id.empty() && c->Members.size() == 1) {
      if (options && detail::NoMemberDocument(q, self.r)) return {};
      return c->Members.front();
    }
    // OPTIONS documents the collection with its first member only.
    if (options && c->Members.size() > 1) c->Members.resize(1);
    return c;
  };
  Serve(res, call);
}

}  // namespace veltrane::component::base
