// The browser GUI beside the executable: static files under "/dist/" and
// "/static/", the home page "/" (every path no other route takes) with the
// service's current ports, and the test page "/one". These routes pass no
// authentication, request limit or client filter; they answer GET and HEAD,
// and every other method 405 with "Allow: GET,HEAD" (a change sent to a
// path no resource serves is never answered as done). Static files never
// leave their directory: no "..", no symbolic link out of it, no directory
// listing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/http/http.h"

namespace veltrane::app {

// The data of the home page.
struct Ports {
  std::optional<int> HTTP;
  std::optional<int> HTTPS;
};

// Parses the page templates (app/dist/*.html beside the executable) and
// registers the GUI routes; without templates it logs the failure and
// registers nothing. The home page links `deviceTrees`, the device trees
// this device type serves ("/Compute/Devices/", ...).
void RegisterRoutes(std::vector<std::string> deviceTrees = {});

// The server's handler: static files straight from the request path (a
// path that leaves the static directory is 404, never a redirect into
// another route), everything else through the route registry.
void Handler(http::ResponseWriter& w, http::Request& r);

void HomeHandler(http::ResponseWriter& w, http::Request& r);

// A page of app/templates, read afresh for every request.
struct templateServer {
  std::string name;
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) const;
};

// Serves `rest` (a path below the directory) from `root`: 404 for anything
// missing or outside the directory, a directory's index.html, never a
// listing.
void ServeStatic(http::ResponseWriter& w, http::Request& r, const std::string& root, std::string_view rest);

// Forgets the parsed templates and routes (tests only).
void ResetForTest();

}  // namespace veltrane::app
