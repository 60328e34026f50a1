/*
 * Keeps one table of location records per process, keyed by device ID, and mirrors it to a JSON
 * file. Changes run under one lock as a cycle: read the file, alter the table, write the file,
 * read it back. Records are copied on the way in and on the way out, so callers don't share an
 * object with the table. A second lock guards two replaceable functions, one giving the file's
 * path and the other a word for URLs. Where both locks are needed, the location lock is taken
 * first.
 */
#include "libs/cim/location.h"

#include <functional>

#include <mutex>

#include "libs/cim/service.h"
#include "libs/logx/log.h"
#include "platform/file/file.h"
#include "platform/fmt/fmt.h"

namespace veltrane::cim {

namespace {

// The locations of the process and the two functions the service sets.
// Made on first use.
struct LocationsState {
  // Guards the table and the file.
  std::mutex locationMutex;
  // Its pointers are dereferenced without a check elsewhere, so no null may stay in it once the
  // lock is released.
  Locations ThisLocations;

  // Guards the two functions.
  std::mutex serviceMutex;
  std::function<std::string(bool)> treeWord;
  std::function<std::string()> locationsFile;
};
// The state is allocated once and never deleted, so it can still be used while other static
// objects are being destroyed at exit. Initialisation of the local static is thread-safe.
LocationsState& Kept() {
  static auto* k = new LocationsState();
  return *k;
}

void SetDocumentation(Location& l) {
  l.HTTPInformationSchema = schema::NewHTTPInformationSchema(
      {204, 401, 403, 404, 412, 428, 429, 500}, {}, {200, 304, 401, 403, 404, 429}, {}, {200, 401, 403, 404, 429}, {},
      {200, 403, 404, 429}, {}, {403, 405, 429}, {}, {200, 400, 401, 403, 412, 428, 429, 500}, {});
}

// A copy of the data members (Self included) of `from`, without documentation.
std::shared_ptr<Location> DataCopy(const Location& from) {
  // Members are copied by name. A data member added to Location needs a line here too, or it would
  // be lost on every load and save, since both go through this copy.
  auto l = std::make_shared<Location>();
  l->Self = from.Self;
  l->Address1 = from.Address1;
  l->Address2 = from.Address2;
  l->Address3 = from.Address3;
  l->Building = from.Building;
  l->City = from.City;
  l->Country = from.Country;
  l->Device = from.Device;
  l->GPSCoords = from.GPSCoords;
  l->Item = from.Item;
  l->OtherLocationInfo = from.OtherLocationInfo;
  l->Pod = from.Pod;
  l->PostalCode = from.PostalCode;
  l->Rack = from.Rack;
  l->Room = from.Room;
  l->Row = from.Row;
  l->Shelf = from.Shelf;
  l->SiteName = from.SiteName;
  l->State = from.State;
  l->Territory = from.Territory;
  return l;
}

// The caller holds the location lock.
Error LoadLocked() {
  // The path function runs while the location lock is held, so it must not call back into anything
  // that takes that lock; std::mutex is not recursive.
  const std::string path = LocationsFile();
  if (!file::Exists(path)) {
    logx::Debug.Print("No locations file.");
    return {};
  }
  std::string text;
  if (Error err = file::ReadRegular(path, file::kStoredDocumentLimit, text)) {
    logx::Error.Printf("Error loading locations file:%s, err:%v", path, err);
    return err;
  }
  Kept().ThisLocations = Locations{};
  Error err = json::Unmarshal(text, Kept().ThisLocations);
  if (err) {
    err = fmt::Errorf("Error calling Unmarshal (invalid JSON) for Location key/value pairs:%s, err:%+v", path, err);
    logx::Error.Print(err.Message());
  }
  // Fresh documentation for every entry; a null entry is an empty record.
  for (auto& [id, l] : Kept().ThisLocations) {
    l = l ? DataCopy(*l) : std::make_shared<Location>();
    SetDocumentation(*l);
  }
  return err;
}

// The caller holds the location lock.
Error SaveLocked() {
  // The file holds the data members only.
  std::map<std::string, std::shared_ptr<Location>> data;
  for (const auto& [id, l] : Kept().ThisLocations) data.emplace(id, DataCopy(*l));
  const std::string text = json::Marshal(data);
  // The bound is the same one LoadLocked reads with, so a file too large to be read back is not
  // written.
  if (Error err = file::WriteBounded(LocationsFile(), text, 0644, file::kStoredDocumentLimit)) {
    logx::Error.Printf("Error writing locations file:%v", err);
    return err;
  }
  // Reading back makes the table match what the file now holds and restores the documentation. An
  // error here counts as a failed save.
  return LoadLocked();
}

// A change of the table under the location lock: the file is read again
// first, and a file that cannot be read is never saved over (it would lose
// what it holds); a change that cannot be saved is dropped from the table.
Error ChangeLocked(const std::function<void(Locations&)>& change) {
  // The prefix is what LocationChangeStatus looks for, so the two must stay in step. A missing
  // file is no error here, so the first change can create it.
  if (Error err = LoadLocked()) return Error(std::string(kLocationsUnreadable) + err.Message());
  change(Kept().ThisLocations);
  if (Error err = SaveLocked()) {
    (void)LoadLocked();
    return err;
  }
  return {};
}

}  // namespace

void SetTreeWord(std::function<std::string(bool proxied)> word) {
  std::lock_guard lock(Kept().serviceMutex);
  Kept().treeWord = std::move(word);
}

std::string TreeWord(bool proxied) {
  std::function<std::string(bool)> f;
  {
    // The function is copied under the lock and called after its release, so a slow one holds
    // nobody up and it may itself call SetTreeWord.
    std::lock_guard lock(Kept().serviceMutex);
    f = Kept().treeWord;
  }
  return f ? f(proxied) : std::string("Compute");
}

void SetLocationsFile(std::function<std::string()> path) {
  std::lock_guard lock(Kept().serviceMutex);
  Kept().locationsFile = std::move(path);
}

std::string LocationsFile() {
  std::function<std::string()> f;
  {
    std::lock_guard lock(Kept().serviceMutex);
    f = Kept().locationsFile;
  }
  return f ? f() : std::string();
}

std::shared_ptr<Location> NewLocation(std::optional<std::string> self) {
  auto l = std::make_shared<Location>();
  l->Self = std::move(self);
  SetDocumentation(*l);
  return l;
}

Error LoadLocations() {
  std::lock_guard lock(Kept().locationMutex);
  return LoadLocked();
}

Error SaveLocations() {
  std::lock_guard lock(Kept().locationMutex);
  return SaveLocked();
}

std::shared_ptr<Location> LocationFor(const std::string& deviceID, std::string self) {
  std::shared_ptr<Location> l;
  {
    std::lock_guard lock(Kept().locationMutex);
    if (auto it = Kept().ThisLocations.find(deviceID); it != Kept().ThisLocations.end()) l = DataCopy(*it->second);
  }
  // An unknown device gets an empty record for the caller alone; nothing is added to the table.
  if (!l) l = std::make_shared<Location>();
  SetDocumentation(*l);
  // Replaces whatever Self was stored with the entry, so the link fits the current request.
  l->Self = std::move(self);
  return l;
}

std::shared_ptr<Location> StoredLocationFor(const std::string& deviceID, std::string self) {
  if (Error err = LoadLocations()) logx::Error.Printf("Error loading locations:%v", err.Message());
  // LocationFor takes the lock again by itself, so it must be free here. Another thread's change
  // may come between the two calls and then shows in the result.
  return LocationFor(deviceID, std::move(self));
}

std::pair<std::shared_ptr<Location>, Error> StoreLocation(const std::string& deviceID, const Location& entry) {
  // Held until the entry has been copied out, so the record returned is from this store and not
  // from a later one.
  std::lock_guard lock(Kept().locationMutex);
  // The entry is replaced whole, not merged: if City and Rack are stored and `entry` has only
  // City, Rack is gone afterwards.
  if (Error err = ChangeLocked([&](Locations& all) { all.insert_or_assign(deviceID, DataCopy(entry)); }))
    return {nullptr, err};
  std::shared_ptr<Location> stored;
  if (auto it = Kept().ThisLocations.find(deviceID); it != Kept().ThisLocations.end()) stored = DataCopy(*it->second);
  if (!stored) stored = std::make_shared<Location>();
  return {stored, {}};
}

Error DeleteLocation(const std::string& deviceID) {
  std::lock_guard lock(Kept().locationMutex);
  // Erasing an unknown ID does nothing, yet the file is still written.
  return ChangeLocked([&](Locations& all) { all.erase(deviceID); });
}

int LocationChangeStatus(const Error& err) {
  // Tested first, so an error over the bound gives 507 whatever its text says.
  if (file::OverBound(err)) return 507;
  return err.Message().starts_with(kLocationsUnreadable) ? 503 : 500;
}

size_t LocationCount() {
  std::lock_guard lock(Kept().locationMutex);
  return Kept().ThisLocations.size();
}

// A data member added to Location must be reset here too, or it would stay in a record meant to
// hold just its link.
void Location::LinksOnly() {
  auto self = Self;
  Address1.reset();
  Address2.reset();
  Address3.reset();
  Building.reset();
  City.reset();
  Country.reset();
  Device.reset();
  GPSCoords.reset();
  Item.reset();
  OtherLocationInfo.reset();
  Pod.reset();
  PostalCode.reset();
  Rack.reset();
  Room.reset();
  Row.reset();
  Shelf.reset();
  SiteName.reset();
  State.reset();
  Territory.reset();
  Self = self;
}

std::string Location::Info() {
  const std::string word = TreeWord(false);
  // {DeviceID} stays in the text as a placeholder for the reader. With no word function set, the
  // path reads /Compute/Devices/{DeviceID}/Location/.
  std::string url = "http://192.0.2.10/" + word + "/Devices/{DeviceID}/Location/";
  std::string out;
  out += "\nResource:    Location Resource\n";
  out += "URI:         /Location/\n";
  out += "Description: The Device-level methods and attributes for operations on the Location Instance resource.\n";
  out += "Usage:       Use the HTTP methods listed below with the attributes shown in the schema.\n";
  out += "Purpose:     Location properties entered by the user, for asset tracking and for self-organisation of\n";
  out += "             devices by best fit, best performance or best fault tolerance.\n";
  out += "Examples:    curl -i -u admin:password -X GET " + url + "\n";
  out += "             Response: 200 OK with ETag and JSON output\n";
  out += "             curl -i -u admin:password -X PUT -H 'If-Match: <ETag>' -d '{\"City\":\"Springfield\","
         "\"State\":\"IL\"}' " +
         url + "\n";
  out += "             Stores City and State only and removes all other properties.\n";
  out += "             Response: 200 OK and JSON output\n";
  out += "             curl -i -u admin:password -X DELETE -H 'If-Match: <ETag>' " + url + "\n";
  out += "             Response: 204 No Content\n";
  out += "NOTE: A PUT (modify) requires all desired properties even if not changed to be present in the JSON Body, "
         "otherwise they will be removed.\n";
  out += "NOTE: A DELETE clears all properties but leaves the Location resource available for future "
         "modifications.\n";
  return out;
}

JSON_RECORD_DEFINE(Location)

}  // namespace veltrane::cim

JSON_FIELD_TYPE_DEFINE(std::shared_ptr<veltrane::cim::Location>)
