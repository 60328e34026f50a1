/*
 * Builds the constant tables that type lookups, schema enums and request checks draw on, and
 * supplies helpers for scratch paths, timestamps, identifiers, version text and status messages. A
 * table made from another stands below its source, because globals in one source file are
 * initialised from top to bottom; moved above it, the table would read an unconstructed object.
 * The scratch paths and host addresses live in the service context: UpdateSaranthTmpDir sets the
 * directory that GetInventoryFilePathForGroupOperation later reads, and HostIPCopy reads under the
 * settings' lock.
 */
#include "global/settings.h"
#include "global/context.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "global/devicetype.h"
#include "global/paths.h"
#include "libs/goutil/goutil.h"
#include "libs/logx/log.h"
#include "platform/file/file.h"
#include "platform/fmt/fmt.h"
#include "platform/http/http.h"

namespace veltrane::global {

namespace {

// Takes the first half of the pair whose second half NamesEnum takes, so an ID and its name stand
// at the same index in the two lists.
std::vector<schema::EnumValue> IDsEnum(const std::map<int64_t, std::string>& m) {
  std::vector<schema::EnumValue> out;
  for (auto id : goutil::EnumsFromMapIntString(m).first) out.emplace_back(id);
  return out;
}
std::vector<schema::EnumValue> NamesEnum(const std::map<int64_t, std::string>& m) {
  std::vector<schema::EnumValue> out;
  for (auto& n : goutil::EnumsFromMapIntString(m).second) out.emplace_back(n);
  return out;
}

std::map<std::string, std::string> ForwardMap(int base) {
  std::map<std::string, std::string> m = {{"169.254.0.100", std::to_string(base)}};
  for (int i = 0; i < 10; ++i) m["169.254.0." + std::to_string(10 + i)] = std::to_string(base + 1 + i);
  return m;
}

}  // namespace

const std::map<int64_t, std::string> systemType = {
    {SystemTypeUnknownN, "Unknown"}, {SystemTypeComputeN, "Compute"}, {SystemTypeStorageN, "Storage"},
    {SystemTypeNetworkN, "Network"}, {SystemTypeMemoryN, "Memory"},   {SystemTypeChassisN, "Chassis"},
};
const std::vector<schema::EnumValue> systemTypeIDsEnum = IDsEnum(systemType);
const std::vector<schema::EnumValue> systemTypeNamesEnum = NamesEnum(systemType);

const std::map<DataStreamDocTypeN, std::string> DataStreamDocTypeMap = {
    {SystemQueryDocTypeN, "system-query"}, {VarnexFullDocTypeN, "varnex-full"}, {RedfishFullDocTypeN, "redfish-full"}};

const std::map<SystemJobActionN, std::string> SystemJobActionMap = {
    {SystemJobActionDeviceOSUpdateN, "Device OS Update Operation"},
    {SystemJobActionRebootN, "Device Reboot Operation"},
    {SystemJobActionLocateLEDN, "Locate LED Operation"},
    {SystemJobActionPowerModeN, "Power Mode Operation"},
};

const std::map<std::string, std::string> ResourceQueryMap = {
    {"Controllers", "e6log"}, {"Analytics", "analyze"}, {"Reports", "allreports"}};
const std::vector<std::string> QueryStringAllStr = {"Adapters", "Cartridges", "Controllers",   "Hosts",   "Libraries",
                                                    "Media",    "Paths",      "Pools",         "Ports",   "PowerSupplies",
                                                    "Sensors",  "VLANs",      "Volumes"};
const std::vector<schema::EnumValue> QueryStringAll(QueryStringAllStr.begin(), QueryStringAllStr.end());

// Each name must be followed by a non-word character, so a longer word that merely begins with a
// listed name does not match.
const std::string IEEEOrgFilter =
    R"((?i)adaptec[^\w]|(?i)zorv[^\w]|pellora[^\w]|quorvane[^\w]|dell[^\w]|emc[^\w]|hewlett[^\w]|ibm[^\w]|lsi[^\w]|netapp[^\w])";
const std::string PciVendorFilter = IEEEOrgFilter;

const std::map<std::string, std::string> SaranthForwardHTTPIPToPortMap = ForwardMap(SaranthForwardHTTPIPToPortBase);
const std::map<std::string, std::string> SaranthForwardHTTPSIPToPortMap = ForwardMap(SaranthForwardHTTPSIPToPortBase);

const std::vector<std::string> HiddenUsers = {AppPeer2Peer};

const std::string CLIAuthenticationDescription =
    fmt::Sprintf("%s user authentication types; '%s', '%s', '%s'", "Veltrane API", "basic", "digest", "jwt");

std::shared_ptr<SystemType> NewSystemType(SystemTypeN id) {
  auto t = std::make_shared<SystemType>();
  t->ID = id;
  auto it = systemType.find(id);
  // An ID outside the table is kept, with an empty name rather than an absent one.
  t->Name = it == systemType.end() ? std::string() : it->second;
  return t;
}

// The firmware files move with the directory: the upload, the staged
// activation script and the two status files the installer writes (the
// firmware tools get the directory as TMPDIR).
void UpdateSaranthTmpDir(const std::string& dir) {
  // Only the stored paths change here; no file is moved and no directory is made.
  Ctx().paths.scratch = dir;
  Ctx().paths.saranthFwUpload = JoinPath(dir, SaranthFwUploadFileName);
  Ctx().paths.saranthFwActivateScript = JoinPath(dir, "stage/activate.sh");
  Ctx().paths.saranthFwActivateStatus = JoinPath(dir, "activation_status");
  Ctx().paths.saranthFwInstallAction = JoinPath(dir, "install_action");
}

std::string FormatTimestamp(int64_t unixSeconds) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // The tm fields count months from 0 and years from 1900: 1709647629 gives day 5, month 2 and
  // year 124, printed as "05-Mar-2024 14:07:09 UTC".
  return fmt::Sprintf("%02d-%s-%04d %02d:%02d:%02d UTC", tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900,
                      tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string GetTimestamp() { return FormatTimestamp(static_cast<int64_t>(std::time(nullptr))); }

std::pair<std::string, Error> UUIDGenerator() {
  unsigned char b[16];
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from what it already has until all 16 bytes are filled.
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {"", fmt::Errorf("random source: %s", std::strerror(errno))};
    }
    got += static_cast<std::size_t>(n);
  }
  std::string hex = goutil::HexString(std::string_view(reinterpret_cast<char*>(b), sizeof b));
  // The 32 digits are cut at 8, 12, 16 and 20. No digit is fixed to mark a UUID version or
  // variant.
  return {hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
              hex.substr(20),
          Error()};
}

std::optional<std::string> CustomerFwVersion(const std::string& path) {
  // Checked first so that a missing file returns before the read, whose failure is logged.
  if (!file::Exists(path)) return std::nullopt;
  std::string content;
  if (Error err = file::ReadRegular(path, file::kSettingsFileLimit, content)) {
    logx::Error.Printf("Error reading customer FW version, error:%v", err);
    return std::nullopt;
  }
  const char* ws = " \t\n\r\v\f";
  auto b = content.find_first_not_of(ws);
  // A file of nothing but white space gives an empty string, which callers can tell from the
  // absent value. Otherwise " 1.2\n" has b = 1 and e = 3, giving "1.2".
  if (b == std::string::npos) return std::string();
  auto e = content.find_last_not_of(ws);
  return content.substr(b, e - b + 1);
}

bool collectionQueryRequestCheck(const std::string& uri) {
  auto lower = [](std::string s) {
    for (auto& c : s) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
  };
  std::string u = lower(uri);
  // Name and keyword must come from the same entry, but may stand anywhere in the URI and in
  // either order: "controllers" with "analyze" is no match. Since "allreports" contains "reports",
  // that keyword alone satisfies its entry.
  for (const auto& [name, keyword] : ResourceQueryMap) {
    if (u.find(lower(name)) != std::string::npos && u.find(lower(keyword)) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> HostIPCopy() {
  Settings& s = Ctx().settings;
  std::shared_lock lock(s.lock);
  // The copy is made before the lock is released, so the caller's list is unaffected by later
  // writers.
  return s.hostIPs;
}

bool SupportsNetworkdInterfaceAlias() { return DeviceType == DeviceSaranthStorageBladeN; }

// In the service's own scratch directory (0700), never at a fixed name in
// the shared temporary directory.
std::string GetInventoryFilePathForGroupOperation(const std::string& groupID) {
  // The name depends only on the group ID, so a later call gives the same path as long as
  // paths.scratch has not changed.
  return JoinPath(Ctx().paths.scratch, "GroupOperation" + groupID);
}

std::string GenerateStatusMessage(const std::string& status, const std::string& resource, const std::string& message,
                                  int64_t statusCode, int64_t errorCode, int64_t percentComplete) {
  return fmt::Sprintf("%s: %s, %s, StatusCode:%d, ErrorCode:%d, PercentComplete:%d", status, resource, message,
                      statusCode, errorCode, percentComplete);
}

JSON_RECORD_DEFINE(SystemType)
JSON_RECORD_DEFINE(LDAPRole)
JSON_RECORD_DEFINE(LDAPGroupsAndRoles)
JSON_RECORD_DEFINE(LDAPService)
JSON_RECORD_DEFINE(NetMaskInfo)

}  // namespace veltrane::global

JSON_FIELD_TYPE_DEFINE(std::shared_ptr<veltrane::global::SystemType>)
