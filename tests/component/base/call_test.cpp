#include "component/base/call.h"

#include <gtest/gtest.h>

#include "libs/netx/httpx/route.h"

namespace veltrane::component::base {
namespace {

// How the frame reads a request: the path behind a tree's root and the
// target it is for.
TEST(CallParse, Table) {
  struct Case {
    std::string_view root;
    std::string_view target;
    bool collection;
    std::string_view id;
    bool full;
    std::string_view next;
    std::string_view nextID;
    bool redirect;
    std::string_view address;  // "" for this host
  };
  const Case cases[] = {
      // The collection, with and without its "/".
      {"/Storage/Devices/", "/Storage/Devices/", true, "", false, "", "", false, ""},
      {"/Storage/Devices/", "/Storage/Devices", false, "", false, "", "", true, ""},
      {"/Storage/Devices/", "/storage/devices", false, "", false, "", "", true, ""},
      // A member and its sub-routes, without a trailing "/" too.
      {"/Storage/Devices/", "/Storage/Devices/D1", false, "D1", false, "", "", false, ""},
      {"/Storage/Devices/", "/Storage/Devices/D1/", false, "D1", false, "", "", false, ""},
      {"/Storage/Devices/", "/Storage/Devices/D1/Fans", false, "D1", false, "Fans", "", false, ""},
      {"/Storage/Devices/", "/Storage/Devices/D1/Fans/F2/X/Y/", false, "D1", false, "Fans", "F2", false, ""},
      {"/Storage/Devices/", "/Storage//Devices//D1//", false, "D1", false, "", "", false, ""},
      // Any letter case of the root, the sub-route kept as written.
      {"/Storage/Devices/", "/storage/devices/D1/", false, "D1", false, "", "", false, ""},
      {"/Storage/Devices/", "/STORAGE/Devices/D1/fans/F2/", false, "D1", false, "fans", "F2", false, ""},
      // "Full" in any case ends the split; a sub-route the tree lacks is
      // named all the same (the tree answers it 404).
      {"/Storage/Devices/", "/Storage/Devices/D1/full/", false, "D1", true, "", "", false, ""},
      {"/Storage/Devices/", "/Storage/Devices/D1/FULL/Fans/F2/", false, "D1", true, "", "", false, ""},
      {"/Storage/Devices/", "/Storage/Devices/D1/Unknown/U1/", false, "D1", false, "Unknown", "U1", false, ""},
      {"/Storage/Devices/", "/Storage/Devices/Unknown/", false, "Unknown", false, "", "", false, ""},
      // The proxied enclosure's address from the query; named in the path
      // it is only a member ID.
      {"/Storage/Devices/", "/Storage/Devices/?IPAddress=10.0.0.5", true, "", false, "", "", false, "10.0.0.5"},
      {"/Storage/Devices/", "/Storage/Devices/D1/Full/?IPAddress=10.0.0.5", false, "D1", true, "", "", false,
       "10.0.0.5"},
      {"/Storage/Devices/", "/Storage/Devices/D1?IPAddress=10.0.0.5", false, "D1", false, "", "D1", false, "10.0.0.5"},
      {"/Storage/Devices/", "/Storage/Devices?IPAddress=10.0.0.5", false, "", false, "", "", false, "10.0.0.5"},
      {"/Storage/Devices/", "/Storage/Devices/?IPAddress=", true, "", false, "", "", false, ""},
      {"/Storage/Devices/", "/Storage/Devices/IPAddress=10.0.0.5/", false, "IPAddress=10.0.0.5", false, "", "", false,
       ""},
      // The other roots, and a root the path does not name.
      {"/Compute/Devices/", "/Compute/Devices/C1/Files/F1/", false, "C1", false, "Files", "F1", false, ""},
      {"/Memory/Devices/", "/memory/Devices/M1/modules/", false, "M1", false, "modules", "", false, ""},
      {"/Chassis/Devices/", "/Chassis/Devices/B1/Full", false, "B1", true, "", "", false, ""},
      {"/Network/Devices/", "/Network/Devices/", true, "", false, "", "", false, ""},
      {"/Compute/Devices/", "/Storage/Devices/D1/", false, "", false, "", "", false, ""},
      // A sub-collection's name as the route.
      {"Fans", "/Storage/Devices/D1/Fans", false, "", false, "", "", true, ""},
      {"Fans", "/Storage/Devices/D1/Fans/F2", false, "F2", false, "", "", false, ""},
      {"Controllers", "/Storage/Devices/D1/Controllers/", true, "", false, "", "", false, ""},
      {"Controllers", "/Storage/Devices/D1/Controllers/?e6log", false, "", false, "", "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " " + std::string(c.target));
    http::Request r = http::Request::Make("GET", std::string(c.target));
    const Route got = SplitRoute(r, c.root);
    EXPECT_EQ(got.isRelativeURIRequest, c.collection);
    EXPECT_EQ(got.reqID, c.id);
    EXPECT_EQ(got.full, c.full);
    EXPECT_EQ(got.nextRoute, c.next);
    EXPECT_EQ(got.nextRouteID, c.nextID);
    EXPECT_EQ(got.needsRedirect, c.redirect);
    const Facts& f = FactsOf(r);
    EXPECT_EQ(f.address, c.address);
    EXPECT_EQ(f.proxied, !c.address.empty());
    // One tree word for the whole request, whatever was split before.
    EXPECT_EQ(f.treeWord, f.proxied);
    EXPECT_EQ(&FactsOf(r), &f);
    // Split once for the first route asked; another route is split anew.
    EXPECT_EQ(RouteOf(r, c.root).nextRoute, got.nextRoute);
    EXPECT_EQ(RouteOf(r, c.root).reqID, got.reqID);
    EXPECT_EQ(RouteOf(r, "Fans").reqID, SplitRoute(r, "Fans").reqID);
  }
}

TEST(CallParse, UserAndCopies) {
  http::Request r = http::Request::Make("GET", "/Compute/Devices/C1/?IPAddress=192.0.2.7");
  netx::httpx::AdmissionOf(r).user = "admin";
  EXPECT_EQ(FactsOf(r).user, "admin");
  // A request made for the same caller speaks for the same target and user.
  http::Request copy = http::Request::Make("GET", "/Compute/Devices/C1/Analytics/");
  CarryFacts(copy, r);
  EXPECT_EQ(FactsOf(copy).user, "admin");
  EXPECT_TRUE(FactsOf(copy).treeWord);
  // A target replaced is read again.
  r.SetTarget("/Storage/Devices/D1/");
  EXPECT_TRUE(FactsOf(r).proxied);
  RefreshFacts(r);
  EXPECT_FALSE(FactsOf(r).proxied);
  EXPECT_EQ(FactsOf(r).user, "admin");
}

}  // namespace
}  // namespace veltrane::component::base
