// What a client asks of a Redfish-proxied enclosure, sent as the matching
// Redfish action: locate LED, reboot, power mode, firmware update and
// activation, and the account changes. Each accepts only a proxied request
// ("IPAddress" query) with its own method, and sends one request to the
// enclosure the request names. An action fails when the enclosure refused
// it ("error" member), gave no reply or answered outside 2xx; a fault in
// the reply (an "error" member that is no object) is answered 500 through
// the writer, which the caller then leaves alone (w.WroteHeader()).
//
//   const redfishclient::Credentials creds = global::RedfishCredentials();
//   if (Error err = redfishclient::SetRedfishEnclosureReboot(creds, w, r)) {
//     if (!w.WroteHeader()) httpx::Page400HandlerFuncWithMessage(w, r, err.Message());
//     return;
//   }
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "libs/redfishclient/redfishclient.h"
#include "platform/error/error.h"
#include "platform/http/http.h"

namespace veltrane::redfishclient {

// PUT: {"LocateState": "On"} for state 2, {"LocateState": "Off"} for 4; any
// other state sends nothing and fails. True when the enclosure took it.
bool SetRedfishEnclosureIndicatorLED(const Credentials& creds, http::ResponseWriter& w, http::Request& r,
                                     int64_t ledState);
// PUT: Chassis.Reset with an empty body.
Error SetRedfishEnclosureReboot(const Credentials& creds, http::ResponseWriter& w, http::Request& r);
// PUT: {"PowerMode": "Normal"} for state 2, else {"PowerMode": "Low"}.
Error SetRedfishEnclosurePowerState(const Credentials& creds, http::ResponseWriter& w, http::Request& r,
                                    int64_t powerState);
// POST: UpdateService.SimpleUpdate with {"ImageURI": <imageURI>}.
Error SetRedfishEnclosureFWUpdate(const Credentials& creds, http::ResponseWriter& w, http::Request& r,
                                  const std::string& imageURI);
// PUT: UpdateService.FWActivate with an empty body.
Error SetRedfishEnclosureFWActivate(const Credentials& creds, http::ResponseWriter& w, http::Request& r);

// The account changes. Create (POST) sends `body` to the accounts
// collection and gives the enclosure's reply (its "Location" names the new
// account); Modify (PUT) PATCHes `body` to account `remoteID`; Delete
// (DELETE) deletes it. An empty remote ID sends nothing.
std::pair<Error, RedfishReply> SetRedfishAccountCreate(const Credentials& creds, http::ResponseWriter& w,
                                                       http::Request& r, const std::string& body);
std::pair<Error, RedfishReply> SetRedfishAccountModify(const Credentials& creds, http::ResponseWriter& w,
                                                       http::Request& r, const std::string& remoteID,
                                                       const std::string& body);
Error SetRedfishAccountDelete(const Credentials& creds, http::ResponseWriter& w, http::Request& r,
                              const std::string& remoteID);

}  // namespace veltrane::redfishclient
