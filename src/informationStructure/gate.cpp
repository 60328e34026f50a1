/*
 * Forwards the request limit, client filter and authentication type to the auth library, which
 * holds their state. Protected adds the adapting: it fits a plain HTTP handler and a role check
 * into auth::Wrap.
 */
#include "informationStructure/gate.h"

#include "account/account.h"
#include "libs/auth/gate.h"

namespace veltrane::informationStructure::gate {

http::Handler Protected(http::Handler handler, bool adminForChanges) {
  // Without the administrator rule the check accepts every role, while the route still goes
  // through auth::Wrap.
  auth::VerifyAdminRoleFunc admin = adminForChanges ? auth::VerifyAdminRoleFunc(account::UserRoleIsAdmin)
                                                    : auth::VerifyAdminRoleFunc([](const std::string&) { return true; });
  return auth::Wrap(
      [handler = std::move(handler)](http::ResponseWriter& w, auth::AuthRequest& ar) {
        // The wrapped handler takes a plain request, so the authenticated one is converted back
        // first.
        handler(w, auth::AuthRequestToHTTPRequest(ar));
      },
      std::move(admin));
}

bool Enter(http::ResponseWriter& w, const http::Request& r) { return auth::ActiveThreadsIncreasing(w, r); }
void Release() { auth::ActiveThreadsDecreasing(); }
std::optional<unsigned> MaxThreads() { return auth::MaxThreads(); }
void SetMaxThreads(unsigned& limit) { auth::SetMaxThreads(limit); }

bool FilterClient(http::ResponseWriter& w, const http::Request& r) { return auth::FilterClient(w, r); }
std::optional<std::string> ClientFilter() { return auth::ClientFilter(); }
Error SetClientFilterViaAPI(http::ResponseWriter& w, const http::Request& r, const std::string& pattern) {
  return auth::SetClientFilterViaAPI(w, r, pattern);
}
// No earlier filter becomes an empty pattern, the form that removes the filter.
void RestoreClientFilter(const std::optional<std::string>& pattern) {
  (void)auth::SetClientFilter(pattern.value_or(std::string()));
}

int AuthenticationType() { return auth::AuthenticationType(); }

}  // namespace veltrane::informationStructure::gate
