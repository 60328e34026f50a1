// The Files collection of a device: the logs, texts and certificates a
// client may read or replace, and the telemetry bundle (the device's
// inventory as JSON packed with its logs).
//
// Start-up builds the device type's table once (TableFor) and hands it to
// DoInit; every request then builds its own collection from the table,
// listing only the rows visible for that request:
//
//   file::DoInit(&runner, file::TableFor(type, osVersion, logFile),
//                {{"cert.pem", paths.cert}, {"key.pem", paths.key}}, "Veltrane API");
//   auto files = file::New(r, "", true);  // from a device root: registers .../Files/
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "component/base/base.h"
#include "component/base/call.h"
#include "global/devicetype.h"
#include "libs/logx/exec.h"
#include "libs/schema/methods.h"
#include "libs/schema/schema.h"
#include "platform/http/http.h"
#include "platform/json/record.h"

namespace veltrane::file {

// The largest multipart form an upload of certificates and keys may send
// (a TLS pair is a few KiB).
inline constexpr uint64_t kUploadBytes = 64 << 10;

// One row of the file table.
struct Metadata {
  bool hidden = false;  // the row's initial visibility (true: not listed)
  std::string Alias;    // the file's name; its member ID is MakeID(Alias)
  std::string ContentType = "text/plain";
  std::string Description;
  std::vector<std::string> FilePaths;
  std::string HTTPFormKey;  // the form key of an upload
  bool Readable = false;
  bool Forbidden = false;
  bool Tar = false;  // a GET answers a tar bundle
  std::string Title;
  bool Writeable = false;
};

// The row template of `alias` with `paths` ("messages" is titled "Messages
// Log" with a path and "Messages" without one).
Metadata Row(std::string_view alias, std::vector<std::string> paths = {});

// The rows of a device type before the TLS pair: `osVersion` is the
// operating system's name (the compute node lists the logs of its family),
// `logFile` the service's log file ("" when it logs to standard output).
std::vector<Metadata> TableFor(global::DeviceTypeN type, std::string_view osVersion, const std::string& logFile);

// The telemetry provider: the device's inventory as JSON and its device ID
// (none when it has no addresses). Set once by start-up; unset, a bundle
// holds an empty inventory.
using TelemetryProvider = std::function<std::pair<std::string, std::optional<std::string>>(http::Request&)>;
extern TelemetryProvider GetTelemetry;

// What a TLS pair upload runs 5 s later, holding one count of
// global::Ctx().servers.wg (global::RestartServers; tests replace it).
extern std::function<void()> ServerRestart;

// Stores the runner, the rows and the application name and appends the
// "cert.pem" and "key.pem" rows for the paths the map gives.
void DoInit(const logx::ExecSource* exs, std::vector<Metadata> md,
            const std::optional<std::map<std::string, std::string>>& certAndKeyFilePaths, std::string appName);
// The table as DoInit left it, and the application name.
const std::vector<Metadata>& Table();
const std::string& AppName();

// One member of the collection.
struct File : component::base::TreeUsage {
  std::shared_ptr<component::base::Base> Base;
  Metadata row;  // the table row it was made from
  SCHEMA_DOC(Description, std::optional<std::string>);

  std::string Usage(const std::string& tree) override;
  void Documented();
  static constexpr auto JSONFields() {
    return json::Describe(json::Own("File available.", "File available."), JSON_EMBED(File, Base),
                          JSON_INTERNAL(File, row),
                          JSON_DOC(File, Description, "Description of the file.", "Description", json::Optional));
  }
  JSON_RECORD(File);
};

// The upload target of the TLS certificate and key.
struct TLSCertAndKey : component::base::TreeUsage {
  schema::SchemaPtr Schema;
  std::shared_ptr<schema::HTTPInformationSchema> HTTPInformationSchema;
  std::string Usage(const std::string& tree) override;
  static constexpr auto JSONFields() {
    return json::Describe(json::Own("Target for POSTing TLS files.", "Target for POSTing TLS files.", "object"),
                          JSON_EMBED(TLSCertAndKey, Schema), JSON_NEVER(TLSCertAndKey, HTTPInformationSchema));
  }
  JSON_RECORD(TLSCertAndKey);
};

// The upload target of the LDAP root certificate.
struct LDAPCert : component::base::TreeUsage {
  schema::SchemaPtr Schema;
  std::shared_ptr<schema::HTTPInformationSchema> HTTPInformationSchema;
  std::string Usage(const std::string& tree) override;
  static constexpr auto JSONFields() {
    return json::Describe(
        json::Own("Target for POSTing LDAP Certificate file.", "Target for POSTing LDAP certificate file.", "object"),
        JSON_EMBED(LDAPCert, Schema), JSON_NEVER(LDAPCert, HTTPInformationSchema));
  }
  JSON_RECORD(LDAPCert);
};

struct Files : component::base::TreeUsage {
  std::shared_ptr<component::base::Bases> Bases;
  std::vector<std::shared_ptr<File>> Members;
  std::shared_ptr<file::TLSCertAndKey> TLSCertAndKey;
  std::shared_ptr<file::LDAPCert> LDAPCert;

  std::string Usage(const std::string& tree) override;
  // The links-only form: the members go, the link stays.
  void LinksOnly() {
    Members.clear();
    TLSCertAndKey.reset();
    LDAPCert.reset();
  }

  static constexpr auto JSONFields() {
    return json::Describe(json::Own("Files available.", "File available.", "[]object"), JSON_EMBED(Files, Bases),
                          JSON_FIELD(Files, Members, json::Optional), JSON_FIELD(Files, TLSCertAndKey, json::Optional),
                          JSON_FIELD(Files, LDAPCert, json::Optional));
  }
  JSON_RECORD(Files);
};

// The collection for request `r`, with the members visible for it (only
// the one the request names, when it names one). With registerRoutes the
// collection's route under the request's device is registered. `self` is
// not used.
std::shared_ptr<Files> New(http::Request& r, std::string_view self, bool registerRoutes);

// Serves a request below a device's Files/ that has passed the gate.
void Handler(component::base::Call& c);
// The same behind the gate (changes by administrators only): the collection's route.
http::Handler RouteHandler();

}  // namespace veltrane::file

JSON_FIELD_TYPE(std::shared_ptr<veltrane::file::Files>);
