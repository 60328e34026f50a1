/*
 * Checks what the named collections have in common: the order of their JSON keys, reading and
 * writing the stored form, and copying for an answer. Written, SetHead and KeysOf are templates,
 * so one procedure builds each collection type, gives it a head and a member, and reads the key
 * order from the written text. The other two tests use Alerts and follow its members from the
 * stored text through Adopt into the maps and the Members list.
 */
#include "component/base/named.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "account/account.h"
#include "alert/alert.h"
#include "analytic/analytic.h"
#include "asset/asset.h"
#include "notification/notification.h"
#include "policy/policy.h"
#include "report/report.h"
#include "subscription/subscription.h"
#include "system/systemgroup/group.h"

namespace veltrane {
namespace {

// The top-level keys of a written collection, in written order.
template <class C>
std::vector<std::string> KeysOf(C& c, const char* mapKey) {
  using M = typename C::Ptr::element_type;
  // One object goes into both maps and the list, so none of the three is empty when written.
  auto m = std::make_shared<M>();
  m->ID = "k";
  c.Named["k"] = m;
  c.HiddenMap["k"] = m;
  c.Members.push_back(m);
  std::vector<std::string> keys;
  // ordered_json keeps the keys as written; plain json would sort them and hide a wrong order.
  // Keys outside the fixed set below are skipped, so the other fields of a collection do not
  // matter.
  const auto doc = nlohmann::ordered_json::parse(::veltrane::json::MarshalData(c));
  for (const auto& [k, v] : doc.items())
    if (k == mapKey || k == "HiddenMap" || k == "Members" || k == "Self" || k == "PasswordValidations")
      keys.push_back(k);
  return keys;
}

template <class C>
void SetHead(C& c) {
  // Chosen at compile time: some collections keep their head behind a Bases pointer, which must be
  // allocated first, and the others hold Self directly. Without the constexpr the branch that does
  // not fit would fail to compile.
  if constexpr (requires { c.Bases; }) {
    c.Bases = std::make_shared<component::base::Bases>();
    c.Bases->Self = "http://h/X/";
  } else {
    c.Self = "http://h/X/";
  }
}

template <class C>
std::vector<std::string> Written(const char* mapKey) {
  C c;
  SetHead(c);
  return KeysOf(c, mapKey);
}

// Every collection writes its map under its own key, between the head and
// Members; the accounts keep their password rules before Members.
TEST(NamedCollections, EachWritesItsMapKeyInItsPlace) {
  const std::vector<std::string> common = {"Self", "<map>", "HiddenMap", "Members"};
  struct Case {
    const char* mapKey;
    std::vector<std::string> got;
    std::vector<std::string> want;
  };
  // Copies the common order and puts the real key in place of the "<map>" entry at index 1.
  auto with = [&](const char* key) {
    std::vector<std::string> w = common;
    w[1] = key;
    return w;
  };
  auto acct = Written<account::Accounts>("AccountMap");
  const std::vector<Case> cases = {
      {"AlertMap", Written<alert::Alerts>("AlertMap"), with("AlertMap")},
      {"SubscriptionMap", Written<subscription::Subscriptions>("SubscriptionMap"), with("SubscriptionMap")},
      {"PolicyMap", Written<policy::Policies>("PolicyMap"), with("PolicyMap")},
      {"ReportMap", Written<report::Reports>("ReportMap"), with("ReportMap")},
      {"AnalyticMap", Written<analytic::Analytics>("AnalyticMap"), with("AnalyticMap")},
      {"NotificationMap", Written<notification::Notifications>("NotificationMap"), with("NotificationMap")},
      {"AssetMap", Written<asset::Assets>("AssetMap"), with("AssetMap")},
      {"GroupMap", Written<system::systemgroup::Groups>("GroupMap"), with("GroupMap")},
      {"AccountMap", acct, {"Self", "AccountMap", "HiddenMap", "Members"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.mapKey;

  // SetHead is not called here, so Self is unset and missing from the expected keys.
  account::Accounts withRules;
  withRules.PasswordValidations = std::make_shared<account::PasswordValidations>();
  EXPECT_EQ(KeysOf(withRules, "AccountMap"),
            (std::vector<std::string>{"AccountMap", "HiddenMap", "PasswordValidations", "Members"}));
}

// A stored file is read, lists the members that are not hidden (no null
// entry) in key order, and is written back byte for byte.
TEST(NamedCollections, StoredFormRoundTripsAndListsTheVisibleMembers) {
  // b stands before a to show the sorting, h is in both maps and so hidden, and n is a null entry.
  const std::string text =
      R"({"AlertMap":{"b":{"ID":"b","Name":"nb"},"a":{"ID":"a","Name":"na"},"h":{"ID":"h","Name":"nh"},"n":null},)"
      R"("HiddenMap":{"h":{"ID":"h","Name":"nh"}}})";
  alert::Alerts::Stored stored;
  ASSERT_FALSE(::veltrane::json::Unmarshal(text, stored));
  const std::string again = ::veltrane::json::Marshal(stored);
  // Compared as parsed values, since the text lists b before a and the order may change on the
  // first write. The byte comparison below is between the first and the second write.
  EXPECT_EQ(nlohmann::json::parse(again), nlohmann::json::parse(text));
  alert::Alerts::Stored reread;
  ASSERT_FALSE(::veltrane::json::Unmarshal(again, reread));
  EXPECT_EQ(::veltrane::json::Marshal(reread), again);

  alert::Alerts c;
  std::vector<std::string> seen;
  // The callback runs for a and b only: h is skipped as hidden and n as null. It returns the
  // member it was given, which is why the listed pointer equals the stored one.
  c.Adopt(std::move(stored), [&](const std::string& key, const alert::AlertPtr& m) {
    seen.push_back(key);
    return m;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(c.Members.size(), 2u);
  EXPECT_EQ(c.Members[0], c.Named.at("a"));  // the listed member is the stored one
  EXPECT_TRUE(c.Find("h"));                 // hidden ones are found by ID
  EXPECT_FALSE(c.Find("n"));
}

// The copy for an answer is deep; the maps and null members go or stay as
// asked.
TEST(NamedCollections, CopyForAnAnswer) {
  alert::Alerts c;
  SetHead(c);
  auto m = std::make_shared<alert::Alert>();
  m->ID = "a";
  c.Named["a"] = m;
  c.HiddenMap["a"] = m;
  c.Members = {m, nullptr};
  struct Case {
    bool dropMaps, keepNull;
    std::size_t maps, members;
  };
  // The first case keeps the maps and drops the null member, leaving one of each; the second
  // empties the maps and keeps the null, leaving two members.
  for (const Case& k : {Case{false, false, 1, 1}, Case{true, true, 0, 2}}) {
    alert::Alerts copy;
    c.CopyInto(copy, k.dropMaps, k.keepNull);
    EXPECT_EQ(copy.Named.size(), k.maps);
    EXPECT_EQ(copy.HiddenMap.size(), k.maps);
    ASSERT_EQ(copy.Members.size(), k.members);
    // Changing the copy must not reach m or the original head, which a copy of the pointers alone
    // would allow.
    copy.Members[0]->ID = "changed";
    copy.Bases->Self = "changed";
    EXPECT_EQ(m->ID, "a");
    EXPECT_EQ(c.Bases->Self, "http://h/X/");
  }
}

}  // namespace
}  // namespace veltrane
