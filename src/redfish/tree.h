// The "/Storage/Devices/" tree of an enclosure read over Redfish: a request
// under the storage root that names the enclosure's address ("?IPAddress=")
// is served here instead of by the tree of the host's own enclosures. Its
// document is the enclosure read afresh for the request; its actions,
// firmware and account changes are sent to the enclosure's Redfish service.
//
//   storage::RegisterRoutes();
//   redfish::RegisterRoutes();   // beside the storage tree, under the same root
#pragma once

#include <string>

#include "account/account.h"
#include "component/base/tree.h"
#include "storage/storage.h"

namespace veltrane::redfish {

// The tree (its `proxied` mark set): the frame picks it for the requests
// that name an enclosure address.
component::base::Tree EnclosureTree();
// Registers it with the storage tree's service.
void RegisterRoutes();

// The context of a request for the enclosure at the request's address: the
// storage collection with the enclosure as its one member (none on the
// device types that proxy no enclosure, or when the read failed; with a
// response writer a failed read is answered).
storage::Context NewContext(component::base::Call* c, http::Request& r);

// The enclosure's Accounts (`accts` as read from it, null when it has
// none): lists and reads its accounts, and creates, changes the password of
// and deletes them through its Redfish service. `userID` is the path
// segment behind "Accounts" ("" for the collection).
void AccountsRoute(component::base::Call& c, const account::Accounts* accts, const std::string& userID,
                   const std::string& self);

}  // namespace veltrane::redfish
