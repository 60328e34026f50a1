/*
 * Answers reads of the application settings document and takes administrators' changes to its node
 * list. For a read, New loads the file through NewClusterSettings, which checks the nodes with
 * NewNodes, and masks the passwords before the document goes out. For a change, put parses the
 * body, checks the stored file, fills masked passwords back in and writes the whole file anew. No
 * settings are cached, so the file is the state both paths share. resource() binds the methods to
 * these paths, and Handler and RouteHandler both serve it.
 */
#include "applicationSettings/applicationsettings.h"

#include <mutex>

#include "component/base/resource.h"
#include "global/context.h"
#include "global/devicetype.h"
#include "global/paths.h"
#include "global/settings.h"
#include "libs/logx/log.h"
#include "component/base/call.h"
#include "libs/netx/httpx/uri.h"
#include "libs/netx/httpx/writer.h"
#include "libs/schema/usage.h"
#include "platform/file/file.h"
#include "platform/json/parse.h"
#include "platform/fmt/fmt.h"

namespace veltrane::applicationSettings {

namespace httpx = netx::httpx;
namespace base = component::base;

namespace {

constexpr std::string_view kRelativeURI = "ApplicationSettings";

// put holds this while it checks the stored file and again while it writes, so two changes never
// write at the same moment.
std::mutex appMutex;

// The stored form: the nodes with their real passwords.
struct StoredNode {
  std::optional<std::string> IPAddress;
  std::optional<std::string> Username;
  std::optional<std::string> Password;
  static constexpr auto JSONFields() {
    using json::Optional;
    return json::Describe(JSON_FIELD(StoredNode, IPAddress, Optional), JSON_FIELD(StoredNode, Username, Optional),
                          JSON_FIELD(StoredNode, Password, Optional));
  }
};
struct StoredCluster {
  std::vector<std::optional<StoredNode>> Nodes;
  static constexpr auto JSONFields() { return json::Describe(JSON_FIELD(StoredCluster, Nodes)); }
};
// Self, Name and Version are written but not used on reading: New takes the name and version from
// the constants and builds the link from the request.
struct Stored {
  std::optional<std::string> Self;
  std::optional<std::string> Name;
  std::optional<std::string> Version;
  StoredCluster ClusterSettings;
  static constexpr auto JSONFields() {
    using json::Optional;
    return json::Describe(JSON_FIELD(Stored, Self, Optional), JSON_FIELD(Stored, Name, Optional),
                          JSON_FIELD(Stored, Version, Optional), JSON_FIELD(Stored, ClusterSettings));
  }
};

// Overwrites the passwords in place, so it must run on a freshly loaded cluster and not on nodes
// about to be stored. A node without a password gets no mask. Nodes is unset when the stored text
// did not parse.
void Mask(ClusterSettings& cs) {
  if (!cs.Nodes) return;
  for (auto& n : *cs.Nodes)
    if (n && n->Password) n->Password = std::string(kPasswordMask);
}

// "Storage" needs both the device type DeviceTIRNN and the flag. Info passes false and so shows
// "Compute"; InfoFor passes whether the request was proxied.
std::string ExampleURL(bool redfish) {
  const std::string tree = global::DeviceType == global::DeviceTIRNN && redfish ? "Storage" : "Compute";
  return "https://192.168.0.10/" + tree + "/Devices/ID/ApplicationSettings/";
}

}  // namespace

JSON_RECORD_DEFINE(ApplicationSettings)

std::shared_ptr<schema::HTTPInformationSchema> HTTPInformation() {
  // Built on the first call and shared by every document, so a change through one pointer would
  // show in all of them.
  static const auto m = schema::NewHTTPInformationSchema(
      {403, 405, 429}, {}, {200, 304, 401, 403, 404, 429}, {}, {200, 401, 403, 404, 429}, {}, {200, 403, 404, 429}, {},
      {403, 405, 429}, {}, {200, 202, 301, 400, 401, 403, 412, 428, 429, 500}, {});
  return m;
}

void ApplicationSettings::LinksOnly() {
  ClusterSettings.reset();
  Name.reset();
  Version.reset();
}

void ApplicationSettings::Documented() {}

namespace {

std::string Usage(bool proxied) {
  const std::string url = ExampleURL(proxied);
  return schema::RenderUsage(
      {.resource = "ApplicationSettings Resource",
       .uri = "/Compute/Devices/id/ApplicationSettings/",
       .purpose = "The purpose of the ApplicationSettings resource is to provide information regarding this "
                  "application (TIRN) "
                  "which includes the\n"
                  "persistent storage Database cluster membership information.",
       .user = "<user>:<password>",
       .examples = {schema::UsageGet(url),
                    schema::UsagePut(url,
                                     "{\"ClusterSettings\":{\"Nodes\":[{\"IPAddress\":\"192.168.0.20\",\"Username\":\"<"
                                     "user>\",\"Password\":\"<password>\"}]}}",
                                     "200 OK", "PUT Request (Modify)")}});
}

}  // namespace

std::string ApplicationSettings::Info() { return Usage(false); }

std::string ApplicationSettings::InfoFor(const http::Request& r) {
  return Usage(component::base::FactsOf(r).proxied);
}

// Copies the three fields into a new node, which comes back even with an error; NewClusterSettings
// uses that to get its blank node. Both checks run and the later message wins: with address and
// user name missing, the error names Username. A missing password is accepted.
std::pair<NodePtr, Error> NewNode(const NodePtr& node) {
  auto n = std::make_shared<Node>();
  Error err;
  if (node && node->IPAddress) {
    n->IPAddress = node->IPAddress;
  } else {
    err = Error("Invalid or Missing IP Address entry");
  }
  if (node && node->Username) {
    n->Username = node->Username;
  } else {
    err = Error("Invalid or Missing Username entry");
  }
  if (node && node->Password) n->Password = node->Password;
  return {n, err};
}

// Stops at the first bad node but keeps the input's length: with the second of three bad, entry 0
// is complete, entry 1 holds what it had and entry 2 is null. A caller that ignores the error must
// expect null entries.
std::pair<std::vector<NodePtr>, Error> NewNodes(const std::vector<NodePtr>& nodes) {
  std::vector<NodePtr> out(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    auto [n, err] = NewNode(nodes[i]);
    out[i] = n;
    if (err) return {out, err};
  }
  return {out, {}};
}

// Has three outcomes callers must handle: one blank node when the read fails, Nodes unset when the
// text does not parse, and otherwise the stored nodes.
std::shared_ptr<ClusterSettings> NewClusterSettings() {
  auto cs = std::make_shared<ClusterSettings>();
  cs->Nodes.emplace();
  std::string text;
  if (file::ReadRegular(global::Ctx().paths.applicationSettings, file::kStoredDocumentLimit, text)) {
    cs->Nodes->push_back(NewNode(nullptr).first);
    return cs;
  }
  Stored s;
  if (json::Unmarshal(text, s)) {
    // The file holds passwords: its content stays out of the log.
    logx::Warning.Print("Error calling Unmarshal (invalid JSON) on body for ApplicationSettings:");
    cs->Nodes.reset();
    return cs;
  }
  logx::Debug.Print("ApplicationSettings default values overidden by ApplicationSettings file");
  std::vector<NodePtr> nodes;
  for (const auto& n : s.ClusterSettings.Nodes) {
    if (!n) {
      nodes.push_back(nullptr);
      continue;
    }
    auto p = std::make_shared<Node>();
    p->IPAddress = n->IPAddress;
    p->Username = n->Username;
    p->Password = n->Password;
    nodes.push_back(std::move(p));
  }
  cs->Nodes = NewNodes(nodes).first;
  return cs;
}

ApplicationSettingsPtr New(http::Request& r, std::string_view relativeURI) {
  auto a = std::make_shared<ApplicationSettings>();
  a->HTTPInformationSchema = HTTPInformation();
  a->ClusterSettings = NewClusterSettings();
  // The cluster was loaded for this call alone, so masking it leaves the stored passwords as they
  // are.
  Mask(*a->ClusterSettings);
  a->Name = std::string(kName);
  a->Version = std::string(kVersion);
  const std::string path = relativeURI.empty() ? r.path : httpx::JoinURIs({relativeURI, kRelativeURI});
  a->Self = httpx::JoinURLAndURI(httpx::ProtocolHostPort(r), {path});
  return a;
}

std::string NodeURL(std::string_view address) {
  if (address.starts_with("https://") || address.starts_with("http://")) return std::string(address);
  // An IPv6 address goes in brackets, so that its colons are not read as the port's.
  if (address.find(':') != std::string_view::npos && !address.starts_with('['))
    return "http://[" + std::string(address) + "]:9200";
  return "http://" + std::string(address) + ":9200";
}

namespace {

// Writes only after the body, the stored file and the new nodes have passed their checks, so each
// refusal before that leaves the file unchanged.
void put(base::Call& c) {
  std::string body;
  if (!c.Body(body)) return;
  ApplicationSettings in;
  if (json::Unmarshal(body, in)) {
    // The body may carry node passwords: neither the answer nor the log
    // repeats it.
    constexpr std::string_view kMsg = "Error calling Unmarshal (invalid JSON) on body for ApplicationSettings:";
    logx::Error.Print(std::string(kMsg));
    httpx::Page400HandlerFuncWithMessage(c.w, c.r, kMsg);
    return;
  }
  {
    // A stored file that is there but cannot be read is never saved over:
    // the passwords it keeps would be lost.
    std::string text;
    Error why;
    const std::string& path = global::Ctx().paths.applicationSettings;
    std::lock_guard lk(appMutex);
    const file::Found found = file::ReadRegular(path, file::kStoredDocumentLimit, text, why);
    // An empty file passes, since it holds no passwords that a save could lose.
    if (found == file::Found::Read && !text.empty() && !json::Valid(text))
      why = Error(global::PersistApplicationSettingsFileName + " is no JSON document");
    if (why) {
      return httpx::Refuse(c.w, c.r, 503,
                           fmt::Sprintf("The stored application settings cannot be read (%s). Nothing was changed.",
                                        why.Message()));
    }
  }
  // The stored nodes serve twice: they are saved again when the body names no nodes, and they
  // supply the passwords for masked entries. The real passwords are needed here, so New, which
  // masks them, would not do.
  std::shared_ptr<ClusterSettings> stored = NewClusterSettings();
  std::vector<NodePtr> nodes = stored->Nodes.value_or(std::vector<NodePtr>{});
  if (in.ClusterSettings && in.ClusterSettings->Nodes) {
    auto [fresh, err] = NewNodes(*in.ClusterSettings->Nodes);
    if (err) {
      logx::Error.Print(err.Message());
      httpx::Page400HandlerFuncWithMessage(c.w, c.r, err.Message());
      return;
    }
    // A client that reads the document and sends it back returns the mask, which must not be
    // stored as a password. Such a node takes the password stored for the same IPAddress; if
    // several match, the last one counts. A masked node with a new address ends up without a
    // password.
    for (auto& n : fresh) {
      if (!n->Password || *n->Password != kPasswordMask) continue;
      n->Password.reset();
      for (const auto& s : nodes)
        if (s && s->IPAddress == n->IPAddress) n->Password = s->Password;
    }
    // The list replaces the stored one as a whole: a stored node the body leaves out is dropped.
    nodes = std::move(fresh);
  }
  Stored out;
  out.Self = httpx::JoinURLAndURI(httpx::ProtocolHostPort(c.r), {c.r.path});
  // Name and version come from the constants, whatever the body says.
  out.Name = std::string(kName);
  out.Version = std::string(kVersion);
  for (const auto& n : nodes) {
    if (!n) {
      out.ClusterSettings.Nodes.emplace_back();
      continue;
    }
    out.ClusterSettings.Nodes.push_back(StoredNode{n->IPAddress, n->Username, n->Password});
  }
  Error err;
  {
    std::lock_guard lk(appMutex);
    err = file::WriteBounded(global::Ctx().paths.applicationSettings, json::Marshal(out), 0600,
                             file::kStoredDocumentLimit);
  }
  // Tested before the general error branch, which would otherwise answer an oversized document
  // with 500 instead of 507.
  if (file::OverBound(err)) return httpx::Refuse(c.w, c.r, 507, err.Message());
  if (err) {
    std::string msg = fmt::Sprintf("Error persisting ApplicationSettings data:%+v", err.Message());
    logx::Error.Print(msg);
    httpx::Page500HandlerFuncWithMessage(c.w, c.r, msg);
    return;
  }
  httpx::Page200HandlerFuncWithBody(c.w, c.r, std::nullopt);
}

const base::Resource& resource() {
  static const base::Resource res{
      .name = "ApplicationSettings",
      .target = [](http::Request&) {
        return base::Target{.methods = HTTPInformation(), .instance = "ApplicationSettings"};
      },
      .document = [](base::Call& c) -> schema::Document {
        if (c.r.method == "OPTIONS" && c.user.empty()) {
          // Documentation only: nothing of the stored cluster.
          auto a = std::make_shared<ApplicationSettings>();
          a->ClusterSettings = std::make_shared<ClusterSettings>();
          // The blank node gives the documentation a node to describe without reading the file.
          a->ClusterSettings->Nodes.emplace().push_back(std::make_shared<Node>());
          return a;
        }
        return New(c.r, {});
      },
      .methods = {{"PUT", base::Access::Admin, put},
                  // The headers alone: the settings file is not read.
                  {"HEAD", base::Access::Read,
                   [](base::Call& c) { httpx::Page200HandlerFuncWithBody(c.w, c.r, std::nullopt); }}}};
  return res;
}

}  // namespace

void Handler(base::Call& c) { base::Serve(resource(), c); }

http::Handler RouteHandler() { return base::Handler(resource()); }

}  // namespace veltrane::applicationSettings

JSON_FIELD_TYPE_DEFINE(std::shared_ptr<veltrane::applicationSettings::ApplicationSettings>)
