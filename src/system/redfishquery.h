// The Redfish enclosures around the access server as Query documents: the
// probe, the seven reads of each enclosure address and the conversion of
// one address's answers into a document with one storage device whose links
// point at this service's storage tree ("?IPAddress=<address>").
//
//   auto entries = system::getSystemQueryRedfish(r);   // one entry per enclosure address
//
// Credentials go only to known devices: an address inside an enabled
// netmask or held by the assets index.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <stop_token>
#include <vector>

#include "libs/netx/httpx/collect.h"
#include "platform/http/http.h"

namespace veltrane::system {

// The answers of the six module reads of one run, each list indexed by the
// host of its answers (in arrival order).
struct RedfishModuleAnswers {
  using Index = std::map<std::string, std::vector<const netx::httpx::URLCollectionData*>>;
  Index healthA, healthB, interfaceA, interfaceB, firmwareA, firmwareB;

  // Indexes the six lists; the lists must outlive the index.
  static RedfishModuleAnswers Of(const std::vector<netx::httpx::URLCollectionData>& healthA,
                                 const std::vector<netx::httpx::URLCollectionData>& healthB,
                                 const std::vector<netx::httpx::URLCollectionData>& interfaceA,
                                 const std::vector<netx::httpx::URLCollectionData>& interfaceB,
                                 const std::vector<netx::httpx::URLCollectionData>& firmwareA,
                                 const std::vector<netx::httpx::URLCollectionData>& firmwareB);
};

// One enclosure address's chassis answer and module answers as a Query
// entry (URL: the enclosure URL; Byte: the document with its schema parts);
// nothing when the chassis answer is no JSON object.
std::optional<netx::httpx::URLCollectionData> convertRedfishEnclosure(http::Request& r,
                                                                      const netx::httpx::URLCollectionData& enclosure,
                                                                      const RedfishModuleAnswers& modules);

// The enclosures named by the request's "Netmask" parameters, the scan's
// Redfish list or this host's neighbourhood, probed (HEAD, no credentials),
// read and converted; in the order their chassis answers arrived.
std::vector<netx::httpx::URLCollectionData> getSystemQueryRedfish(http::Request& r, std::stop_token stop = {});

}  // namespace veltrane::system
