// The Accounts resource: a device's user accounts over HTTP. The collection
// lives at the device URI + "Accounts/", one account at the collection URI +
// its user ID + "/". Every request loads the account store afresh; changes
// hold AccountsMutex() from the first load to the last save.
//
//   dv->Set("Accounts", account::LinkedAccounts(r, true));   // embedded in a device document
//
// No answer carries a password or a checksum of an account: every document
// that shows accounts (the resource's own, a device's embedded collection,
// documentation forms included) shows them in their one client form.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "component/base/call.h"
#include "account/account.h"
#include "libs/schema/methods.h"
#include "platform/http/http.h"

namespace veltrane::account {

// The collection for a request: only the members the request selects
// (one for a request naming an account), hidden accounts never among them.
// With registerRoutes the route is registered under the request's parent.
// With linkOnly the result carries only Self.
AccountsPtr NewAccounts(http::Request& r, bool registerRoutes, bool linkOnly);
// The collection as a device document embeds it: without the account
// tables, every member in its client form (ClientCopy). With registerRoutes
// the route is registered under the request's parent.
AccountsPtr LinkedAccounts(http::Request& r, bool registerRoutes = false);

// The answer document of a collection built by NewAccounts (one account
// when userID is given and the collection holds just it; the collection
// otherwise) with the remote ID of that account ("" for the collection).
// For the accounts of proxied enclosures that the storage tree serves.
std::pair<std::string, std::string> ToJSON(const http::Request& r, const Accounts& accts, std::string_view userID);

// Serves one request on the collection or a member that passed the gate,
// on its call.
void AccountsHandler(component::base::Call& c);

// Method information of the collection, of one account, and of the
// collection of a proxied device.
std::shared_ptr<schema::HTTPInformationSchema> CollectionHTTPInformationSchema();
std::shared_ptr<schema::HTTPInformationSchema> InstanceHTTPInformationSchema();
std::shared_ptr<schema::HTTPInformationSchema> CollectionHTTPInformationSchemaRemoteDevices();

// The number of visible administrators of a collection.
int AdminCount(const Accounts& accts);

// The client form of an account: no clear password, no checksums (the
// Digest record keeps its realm); its documentation stays, for the forms
// that publish it.
Account ClientCopy(const Account& a);
// ClientCopy without its documentation: the data answer of an account.
Account ClientForm(const Account& a);

// The handler of the Accounts route under a device, behind the gate.
http::Handler RouteHandler();

}  // namespace veltrane::account
