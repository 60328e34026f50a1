// What the API information resource and the doorbell need of the request
// gate: the request limit, the client filter, the authentication type in
// force and the wrapping of protected routes. One place, so that the
// resources do not care how the gate is put together.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/error/error.h"
#include "platform/http/http.h"

namespace veltrane::informationStructure::gate {

// The handler of a protected route: authentication, limit, filter, and
// administrators only for changes (PUT, POST, DELETE) when asked.
http::Handler Protected(http::Handler handler, bool adminForChanges);

// The request limit: true when refused (429 already answered). Either way
// the caller calls Release once.
bool Enter(http::ResponseWriter& w, const http::Request& r);
void Release();
std::optional<unsigned> MaxThreads();
// 0 is taken as 1 and written back.
void SetMaxThreads(unsigned& limit);

// The client filter: true when refused (403 already answered).
bool FilterClient(http::ResponseWriter& w, const http::Request& r);
std::optional<std::string> ClientFilter();
// Makes `pattern` the filter in force unless it does not compile or would
// refuse the requesting client; an empty pattern removes the filter.
Error SetClientFilterViaAPI(http::ResponseWriter& w, const http::Request& r, const std::string& pattern);
// Puts a filter back without the client test (undoing a change).
void RestoreClientFilter(const std::optional<std::string>& pattern);

// The authentication type in force (0 Basic, 1 Digest, 2 JWT).
int AuthenticationType();

}  // namespace veltrane::informationStructure::gate
