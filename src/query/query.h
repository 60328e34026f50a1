// The doorbell "/Query/": the one resource that answers without
// credentials. It counts and filters requests itself, answers HEAD with the
// header "Server: Veltrane API" by which peers recognise the service, and
// GET with the /Query/ document (its schema parts kept for the request ID
// "DataAndSchema").
#pragma once

#include "platform/http/http.h"

namespace veltrane::query {

// Registers "/Query/" (and "/query/") without the authentication gate.
void RegisterRoutes();

void queryHandlerFunc(http::ResponseWriter& w, http::Request& r);

}  // namespace veltrane::query
