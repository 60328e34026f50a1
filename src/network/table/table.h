// The read-only tables of the switch's state database (connections,
// neighbours, transceivers, VLANs), one pattern driven by a description per
// table. A table is read with redis-dump (argument lists), each entry made
// into a member record, sorted by the table's key, and served on the
// element frame (component/base/element.h): 301, 404, HEAD, the OPTIONS
// forms, the entity tag and 405 come from there. POST and DELETE are
// checked (400, 409, 428, 412) and then answered 501: the table mirrors the
// switch, nothing here adds to it or removes from it.
//
//   // widget.cpp
//   const table::Kind kWidgets{.element = {.collection = "Widgets", .instance = "Widget",
//                                          .refuseWithCollectionMethods = true},
//                              .word = "widget", .member = "Widget"};
//   std::shared_ptr<Widgets> New(http::Request& r) {
//     std::vector<table::Row<Widget>> rows;
//     if (auto out = table::Dump(kWidgets, {"-d", "0", "-k", "WIDGET:*"}))
//       osx::ForEachStateEntry(*out, ':', 2, [&](const auto& parts, const nlohmann::json& f) {
//         auto w = std::make_shared<Widget>();
//         w->Colour = osx::StateField(f, "colour");
//         rows.push_back({w, osx::StateField(f, "id"), std::string(parts[1]), {"Adapters", {...}}});
//       });
//     return table::Build(r, kWidgets, std::move(rows));
//   }
//   void Handler(const std::shared_ptr<Widgets>& c, base::Call& call) {
//     table::Serve(c, kWidgets, call);
//   }
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "component/base/element.h"
#include "libs/logx/exec.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/requestlog.h"
#include "libs/schema/methods.h"
#include "platform/fmt/fmt.h"
#include "platform/http/http.h"

namespace veltrane::network::table {

namespace base = component::base;

// What a table is beyond its record.
struct Kind {
  base::ElementKind element;  // its names; every 405 lists the collection's methods
  std::string_view word;      // in log lines ("connection")
  std::string_view member;    // in messages ("Connection")
  // The method information stored on the collection and on each member
  // (null: the standard read-only one).
  std::shared_ptr<schema::HTTPInformationSchema> (*storedCollection)() = nullptr;
  std::shared_ptr<schema::HTTPInformationSchema> (*storedMember)() = nullptr;
};

// The runner of the tables' dumps (start-up, by the switch root).
void SetExecSource(const logx::ExecSource& exs);
const logx::ExecSource& ExecSource();

// Runs redis-dump with `args` (and "-y"; through sudo with `sudo`); its
// output, or none after a warning "<Word> get information returned an
// error:..." (`what` names another read: "VLAN INTERFACE").
std::optional<std::string> Dump(const Kind& kind, std::vector<std::string> args, std::string_view what = {},
                                bool sudo = false);

// One entry read: the member record (its own fields), its raw ID, its sort
// key and its second association entry.
template <class M>
struct Row {
  std::shared_ptr<M> record;
  std::string rawID;
  std::string sortKey;
  std::pair<std::string, std::vector<std::string>> second;
};

namespace detail {
// The member IDs the collection builder gives `raw` (MakeID, then the
// second and later occurrences numbered).
std::vector<std::string> FinalIDs(std::string_view collection, const std::vector<std::string>& raw);
void Collection(base::Bases& b, const Kind& kind);
void Member(base::Base& b, const Kind& kind);
void Post(base::Call& c, const Kind& kind, bool exists);
void Delete(base::Call& c, const Kind& kind);
}  // namespace detail

// The collection of request `r` from the rows read (sorted here by their
// key, equal keys in reading order).
template <class M>
std::shared_ptr<base::ElementCollection<M>> Build(http::Request& r, const Kind& kind, std::vector<Row<M>> rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const Row<M>& a, const Row<M>& b) { return a.sortKey < b.sortKey; });
  std::vector<std::string> raw;
  raw.reserve(rows.size());
  for (const auto& row : rows) raw.push_back(row.rawID);
  const std::vector<std::string> ids = detail::FinalIDs(kind.element.collection, raw);
  base::Associations associations;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto& entry = associations[ids[i]];
    entry[std::string(kind.element.collection)] = {ids[i]};
    if (!rows[i].second.first.empty()) entry[rows[i].second.first] = rows[i].second.second;
  }
  auto c = std::make_shared<base::ElementCollection<M>>();
  c->kind = &kind.element;
  c->Bases = base::New(r, kind.element.collection, raw, associations, {}, false);
  detail::Collection(*c->Bases, kind);
  for (const auto& b : c->Bases->Selected) {
    auto m = std::make_shared<M>(*rows[static_cast<std::size_t>(b->SourceIndex)].record);
    detail::Member(*b, kind);
    m->Base = b;
    m->Associations = associations[b->ID.value_or("")];
    m->link = {&kind.element};
    c->Members.push_back(std::move(m));
  }
  return c;
}

// Answers one request on the table's collection, on the request's call.
template <class M>
void Serve(const std::shared_ptr<base::ElementCollection<M>>& c, const Kind& kind, base::Call& call) {
  base::ElementActions actions;
  actions.post = [&c, &kind](base::Call& call) {
    if (!call.id.empty()) return call.BadRequest("POST to instance not allowed.");
    std::string body;
    if (!call.Body(body)) return;
    M in;
    if (Error err = json::Unmarshal(body, in)) {
      logx::Error.Printf("Error calling Unmarshal on body for %s, error:%v", kind.member, err);
      return call.BadRequest(fmt::Sprintf("Error calling Unmarshal on body for %s:%s", kind.member,
                                          netx::httpx::BodyEcho(body)));
    }
    bool exists = false;
    for (const auto& m : c->Members) exists = exists || (in.Base && in.Base->ID && m->Base->ID == in.Base->ID);
    detail::Post(call, kind, exists);
  };
  actions.del = [&kind](base::Call& call) { detail::Delete(call, kind); };
  base::ServeElements(c, kind.element, call, actions);
}

}  // namespace veltrane::network::table
