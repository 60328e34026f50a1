// The /System/Groups/ resource of the access server and the group actions
// it starts: clients list, read, create, modify and delete groups, and
// start an operation on a group's members with a POST to one of its
// sub-routes "Reboot", "IndicatorLED", "PowerState" and "OperatingSystem".
// An operation runs as a system job cloned from the operation's template;
// the answer is 202 with the job's Location under /System/Jobs/.
//
//   {systemgroup::kRoute, systemgroup::AuthHandlerFunc},   // system route table
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "component/base/call.h"
#include "libs/auth/gate.h"
#include "platform/http/http.h"
#include "system/systemgroup/group.h"

namespace veltrane::system::systemgroup {

inline constexpr std::string_view kRoute = "/System/Groups/";

// Serves one request that passed the gate (the signed-in user is the call's).
void GroupsHandler(component::base::Call& c);
// The same as the gate's authenticated entry.
void AuthHandlerFunc(http::ResponseWriter& w, auth::AuthRequest& ar);

// What a firmware update request gives: the image location and, when the
// request had both credential keys, the user name and password to fetch it.
struct FirmwareParams {
  std::string location;
  std::optional<std::string> user;
  std::optional<std::string> password;
};

// Starts operation `op` on group `g` (listed, its Self built for this
// request) with the inventory text made for it. Under one lock over every
// group action: the checks (a running job that blocks the operation's
// template, a running job of this group), the LED or power-mode body, the
// job's registration and first write, and the inventory's write into
// place; then the template's action hook. Returns the HTTP status and the
// message to answer: the hook's status (202) and "" with the Location
// header set; 400, 409, 500 or 501 with a message (no job made); 0 when the
// request was answered already.
std::pair<int, std::string> DoAction(const Group& g, http::ResponseWriter& w, http::Request& r,
                                     SystemGroupOperationId op, const FirmwareParams* fw,
                                     const std::string& inventory);

// Whether a running system job (file present, no return code) belongs to
// the group `groupID`, whatever scheme, host and port its owner link holds.
bool GroupHasRunningJob(const std::string& groupID);

// The group ID of an owner link ".../System/Groups/<ID>/"; "" for none.
std::string OwnerGroupID(std::string_view owner);

}  // namespace veltrane::system::systemgroup
