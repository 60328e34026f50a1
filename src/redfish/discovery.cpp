// The full inventory of one proxied enclosure, appended to the search
// engine's metric data stream for the discovery loop.
#include "global/escredentials.h"
#include "global/settings.h"
#include "libs/es/es.h"
#include "libs/logx/log.h"
#include "component/base/call.h"
#include "libs/netx/httpx/uri.h"
#include "libs/redfishclient/redfishclient.h"
#include "libs/schema/document.h"
#include "redfish/enclosure.h"

namespace veltrane::redfish {

void RedfishEnclosureDiscovery(const std::string& url) {
  // The local shared pointer keeps the connection alive for the whole run, even if the global one
  // is replaced meanwhile.
  std::shared_ptr<const es::ElasticSearch> conn = global::Elastic;
  if (!conn) {
    logx::Debug.Print("Error with Elasticsearch. Redfish data not inserted.");
    return;
  }
  http::Request r = http::Request::Make("GET", url);
  if (!component::base::FactsOf(r).proxied) return;
  const std::string address = redfishclient::RedfishAddress(r);
  const es::Storage store(conn, "metric-collection", true, {}, std::chrono::seconds(2));
  const std::string& docType = global::DataStreamDocTypeMap.at(global::RedfishFullDocTypeN);
  // With a null call there is no client to answer, so a failed read is logged and comes back as an
  // empty list.
  for (const device::DevicePtr& dv : GetRedfishEnclosure(nullptr, r, true)) {
    // The ID is tested for presence first because a device returned for a firmware that cannot
    // serve the request has none. A device still named "Unknown" gets an ID made from its address.
    if (dv->ID && *dv->ID == "Unknown") dv->ID = netx::httpx::MakeID(address);
    const std::string doc = schema::Document(dv).Data();
    if (Error err = store.InsertIntoDataStream(doc, docType))
      logx::Debug.Printf("Issue with the insert operation %+v", err.Message());
  }
}

}  // namespace veltrane::redfish
