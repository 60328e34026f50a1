// Where a device stands: the record of the Location sub-resource of every
// managed device ("<device URL>/Location/") and the table of all devices'
// locations, persisted in locations.txt as one JSON object from device ID
// to record. The resource itself is served by component/base/location.h.
//
//   cim::LoadLocations();
//   auto loc = cim::LocationFor(deviceID, JoinURLAndURI(deviceURL, {cim::LocationURI}));
//
// The file is the authority: every device-document build, store and delete
// reads it again, so a change made to it outside the service shows on the
// next request.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "libs/schema/methods.h"
#include "libs/schema/schema.h"
#include "platform/error/error.h"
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

  static constexpr auto JSONFields() {
    using R = Location;
    using json::Optional;
    return json::Describe(
        json::Own("The location of a resource. For more information see RFC4514. Model correspondence:{ DMTF | "
                  "Redfish v1.1.0 | Location }",
                  "Location"),
        JSON_EMBED(R, Schema), JSON_NEVER(R, HTTPInformationSchema),
        JSON_DOC(R, Self,
                 "Location self link. Model correspondence:{ IETF | RFC3986 | URI, IETF | RFC5988 | Web Linking }",
                 "Self", json::Optional),
        JSON_DOC(R, Address1,
                 "Free-form 1st address line for the location. Model correspondence:{ DMTF | Redfish v1.1.0 | "
                 "Location.Address1 }",
                 "Address1", json::Optional | json::Writable),
        JSON_DOC(R, Address2,
                 "Free-form 2nd address line for the location. Model correspondence:{ DMTF | Redfish v1.1.0 | "
                 "Location.Address2 }",
                 "Address2", json::Optional | json::Writable),
        JSON_DOC(R, Address3,
                 "Free-form 3rd address line for the location. Model correspondence:{ DMTF | Redfish v1.1.0 | "
                 "Location.Address3 }",
                 "Address3", json::Optional | json::Writable),
        JSON_DOC(R, Building,
                 "Name of the building in which the part is installed. Model correspondence:{ DMTF | Redfish v1.1.0 | "
                 "Location.Building }",
                 "Building", json::Optional | json::Writable),
        JSON_DOC(R, City,
                 "Name of the town or city in which the part is installed. Model correspondence:{ DMTF | Redfish "
                 "v1.1.0 | Location.City }",
                 "City", json::Optional | json::Writable),
        JSON_DOC(R, Country,
                 "The ISO 3166-1 alpha-2 ASCII country code or ISO 3166-1 numeric country code of the country in which "
                 "the part is installed. Model correspondence:{ DMTF | Redfish v1.1.0 | Location.Country }",
                 "Country", json::Optional | json::Writable),
        JSON_DOC(R, Device,
                 "Device or unit name or number. If Shelf is specified, this should be the device number within the "
                 "shelf, otherwise it may have a more global meaning. Model correspondence:{ TMQ | Location.Device }",
                 "Device", json::Optional | json::Writable),
        JSON_DOC(
            R, GPSCoords,
            "The GPS coordinates of the part. If furnished, this shall be expressed in the format '[-][nn]n.nnnnnn, "
            "[-][nn]n.nnnnn', i.e. two numbers, either positive or negative, with six decimal places of precision, "
            "comma-separated. Model correspondence:{ DMTF | Redfish v1.1.0 | Location.GPSCoords }",
            "GPSCoords", json::Optional | json::Writable),
        JSON_DOC(R, Item,
                 "Item position. If Item is specified, this should be the slot number within the item, otherwise it "
                 "may have a more global meaning. Model correspondence:{ DMTF | Redfish v1.1.0 | Location.Item }",
                 "Item", json::Optional | json::Writable),
        JSON_DOC(R, OtherLocationInfo,
                 "Other free-form text describing the item's location. Model correspondence:{ DMTF | Redfish v1.1.0 | "
                 "Location.OtherLocationInfo }",
                 "OtherLocationInfo", json::Optional | json::Writable),
        JSON_DOC(
            R, Pod,
            "Name or number of the pod in which the part is installed. Model correspondence:{ TMQ | Location.Pod }",
            "Pod", json::Optional | json::Writable),
        JSON_DOC(R, PostalCode,
                 "Postal code (or zip code). Model correspondence:{ DMTF | Redfish v1.1.0 | Location.PostalCode }",
                 "PostalCode", json::Optional | json::Writable),
        JSON_DOC(R, Rack,
                 "Rack name or number. If Row is specified, this should be the rack number within the row, otherwise "
                 "it may have a more global meaning. Model correspondence:{ DMTF | Redfish v1.1.0 | Location.Rack }",
                 "Rack", json::Optional | json::Writable),
        JSON_DOC(R, Room,
                 "Name or number of the room in which the part is installed. Model correspondence:{ DMTF | Redfish "
                 "v1.1.0 | Location.Room }",
                 "Room", json::Optional | json::Writable),
        JSON_DOC(R, Row,
                 "Row name or number in which the part is installed. Model correspondence:{ DMTF | Redfish v1.1.0 | "
                 "Location.Row }",
                 "Row", json::Optional | json::Writable),
        JSON_DOC(R, Shelf,
                 "Shelf or unit name or number. If Rack is specified, this should be the shelf number within the rack, "
                 "otherwise it may have a more global meaning. Model correspondence:{ DMTF | Redfish v1.1.0 | "
                 "Location.Shelf }",
                 "Shelf", json::Optional | json::Writable),
        JSON_DOC(R, SiteName,
                 "Friendly name for site or larger grouping of parts. Model correspondence:{ TMQ | Location.SiteName }",
                 "SiteName", json::Optional | json::Writable),
        JSON_DOC(R, State,
                 "Name of the state in the country or territory. Model correspondence:{DMTF | Redfish v1.1.0 | "
                 "Location.State }",
                 "State", json::Optional | json::Writable),
        JSON_DOC(R, Territory,
                 "Name of the territory in the country. Not all countries use this in addresses. India and China do. "
                 "Model correspondence:{ DMTF | Redfish v1.1.0 | Location.Territory } ",
                 "Territory", json::Optional | json::Writable));
  }
  JSON_RECORD(Location);
};

using Locations = std::map<std::string, std::shared_ptr<Location>>;

// A new record with its documentation, Self = self and nothing else.
std::shared_ptr<Location> NewLocation(std::optional<std::string> self);

// Reads locations.txt (LocationsFile(), service.h) into the table. A missing
// file is no error and leaves the table as it was.
Error LoadLocations();
// Writes the table to the file (write-then-rename) and reads it back.
Error SaveLocations();

// A copy of device `deviceID`'s stored location (a new empty one when there
// is none) with Self set; it belongs to the caller.
std::shared_ptr<Location> LocationFor(const std::string& deviceID, std::string self);
// LocationFor after reading the file again (a failed read is logged and
// leaves the table as it was).
std::shared_ptr<Location> StoredLocationFor(const std::string& deviceID, std::string self);

// Changes of the table read the file again first and are refused, with an
// error starting with this, while it cannot be read (nothing is changed).
inline constexpr std::string_view kLocationsUnreadable = "The locations file cannot be read, nothing was changed: ";
// The status answering a refused change: 503 while the file cannot be read,
// 507 when the table would pass the file's bound, 500 otherwise.
int LocationChangeStatus(const Error& err);

// Replaces device `deviceID`'s entry by the data members of `entry`, saves
// the table and gives the entry as stored (its data members only).
std::pair<std::shared_ptr<Location>, Error> StoreLocation(const std::string& deviceID, const Location& entry);
// Removes device `deviceID`'s entry (none is no error) and saves the table.
Error DeleteLocation(const std::string& deviceID);

// The number of entries in the table (for tests and logs).
size_t LocationCount();

}  // namespace veltrane::cim

JSON_FIELD_TYPE(std::shared_ptr<veltrane::cim::Location>);
