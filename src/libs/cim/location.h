// Where a device stands: the Location sub-resource of every managed device
// ("<device URL>/Location/") and the table of all devices' locations,
// persisted in locations.txt as one JSON object from device ID to record.
//
//   cim::LoadLocations();
//   auto loc = cim::LocationFor(deviceID, JoinURLAndURI(deviceURL, {cim::LocationURI}));
//   loc->LocationHandler(w, r, deviceID);
//
// The file is the authority: every device-document build, PUT and DELETE
// reads it again, so a change made to it outside the service shows on the
// next request.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "libs/schema/methods.h"
#include "libs/schema/schema.h"
#include "platform/error/error.h"
#include "platform/http/http.h"
#include "platform/json/record.h"

namespace veltrane::cim {

inline constexpr std::string_view LocationURI = "Location";

struct Location : schema::OptionsDocumentation {
  schema::SchemaPtr Schema;
  std::shared_ptr<schema::HTTPInformationSchema> HTTPInformationSchema;
  SCHEMA_DOC(Self, std::optional<std::string>);
  SCHEMA_DOC(Address1, std::optional<std::string>);
  SCHEMA_DOC(Address2, std::optional<std::string>);
  SCHEMA_DOC(Address3, std::optional<std::string>);
  SCHEMA_DOC(Building, std::optional<std::string>);
  SCHEMA_DOC(City, std::optional<std::string>);
  SCHEMA_DOC(Country, std::optional<std::string>);
  SCHEMA_DOC(Device, std::optional<std::string>);
  SCHEMA_DOC(GPSCoords, std::optional<std::string>);
  SCHEMA_DOC(Item, std::optional<std::string>);
  SCHEMA_DOC(OtherLocationInfo, std::optional<std::string>);
  SCHEMA_DOC(Pod, std::optional<std::string>);
  SCHEMA_DOC(PostalCode, std::optional<std::string>);
  SCHEMA_DOC(Rack, std::optional<std::string>);
  SCHEMA_DOC(Room, std::optional<std::string>);
  SCHEMA_DOC(Row, std::optional<std::string>);
  SCHEMA_DOC(Shelf, std::optional<std::string>);
  SCHEMA_DOC(SiteName, std::optional<std::string>);
  SCHEMA_DOC(State, std::optional<std::string>);
  SCHEMA_DOC(Territory, std::optional<std::string>);

  std::string Info() override;
  // Clears every member but Self; the schemas stay.
  void LinksOnly();
  // Answers one request on the Location of device `reqDeviceID`; this
  // record is that device's current location.
  void LocationHandler(http::ResponseWriter& w, http::Request& r, const std::string& reqDeviceID);

  static constexpr auto JSONFields() {
    using R = Location;
    using json::Optional;
    return json::Describe(
        JSON_EMBED(R, Schema), JSON_NEVER(R, HTTPInformationSchema), JSON_DOC(R, Self, Optional),
        JSON_DOC(R, Address1, Optional), JSON_DOC(R, Address2, Optional), JSON_DOC(R, Address3, Optional),
        JSON_DOC(R, Building, Optional), JSON_DOC(R, City, Optional), JSON_DOC(R, Country, Optional),
        JSON_DOC(R, Device, Optional), JSON_DOC(R, GPSCoords, Optional), JSON_DOC(R, Item, Optional),
        JSON_DOC(R, OtherLocationInfo, Optional), JSON_DOC(R, Pod, Optional), JSON_DOC(R, PostalCode, Optional),
        JSON_DOC(R, Rack, Optional), JSON_DOC(R, Room, Optional), JSON_DOC(R, Row, Optional),
        JSON_DOC(R, Shelf, Optional), JSON_DOC(R, SiteName, Optional), JSON_DOC(R, State, Optional),
        JSON_DOC(R, Territory, Optional));
  }
};

using Locations = std::map<std::string, std::shared_ptr<Location>>;

// A new record with its documentation, Self = self and nothing else.
std::shared_ptr<Location> NewLocation(std::optional<std::string> self);

// Reads locations.txt (global::LocationsFilePath) into the table. A missing
// file is no error and leaves the table as it was.
Error LoadLocations();
// Writes the table to the file (write-then-rename) and reads it back.
Error SaveLocations();

// A copy of device `deviceID`'s stored location (a new empty one when there
// is none) with Self set; it belongs to the caller.
std::shared_ptr<Location> LocationFor(const std::string& deviceID, std::string self);

// The number of entries in the table (for tests and logs).
size_t LocationCount();

}  // namespace veltrane::cim
