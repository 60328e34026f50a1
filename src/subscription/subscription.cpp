/*
 * Gives the two subscription records their JSON definitions, the text form of one subscription and
 * the help pages of both. Each Usage first forms the example link for the given tree and then
 * renders the page around it, so the sample requests on a page share one path.
 */
#include "subscription/subscription.h"

#include "component/base/members.h"
#include "libs/schema/usage.h"

namespace veltrane::subscription {

JSON_RECORD_DEFINE(Subscription)
JSON_RECORD_DEFINE(Subscriptions)

std::string Subscription::String() const { return component::base::CommonString(*this); }

// The sample requests are GET and POST, since a new member is made through the collection; PUT and
// DELETE stand on the instance page.
std::string Subscriptions::Usage(const std::string& tree) {
  const std::string url = schema::UsageURL(tree, "Subscriptions/");
  return schema::RenderUsage(
      {.resource = "Subscriptions Collection",
       .uri = "/Subscriptions/",
       .purpose = schema::UsageCollectionPurpose("Subscriptions", "Subscription", true),
       .examples = {schema::UsageGet(url),
                    schema::UsagePost(url, "{<Subscription attributes>}",
                                      "201 Created with Location URI of new Subscription")}});
}

std::string Subscription::Usage(const std::string& tree) {
  // The ID is a sample that completes the example links; nothing looks it up.
  const std::string url = schema::UsageURL(tree, "Subscriptions/0f8fad5b-d9cb-469f-a165-70867728950e/");
  return schema::RenderUsage(
      {.resource = "Subscription Instance",
       .uri = "/Subscriptions/{ID}/ (ID = unique identifier for the Subscription)",
       .purpose = "The purpose of the Subscription Instance is to manage one subscription of the Device.",
       .examples = {schema::UsageGet(url), schema::UsagePut(url, "{<Subscription attributes>}"),
                    schema::UsageDelete(url)},
       .after = {{"Note", "The last subscription cannot be deleted, and its user ID cannot be changed."}}});
}

}  // namespace veltrane::subscription
