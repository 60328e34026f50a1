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
#include "platform/json/budget.h"

namespace veltrane::system {

// What the six module reads of one run said, per host in arrival order:
// each answer is reduced to the few facts the conversion reads as soon as
// it comes, and its body dropped.
struct RedfishModuleAnswers {
  // The facts of one module answer (an answer that is no JSON object, or
  // one past the budget, is an empty one).
  struct Facts {
    bool empty = true;         // no members
    bool error = false;        // an "error" member
    std::string health;        // "Status"."Health" as text ("<nil>")
    std::optional<std::string> address;  // "Address" of the first of "IPv4Addresses"
    std::string hostName, mac;           // "HostName", "PermanentMACAddress" as text
    std::string version;       // "Version" as text
  };
  enum Kind { kHealthA, kHealthB, kInterfaceA, kInterfaceB, kFirmwareA, kFirmwareB, kKinds };
  using Index = std::map<std::string, std::vector<Facts>>;
  Index of[kKinds];

  // Adds the facts of one answer of the kind; its values are taken from
  // `hold` while it is read, when one is given.
  void Add(Kind kind, const netx::httpx::URLCollectionData& answer, json::Hold* hold = nullptr);
  // The six lists at once.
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
// Reduces a chassis answer to the members the conversion reads (texts cut
// short) as soon as it comes, its values taken from `hold` while it is
// read; an answer that is no JSON object, or past the budget, becomes one
// that gives no entry.
void ReduceRedfishChassis(netx::httpx::URLCollectionData& answer, json::Hold& hold);

// The enclosures named by the request's "Netmask" parameters, the scan's
// Redfish list or this host's neighbourhood, probed (HEAD, no credentials),
// read and converted; in the order their chassis answers arrived.
std::vector<netx::httpx::URLCollectionData> getSystemQueryRedfish(http::Request& r, std::stop_token stop = {});

}  // namespace veltrane::system
