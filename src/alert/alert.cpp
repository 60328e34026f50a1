/*
 * Supplies the parts of the alert records that need no inlining: the table of type names, the log
 * text and the usage texts. The usage methods turn the caller's tree prefix into example URLs and
 * let the schema library lay out the page. Apart from the constant table no state is kept, so
 * calls may come in any order.
 */
#include "alert/alert.h"

#include "component/base/members.h"

#include "libs/goutil/goutil.h"
#include "libs/schema/usage.h"

namespace veltrane::alert {

JSON_RECORD_DEFINE(AlertType)
JSON_RECORD_DEFINE(Alert)
JSON_RECORD_DEFINE(Alerts)

const std::map<int64_t, std::string>& alertTypeMap() {
  // Built on the first call; the returned reference stays valid for the life of the process.
  static const std::map<int64_t, std::string> m = {{0, "Unknown"}, {1, "Debug"}, {2, "Info"},
                                                   {3, "Warning"}, {4, "Error"}, {5, "Fatal"}};
  return m;
}

std::string Alert::String() const { return component::base::CommonString(*this); }

std::string Alerts::Usage(const std::string& tree) {
  // One URL serves both examples, since a new alert is posted to the address the collection is
  // read from. The sample Type ID 3 is "Warning" in alertTypeMap().
  const std::string url = schema::UsageURL(tree, "Alerts/");
  return schema::RenderUsage(
      {.resource = "Alerts Collection",
       .uri = "/Alerts/",
       .purpose = schema::UsageCollectionPurpose("Alerts", "Alert", true),
       .examples = {schema::UsageGet(url),
                    schema::UsagePost(url, R"({"Name": "Fan", "Type": {"ID": 3}, "Message": "Fan 2 is slow"})",
                                      "201 Created with Location URI of new Alert")}});
}

std::string Alert::Usage(const std::string& tree) {
  // The UUID is a sample member ID that makes the example requests concrete, while .uri shows the
  // general pattern.
  const std::string url = schema::UsageURL(tree, "Alerts/0f8fad5b-d9cb-469f-a165-70867728950e/");
  return schema::RenderUsage({.resource = "Alert Instance",
                              .uri = "/Alerts/{ID}/ (ID = unique identifier for the Alert)",
                              .purpose = "The purpose of the Alert Instance is to show one alert of the Device.",
                              .examples = {schema::UsageGet(url), schema::UsageDelete(url)}});
}

}  // namespace veltrane::alert
