/*
 * Decides which files a device offers and turns that into a collection for each request. At
 * start-up TableFor picks the rows for the device type, made by Row from a fixed template plus
 * paths, and DoInit stores them with the TLS pair added. New then filters the stored rows through
 * Listed and wraps the visible ones as members with their method codes. The stored table is read
 * without a lock, and New keeps pointers into it while it works, so DoInit must not run alongside
 * requests.
 */
#include "file/files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "component/base/resource.h"
#include "global/context.h"
#include "global/paths.h"
#include "global/uri.h"
#include "libs/goutil/goutil.h"
#include "libs/logx/audit.h"
#include "libs/logx/log.h"
#include "component/base/call.h"
#include "libs/netx/httpx/uri.h"
#include "libs/osx/hostfacts.h"
#include "global/settings.h"
#include "libs/schema/usage.h"

namespace veltrane::file {

namespace httpx = netx::httpx;
namespace base = component::base;

JSON_RECORD_DEFINE(File)
JSON_RECORD_DEFINE(TLSCertAndKey)
JSON_RECORD_DEFINE(LDAPCert)
JSON_RECORD_DEFINE(Files)

TelemetryProvider GetTelemetry;

namespace {

// What DoInit gave the package: set before the servers start, only read
// afterwards.
struct Package {
  const logx::ExecSource* execSource = nullptr;
  std::vector<Metadata> metadatas;
  std::string appName;
};
Package pkg;

struct Template {
  std::string_view alias, title, description;
  bool readable, forbidden, tar, writeable;
  std::string_view formKey;
};

// The flags run readable, forbidden, tar, writeable. A form key does not imply writeable:
// ldapcert.pem has the key without the flag, and MemberMethods gives it DELETE instead of POST.
// "messages" has no entry because its title depends on its paths; Row handles it.
constexpr Template kTemplates[] = {
    {"auditlog", "Audit log", "Audit Log", true, false, false, false, ""},
    {"ldapcert.pem", "ldapcert.pem", "LDAP Root Certificate", true, false, false, false, "ldapcert.pem"},
    {"customerlog", "Customer log", "Customer log", true, false, false, false, ""},
    {"syslog", "System Log", "System Log", true, false, false, false, ""},
    {"authlog", "Auth Log", "Auth Log", true, false, false, false, ""},
    {"kernlog", "Kernel Log", "Kernel Log", true, false, false, false, ""},
    {"secure", "Secure Log", "Secure Log", true, false, false, false, ""},
    {"notices", "Notices", "Notices", true, false, false, false, ""},
    {"eula", "EULA", "EULA", true, false, false, false, ""},
    {"buildinfo", "Build info", "Build info", true, false, false, false, ""},
    {"datamgr.log", "Data Manager Log", "Data Manager Log", true, false, false, false, ""},
    {"sep_interface.log", "SEP Interface Log", "SEP Interface Log", true, false, false, false, ""},
    {"telemetry", "Telemetry", "Telemetry", true, false, true, false, ""},
    {"cert.pem", "cert.pem", "TLS/SSL Certificate", true, false, false, true, "cert.pem"},
    {"key.pem", "key.pem", "key.pem", false, true, false, true, "key.pem"},
};

bool ContainsFold(std::string_view hay, std::string_view needle) {
  // Only the text is lowered, so needle must already be lower case. The cast to unsigned char is
  // needed because tolower is undefined for negative char values, such as the bytes of UTF-8 text.
  std::string low(hay);
  for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return low.find(needle) != std::string::npos;
}

bool RedHatFamily(std::string_view os) {
  return ContainsFold(os, "centos") || ContainsFold(os, "red hat") || ContainsFold(os, "rhel");
}

// Anything but "does not exist" counts as existing.
bool PathExists(const std::string& path) {
  struct stat st;
  // errno means something only after a failed stat, which the short circuit ensures. A file below
  // a directory that may not be searched (EACCES) therefore counts as present.
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

std::shared_ptr<schema::HTTPInformationSchema> CollectionMethods() {
  // The lists follow a fixed order of methods; MemberMethods shows DELETE first, GET third and
  // POST ninth. The object is made once and shared by the collections of all requests, so changing
  // it for one would change it for the others.
  static const auto m = schema::NewHTTPInformationSchema(
      {403, 405, 429}, {}, {200, 304, 401, 403, 404, 429}, {}, {200, 401, 403, 404, 429}, {}, {200, 403, 404, 429},
      {}, {403, 405, 429}, {}, {403, 405, 429}, {});
  return m;
}

std::shared_ptr<schema::HTTPInformationSchema> TargetMethods() {
  // The upload targets reverse the collection's codes: GET is refused with 405 and POST may give
  // 201.
  static const auto m = schema::NewHTTPInformationSchema({403, 405, 429}, {}, {403, 405, 429}, {}, {200, 403, 429},
                                                         {}, {200, 403, 429}, {}, {201, 400, 401, 403, 405, 429},
                                                         {}, {403, 405, 429}, {});
  return m;
}

// The method codes of a member made from `row`.
std::shared_ptr<schema::HTTPInformationSchema> MemberMethods(const Metadata& row) {
  // Starts from a readable file that can't be changed, then adjusts. For cert.pem GET keeps 200
  // and POST gains 201 while DELETE stays at 405; for key.pem GET shrinks to 401 and 405. Each
  // member gets a new object because the codes depend on its row.
  schema::Codes del = {403, 405, 429};
  schema::Codes get = {200, 204, 304, 401, 403, 404, 429};
  schema::Codes post = {403, 405, 429};
  if (!row.Readable) get = {401, 405};
  // Both halves of the TLS pair can be replaced one by one.
  if (row.Writeable) post = {201, 400, 401, 403, 409, 500};
  if (row.Alias == "ldapcert.pem") del = {204, 403, 405, 404, 429};
  return schema::NewHTTPInformationSchema(del, {}, get, {}, {200, 401, 403, 404, 429}, {}, {200, 403, 404, 429}, {},
                                          post, {}, {403, 405, 429}, {});
}

// The sample URL of the usage texts under the tree word `tree`.
std::string SampleFilesURL(const std::string& tree) { return "https://192.0.2.10:8443/" + tree + "/Devices/D1/Files/"; }

bool Listed(const Metadata& row, http::Request& r) {
  // The row's own flag is the starting point and later rules overwrite it, so the order of the
  // tests decides the result.
  bool hidden = row.hidden;
  if (row.Alias == "ldapcert.pem" || row.Alias == "cert.pem") {
    // Checked on disk for each request, so a certificate that appears or vanishes shows up without
    // a restart. This replaces the flag DoInit set for cert.pem; key.pem keeps its flag.
    hidden = row.FilePaths.empty() || !PathExists(row.FilePaths[0]);
  }
  const bool redfish = component::base::FactsOf(r).proxied;
  if (row.Alias == "datamgr.log" || row.Alias == "sep_interface.log" || row.Alias == "messages") hidden = !redfish;
  if (global::DeviceType == global::DeviceComputeN) {
    static constexpr std::string_view kHostOnly[] = {"auditlog", "eula",    "notices", "syslog",
                                                     "authlog",  "kernlog", "secure"};
    const bool hostOnly = std::find(std::begin(kHostOnly), std::end(kHostOnly), row.Alias) != std::end(kHostOnly);
    // A compute node answers for two kinds of device, told apart by the URL. Under Storage the
    // host's logs are hidden and "messages" keeps the proxied rule above; under Compute the host's
    // logs are shown and "messages" depends on the operating system alone. A path with neither
    // part keeps what was decided above.
    if (r.path.find("/Storage/Devices/") != std::string::npos) {
      if (hostOnly) hidden = true;
    } else if (r.path.find("/Compute/Devices/") != std::string::npos) {
      if (hostOnly) hidden = false;
      if (row.Alias == "messages") hidden = !RedHatFamily(global::Ctx().host.GetOSFacts().OSVersion);
    }
  }
  return !hidden;
}

}  // namespace

Metadata Row(std::string_view alias, std::vector<std::string> paths) {
  Metadata m;
  m.Alias = std::string(alias);
  if (alias == "messages") {
    m.Title = m.Description = paths.empty() ? "Messages" : "Messages Log";
    m.Readable = true;
  }
  // An alias without a template keeps the defaults of Metadata: not readable, plain text.
  // "messages" passes through this loop untouched.
  for (const Template& t : kTemplates) {
    if (t.alias != alias) continue;
    m.Title = std::string(t.title);
    m.Description = std::string(t.description);
    m.Readable = t.readable;
    m.Forbidden = t.forbidden;
    m.Tar = t.tar;
    m.Writeable = t.writeable;
    m.HTTPFormKey = std::string(t.formKey);
    if (t.tar) m.ContentType = "application/x-gzip";
  }
  // Moved last, since the title of "messages" is chosen by whether paths is empty.
  m.FilePaths = std::move(paths);
  return m;
}

std::vector<Metadata> TableFor(global::DeviceTypeN type, std::string_view osVersion, const std::string& logFile) {
  using namespace global;
  const std::string audit = Ctx().paths.auditLog;
  const std::string notices = JoinPath(Ctx().paths.persistent, "notices.txt");
  const std::string eula = JoinPath(Ctx().paths.persistent, "eula.txt");
  const std::string customer = "/var/log/customer.log";
  const auto withLog = [&](std::vector<std::string> paths) {
    // The service's log goes second, right after the audit log: {audit, syslog} with
    // /var/log/app.log becomes {audit, /var/log/app.log, syslog}. The list must not be empty, or
    // begin() + 1 would point past its end.
    if (!logFile.empty()) paths.insert(paths.begin() + 1, logFile);
    return paths;
  };
  // Rows are kept in the order New later walks them, starting with the two that each device type
  // has.
  std::vector<Metadata> t = {Row("auditlog", {audit}), Row("ldapcert.pem", {Ctx().paths.ldapCert})};
  switch (type) {
    case DeviceZantheEMIN:
    case DeviceTollenCrestN:
    case DeviceSaranthStorageBladeN:
    case DeviceSaranthBMCBladeN:
      t.push_back(Row("customerlog", {customer}));
      break;
    default:
      break;
  }
  switch (type) {
    case DeviceNetworkN:
      t.push_back(Row("syslog", {"/var/log/syslog"}));
      t.push_back(Row("notices", {notices}));
      t.push_back(Row("eula", {eula}));
      t.push_back(Row("telemetry", withLog({audit, "/var/log/syslog"})));
      break;
    case DeviceTIRNN:
      t.push_back(Row("notices", {notices}));
      t.push_back(Row("eula", {eula}));
      t.push_back(Row("telemetry", logFile.empty() ? std::vector<std::string>{audit} : std::vector{audit, logFile}));
      t.push_back(Row("datamgr.log"));
      t.push_back(Row("sep_interface.log"));
      t.push_back(Row("messages"));
      break;
    case DeviceComputeN:
      // Each branch names its family's logs twice, as rows and as telemetry paths, so a log added
      // to one is not in the other by itself.
      if (RedHatFamily(osVersion)) {
        t.push_back(Row("secure", {"/var/log/secure"}));
        t.push_back(Row("messages", {"/var/log/messages"}));
        t.push_back(Row("notices", {notices}));
        t.push_back(Row("eula", {eula}));
        t.push_back(Row("telemetry", withLog({audit, "/var/log/messages", "/var/log/secure"})));
      } else {
        t.push_back(Row("syslog", {"/var/log/syslog"}));
        t.push_back(Row("authlog", {"/var/log/auth.log"}));
        t.push_back(Row("kernlog", {"/var/log/kern.log"}));
        t.push_back(Row("notices", {notices}));
        t.push_back(Row("eula", {eula}));
        // These rows carry no paths; Listed decides for each request whether they appear.
        t.push_back(Row("datamgr.log"));
        t.push_back(Row("sep_interface.log"));
        t.push_back(Row("messages"));
        t.push_back(
            Row("telemetry", withLog({audit, "/var/log/kern.log", "/var/log/auth.log", "/var/log/syslog"})));
      }
      break;
    case DeviceZantheProxyN:
      t.push_back(Row("telemetry"));
      break;
    case DeviceZantheEMIN:
      t.push_back(Row("notices", {customer}));
      t.push_back(Row("buildinfo", {customer}));
      t.push_back(Row("telemetry"));
      break;
    case DeviceTollenCrestN:
      t.push_back(Row("buildinfo", {customer}));
      t.push_back(Row("telemetry", logFile.empty() ? std::vector<std::string>{audit} : std::vector{audit, logFile}));
      break;
    case DeviceSaranthStorageBladeN:
    case DeviceSaranthBMCBladeN: {
      // Here the service's log goes last, not second.
      std::vector<std::string> paths = {"/etc/build", customer, audit};
      if (!logFile.empty()) paths.push_back(logFile);
      t.push_back(Row("buildinfo", {"/etc/build"}));
      t.push_back(Row("telemetry", paths));
      break;
    }
    default:
      break;
  }
  return t;
}

void DoInit(const logx::ExecSource* exs, std::vector<Metadata> md,
            const std::optional<std::map<std::string, std::string>>& certAndKeyFilePaths, std::string an) {
  pkg.execSource = exs;
  pkg.metadatas = std::move(md);
  // No map adds no TLS rows and logs nothing; a map that lacks one of the two keys logs an error
  // and still adds the other.
  if (certAndKeyFilePaths) {
    for (const char* key : {"cert.pem", "key.pem"}) {
      auto it = certAndKeyFilePaths->find(key);
      if (it == certAndKeyFilePaths->end()) {
        logx::Error.Printf("certAndKeyFilePaths != nil but missing key %s", key);
        continue;
      }
      Metadata row = Row(key, {it->second});
      const std::string& def = std::string_view(key) == "cert.pem" ? global::Ctx().paths.defaultCert
                                                                   : global::Ctx().paths.defaultKey;
      // The row starts visible only when the file exists and its path differs from the default
      // one. The paths are compared as text; the contents are not looked at.
      row.hidden = !(PathExists(it->second) && it->second != def);
      pkg.metadatas.push_back(std::move(row));
    }
  }
  pkg.appName = std::move(an);
}

const std::vector<Metadata>& Table() { return pkg.metadatas; }
const std::string& AppName() { return pkg.appName; }

std::string File::Usage(const std::string& tree) {
  return schema::RenderUsage(
      {.resource = "File Instance",
       .uri = "/Files/{ID}/ (ID = unique identifier for the File)",
       .purpose =
           "A File shows the current content of the file. For \"telemetry\" the compressed set of files is downloaded "
           "instead of displayed.",
       .examples = {schema::UsageGet(SampleFilesURL(tree) + "auditlog/", "200 OK with ETag and file output")}});
}

void File::Documented() {
  // Puts the row's own title and description into the schema, so each file is described as itself;
  // without a head or schema nothing happens.
  if (Base && Base->Schema) {
    Base->Schema->SchemaType = "object";
    Base->Schema->SchemaDescription = row.Description;
    Base->Schema->SchemaTitle = row.Title;
  }
}

// The description of the upload resources.
constexpr std::string_view kSchemaHint =
    "Use OPTIONS with the header \"Documentation: Schema\" for the schema documentation, which includes all possible "
    "members of an object even if a particular object does not support all of them.";

std::string TLSCertAndKey::Usage(const std::string&) {
  return schema::RenderUsage({.resource = "TLSCertAndKey Instance",
                              .uri = "/TLSCertAndKey/{id}/",
                              .description = std::string(kSchemaHint),
                              .usage = "POST the \"cert.pem\" and \"key.pem\" files as a multipart form."});
}

std::string LDAPCert::Usage(const std::string&) {
  return schema::RenderUsage({.resource = "LDAPCert Instance",
                              .uri = "/LDAPCert",
                              .description = std::string(kSchemaHint),
                              .usage = "POST the \"ldapcert.pem\" file as a multipart form."});
}

std::string Files::Usage(const std::string& tree) {
  return schema::RenderUsage(
      {.resource = "Files Collection",
       .uri = "/Files/",
       .purpose =
           "The purpose of the Files Collection is to provide 0 or more available File entries in the Collection.",
       .examples = {schema::UsageGet(SampleFilesURL(tree))}});
}

std::shared_ptr<Files> New(http::Request& r, std::string_view self, bool registerRoutes) {
  (void)self;
  // rows and ids grow together, so one index fits both. With auditlog and syslog visible and
  // ldapcert.pem hidden between them, index 1 is syslog in both lists, not the table's second row.
  std::vector<const Metadata*> rows;
  std::vector<std::string> ids;
  for (const Metadata& m : pkg.metadatas) {
    if (!Listed(m, r)) continue;
    rows.push_back(&m);
    ids.push_back(m.Alias);
  }
  auto fls = std::make_shared<Files>();
  static const http::Handler kRoute = RouteHandler();
  fls->Bases = base::New(r, "Files", ids, {}, registerRoutes ? kRoute : http::Handler{}, registerRoutes);
  fls->Bases->HTTPInformationSchema = CollectionMethods();
  const std::string reqID = component::base::RouteOf(r, "Files").reqID;
  const bool storage = r.path.find("/Storage/Devices/") != std::string::npos;
  // On a compute node the storage device gets no upload targets; both pointers stay null there.
  if (!(global::DeviceType == global::DeviceComputeN && storage)) {
    fls->TLSCertAndKey = std::make_shared<TLSCertAndKey>();
    fls->TLSCertAndKey->HTTPInformationSchema = TargetMethods();
    fls->LDAPCert = std::make_shared<LDAPCert>();
    fls->LDAPCert->HTTPInformationSchema = TargetMethods();
  }
  for (const auto& b : fls->Bases->Selected) {
    if (!b || !b->ID) continue;
    if (!reqID.empty() && *b->ID != reqID) continue;
    auto f = std::make_shared<File>();
    // SourceIndex is used as a position in the filtered rows, not in the full table. The row is
    // copied, so the File does not depend on the table afterwards.
    f->row = *rows[static_cast<size_t>(b->SourceIndex)];
    f->Base = b;
    // f->Base is the same object that Bases->Selected holds, so these changes show there too.
    f->Base->Status.reset();
    f->Base->HTTPInformationSchema = MemberMethods(f->row);
    f->Description = f->row.Description;
    fls->Members.push_back(std::move(f));
  }
  return fls;
}

}  // namespace veltrane::file

JSON_FIELD_TYPE_DEFINE(std::shared_ptr<veltrane::file::Files>)
