// The sub-collections of a tree's device, one row each: the name it is
// linked by, how the device document gets it, how a request below the
// device is answered inside the tree, and the handler of its own route.
//
//   struct Build { device::Device& dv; http::Request& r; };
//   const std::vector<base::Part<Build>>& Parts() {
//     static const std::vector<base::Part<Build>> parts{
//         {.name = "Files",
//          .fill = [](Build& b) { b.dv.Set("Files", file::New(b.r, "", false)); },
//          .serve = [](base::Call& c) { file::Handler(c); }},
//         {.name = "Accounts", .fill = LinkAccounts, .own = account::RouteHandler()},
//     };
//     return parts;
//   }
//   dv->Order(base::Names(Parts()));    // the document shows them in row order
//   base::Fill(Parts(), build);
//   tree.routes = base::SubRoutes(Parts());
//   tree.device = deviceID;             // the own routes live under it
//
// A row with an own route answers its path as linked and in lower case
// (and that path without its final "/" with 301), through the resource's
// own gate; the tree answers every other spelling by `serve`, or with its
// default 404 when the row has none.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "component/base/tree.h"
#include "platform/http/http.h"

namespace veltrane::component::base {

template <class Build>
struct Part {
  std::string_view name{};
  // Links the sub-collection into the device document (unset: not linked).
  std::function<void(Build&)> fill{};
  // A request below the device that names it, inside the tree.
  std::function<void(Call&)> serve{};
  // The device document is built before `serve` runs.
  bool needsDocument = false;
  // `serve` gets the request with the name spelled as in the row.
  bool canonical = true;
  // The handler of its own route under the device.
  http::Handler own{};
  // Filled after the other rows: it links what they built.
  bool last = false;
  // Linked in the summary form of the device too.
  bool inSummary = false;
  // `serve` answers HEAD itself (see SubRoute).
  bool ownHead = false;
};

// The names of the rows that link something, in row order (the device
// document's order).
template <class Build>
std::vector<std::string_view> Names(const std::vector<Part<Build>>& parts) {
  std::vector<std::string_view> names;
  names.reserve(parts.size());
  for (const auto& p : parts)
    if (p.fill) names.push_back(p.name);
  return names;
}

// Links the rows into the document being built (in its summary form only
// those marked `inSummary`): in row order, the rows marked `last` after the
// others.
template <class Build>
void Fill(const std::vector<Part<Build>>& parts, Build& b, bool summary = false) {
  for (bool last : {false, true})
    for (const auto& p : parts)
      if (p.fill && p.last == last && (p.inSummary || !summary)) p.fill(b);
}

// The tree's sub-route table of the rows.
template <class Build>
std::vector<SubRoute> SubRoutes(const std::vector<Part<Build>>& parts) {
  std::vector<SubRoute> routes;
  for (const auto& p : parts)
    if (p.serve || p.own) routes.push_back({p.name, p.needsDocument, p.canonical, p.serve, p.own, p.ownHead});
  return routes;
}

}  // namespace veltrane::component::base
