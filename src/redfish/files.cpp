// The enclosure's Files: its three logs, each downloaded as text, and the
// telemetry bundle (this service's telemetry of the enclosure with the three
// logs, as a .tgz); and the device's Telemetry link.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "component/base/element.h"
#include "file/files.h"
#include "global/scratch.h"
#include "libs/logx/log.h"
#include "component/base/call.h"
#include "libs/netx/httpx/transfer.h"
#include "libs/netx/httpx/uri.h"
#include "libs/netx/httpx/writer.h"
#include "libs/redfishclient/redfishclient.h"
#include "libs/schema/document.h"
#include "platform/fmt/fmt.h"
#include "platform/json/dump.h"
#include "redfish/enclosure.h"
#include "redfish/read.h"
#include "telemetry/telemetry.h"

namespace veltrane::redfish::detail {

namespace httpx = netx::httpx;

namespace {

struct LogFile {
  std::string_view id, description;
};
// The first three IDs double as the log names put into LogURL; "telemetry" is caught in Files
// before any log is requested and is built by Bundle.
constexpr LogFile kFiles[] = {{"datamgr.log", "Data Manager Log"},
                              {"sep_interface.log", "SEP Interface Log"},
                              {"messages", "Messages"},
                              {"telemetry", "Telemetry"}};

// Built on the first call and handed out by reference afterwards, so the collection, its members
// and the 405 answer all name the same methods.
const std::shared_ptr<schema::HTTPInformationSchema>& Methods() {
  static const auto m = component::base::ElementMethodSchema(component::base::ElementMethods::ReadOnly);
  return m;
}

// The name can be the componentID of the request, so it passes through PathSegment before it joins
// the query.
std::string LogURL(const Read& rd, std::string_view name) {
  return "https://" + rd.address() + "/logs?log=" + redfishclient::PathSegment(name);
}

void Allow(http::ResponseWriter& w) { w.Header().Set("Allow", "GET,HEAD,OPTIONS"); }

// The bundle: this service's telemetry of the enclosure and its three logs.
void Bundle(Read& rd) {
  // Needs a non-null call: Files returns before this point when the read has none.
  http::ResponseWriter& w = rd.call->w;
  const std::string stamp = global::FileStamp();
  // Returns without writing an answer. Files notices this through WroteHeader and leaves the
  // request unanswered.
  if (!telemetry::GetTelemetry) {
    logx::Debug.Print("No telemetry provider: no bundle");
    return;
  }
  // The provider's own copy of the request (without its body).
  http::Request copy = http::Request::Make(rd.r.method, rd.r.requestURI);
  copy.host = rd.r.host;
  copy.header = rd.r.header;
  copy.remoteAddr = rd.r.remoteAddr;
  copy.remoteIP = rd.r.remoteIP;
  copy.remotePort = rd.r.remotePort;
  copy.tls = rd.r.tls;
  component::base::CarryFacts(copy, rd.r);
  std::string members = telemetry::GetTelemetry(copy);
  // A provider with nothing to give (no host address): no members.
  if (members.empty()) members = "null";
  std::string referer(rd.r.header.Get("Referer"));
  // Steps over the nine characters of "Telemetry" after each replacement, so the search resumes
  // behind the inserted text. In "a/Files" the match is at 2, the text becomes "a/Telemetry" and
  // the search goes on at 11, its end.
  for (size_t at = 0; (at = referer.find("Files", at)) != std::string::npos; at += 9) referer.replace(at, 5, "Telemetry");
  // The referer as a JSON string; the provider's text as it is.
  const std::string document =
      "{ \"Self\" : " + json::Dump(nlohmann::json(referer + " ")) + ", \"Members\" : " + members + "}";

  // One name serves both the scratch directory and the downloaded .tgz; a device without an ID
  // just leaves that part empty.
  const std::string name = "telemetry_storage_" + rd.dv.ID.value_or("") + "_" + stamp;
  auto [dir, err] = global::MakeScratchDir(name);
  if (err) {
    const std::string msg = fmt::Sprintf("Creating temporary directory failed: %s", err.Message());
    logx::Error.Print(msg);
    return httpx::Page500HandlerFuncWithMessage(w, rd.r, msg);
  }
  // Removes the scratch directory on every return below, the error answers included.
  // KeepFileAnswerInMemory has to come first, because the answer may still refer to a file in the
  // directory that remove_all deletes.
  struct Remove {
    http::ResponseWriter& w;
    std::string dir;
    ~Remove() {
      httpx::KeepFileAnswerInMemory(w);
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } remove{w, dir};

  std::vector<std::string> files = {dir + "/telemetry.json"};
  {
    std::ofstream out(files.front(), std::ios::binary | std::ios::trunc);
    out << document;
    // The flush forces buffered text out, so a full disk shows up here and not unnoticed in the
    // destructor. Without telemetry.json there is no bundle, hence the 500.
    if (!out.flush()) {
      const std::string msg = fmt::Sprintf("Error writing telemetry data:%+v", "telemetry.json");
      logx::Error.Print(msg);
      return httpx::Page500HandlerFuncWithMessage(w, rd.r, msg);
    }
  }
  ::chmod(files.front().c_str(), 0644);
  for (std::string_view log : {"datamgr.log", "sep_interface.log", "messages"}) {
    auto [text, status] = redfishclient::GetLogFileRequest(rd.rd.cred(), LogURL(rd, log));
    (void)status;  // whatever the enclosure answered goes into the bundle
    const std::string path = dir + "/" + std::string(log);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Unlike telemetry.json, a log that cannot be written is only reported: its path is still
    // listed and the bundle goes on with the other logs.
    if (!out.flush()) logx::Error.Printf("Error writing telemetry data:%+v", path);
    files.push_back(path);
  }
  std::string listed;
  for (const std::string& f : files) listed += (listed.empty() ? "" : "|") + f;
  logx::Debug.Printf("TARing files: %+v", listed);
  if (Error e = httpx::TarAndDownload(w, rd.r, files, name + ".tgz", dir, true, true)) {
    logx::Error.Print(e.Message());
    // The transfer can fail after the header has gone out; a 500 is possible only before that, so
    // later failures are just logged.
    if (!w.WroteHeader()) httpx::Page500HandlerFuncWithMessage(w, rd.r, e.Message());
  }
}

}  // namespace

void Files(Read& rd) {
  // An empty component means the request is for the device itself, which then carries the Files
  // link too.
  if (!rd.component.empty() && rd.component != "Files") return;
  logx::Debug.Print("Set up Files...");
  auto fs = std::make_shared<file::Files>();
  fs->Bases = std::make_shared<component::base::Bases>();
  const std::string filesURL = httpx::JoinURLAndURI(rd.deviceURL, {"Files"});
  fs->Bases->Self = filesURL + "?IPAddress=" + rd.address();
  rd.dv.Set("Files", fs);
  // The plain device document gets just the link; the four members are listed when Files itself is
  // requested or the full inventory is read.
  if (rd.component == "Files" || rd.full) {
    fs->Bases->HTTPInformationSchema = Methods();
    for (const LogFile& f : kFiles) {
      auto m = std::make_shared<file::File>();
      m->Base = std::make_shared<component::base::Base>();
      m->Base->ID = std::string(f.id);
      m->Base->Self = filesURL + std::string(f.id) + "?IPAddress=" + rd.address();
      m->Base->HTTPInformationSchema = Methods();
      m->Description = std::string(f.description);
      fs->Members.push_back(std::move(m));
    }
  }
  // From here on the request is answered directly, which needs a call. A read without one, or one
  // for the whole device, ends with the collection stored above.
  if (rd.component != "Files" || !rd.call) return;
  http::ResponseWriter& w = rd.call->w;
  const std::string& method = rd.r.method;
  // The enclosure's files are only read.
  if (method != "GET" && method != "HEAD" && method != "OPTIONS") {
    httpx::Page405HandlerFuncWithMessage(w, rd.r, "", "", Methods()->AllowedMethods());
    rd.answered = true;
    return;
  }
  if (rd.componentID.empty()) {
    if (method == "GET") {
      w.Header().Set("Content-Type", "application/json");
      httpx::Page200HandlerFuncWithBody(w, rd.r, schema::Document(fs).Data());
      rd.answered = true;
    } else if (method == "OPTIONS") {
      file::Handler(*rd.call);
      rd.answered = true;
    }
    return;
  }
  if (rd.componentID == "telemetry") {
    // Answered from the headers alone: no telemetry is gathered and no log is downloaded for these
    // two methods.
    if (method == "HEAD" || method == "OPTIONS") {
      w.Header().Set("Content-Type", "application/x-gzip");
      Allow(w);
      httpx::Page200HandlerFuncWithBody(w, rd.r, std::nullopt);
    } else {
      Bundle(rd);
    }
    // Taken from the writer and not simply set to true, because Bundle can return without having
    // answered.
    rd.answered = w.WroteHeader();
    return;
  }
  auto [text, status] = redfishclient::GetLogFileRequest(rd.rd.cred(), LogURL(rd, rd.componentID));
  // The enclosure decides whether the log exists: any status but 200 becomes a 404 here, whatever
  // the method, and the downloaded text is dropped.
  if (status != 200) {
    const std::string msg = "File Not Found: " + rd.componentID;
    logx::Warning.Print(msg);
    Allow(w);
    httpx::Page404HandlerFuncWithMessage(w, rd.r, msg);
    rd.answered = true;
    return;
  }
  if (method == "GET") {
    w.Header().Set("Content-Type", "text/plain");
    httpx::Page200HandlerFuncWithBody(w, rd.r, text);
    rd.answered = true;
  } else if (method == "OPTIONS") {
    file::Handler(*rd.call);
    rd.answered = true;
  }
}

void Telemetry(Read& rd) {
  if (!rd.component.empty() && rd.component != "Telemetry") return;
  // No route is registered per enclosure address.
  auto t = telemetry::New(rd.r, httpx::JoinURIs({kDevicesURI, rd.deviceID, "Telemetry"}), "", false);
  t->Self = rd.Link({"Telemetry"});
  t->LastAccessed.reset();
  rd.dv.Set("Telemetry", std::move(t));
}

}  // namespace veltrane::redfish::detail
