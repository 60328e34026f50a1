// The Support resource: the device's remote-debug switch.
#include "device/device.h"
#include "component/base/resource.h"
#include "global/devicetype.h"
#include "libs/logx/log.h"
#include "component/base/call.h"
#include "libs/netx/httpx/writer.h"
#include "libs/schema/usage.h"
#include "platform/fmt/fmt.h"
#include "platform/http/http.h"

namespace veltrane::device {

namespace httpx = netx::httpx;
namespace base = component::base;

namespace {

// Builds the command text for the log line in DoSupport. The blank goes in only once out holds
// something, so {"remote_debug", "-d"} becomes "remote_debug -d" with no leading blank, and an
// empty list gives an empty string.
std::string Joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

}  // namespace

JSON_RECORD_DEFINE(Support)

std::shared_ptr<Support> NewSupport() {
  auto s = std::make_shared<Support>();
  s->HTTPInformationSchema = ReadOnlyHTTPInformationSchema();
  return s;
}

// The schema pointer may be null, so it is tested first. The write-only mark follows
// remoteDebugWritable, the same flag DoSupport tests before it runs a command, so documentation
// and behaviour change together.
void Support::Documented() {
  if (RemoteDebugSchema) {
    RemoteDebugSchema->SchemaReadOnly = false;
    RemoteDebugSchema->SchemaWriteOnly = remoteDebugWritable;
  }
}

// The state is taken from the return code, not from the output: zero means enabled. Any other code
// gives false and an empty text, so a command that fails for another reason reads the same as
// disabled.
std::pair<bool, std::string> GetSupportRemoteDebugEnabled(const logx::ExecSource& exs) {
  auto [out, cerr] = exs.LoggedExec({"remote_debug", "-e"});
  if (cerr.ReturnCode != 0) return {false, {}};
  return {true, out};
}

// Maps the query to one command and runs it: RemoteDebug=TRUE gives {"remote_debug"},
// RemoteDebug=false gives {"remote_debug", "-d"}. The result is either the command's output or an
// Error, not both. On a device that is not writable the query is not checked at all, and the
// result is empty without an error.
std::pair<std::string, Error> Support::DoSupport(const logx::ExecSource& exs,
                                                 const std::map<std::string, std::vector<std::string>>& inputs) const {
  std::vector<std::string> args;
  if (!remoteDebugWritable) {
    logx::Warning.Print("Support remotedebug not supported.");
  } else {
    const std::vector<std::string>* values = nullptr;
    // Keys are compared without regard to case, which a plain map lookup can't do. If two keys
    // differ only in case, the first in map order wins; other keys are ignored.
    for (const auto& [key, v] : inputs) {
      if (http::EqualFold(key, "remotedebug")) {
        values = &v;
        break;
      }
    }
    // A null pointer means that no key matched, which differs from a matching key with an empty
    // value list; that one is refused further down.
    if (!values) return {{}, Error(fmt::Sprintf("Invalid Support parameter, query map:%+v", inputs))};
    // Exactly one value is accepted, so a key carrying both true and false is refused instead of
    // one of them being picked.
    if (values->size() == 1 && http::EqualFold(values->front(), "true")) {
      args = {"remote_debug"};
    } else if (values->size() == 1 && http::EqualFold(values->front(), "false")) {
      args = {"remote_debug", "-d"};
    } else {
      return {{}, Error(fmt::Sprintf("Invalid value for parameter remotedebug:%+v",
                                     values->empty() ? std::string() : values->front()))};
    }
  }
  // Only the branch for a device that is not writable gets here with no command, since the other
  // branch sets args or returns an error.
  if (args.empty()) {
    logx::Warning.Print("No Support action was requested.");
    return {};
  }
  auto [out, cerr] = exs.LoggedExec(args);
  if (cerr.ReturnCode != 0) {
    logx::Error.Printf("Error on remote_debug enable, error:%v", cerr.Stderr);
    return {{}, Error(cerr.Stderr)};
  }
  logx::Info.Printf("Support called command:%s", Joined(args));
  return {out, {}};
}

std::string Support::Usage(const std::string& tree) {
  // The two query examples put this address in quotes, because a shell may treat an unquoted ? as
  // a wildcard.
  const std::string url = schema::UsageURL(tree, "Support/", {"https://192.168.0.10", "Device_0"});
  return schema::RenderUsage(
      {.resource = "Support Resource",
       .uri = "/Support/",
       .purpose =
           "The purpose of the Support resource is to give the support team access to the Device for troubleshooting "
           "beyond what the user can provide.",
       .user = "<user>:<password>",
       .examples = {schema::UsageGet(url),
                    schema::UsageGet("\"" + url + "?RemoteDebug=true\"",
                                     "200 OK with a response body containing a PGP text-based message key",
                                     "GET Request (Enable remote debug)"),
                    schema::UsageGet("\"" + url + "?RemoteDebug=false\"", "200 OK without a body",
                                     "GET Request (Disable remote debug)")},
       .after = {{"",
                  "NOTE: A GET with ?RemoteDebug=true puts the Device into remote support debug mode and returns the "
                  "PGP message "
                  "key the support team uses to activate the remote support connection;"},
                 {"",
                  "a GET with ?RemoteDebug=false removes the Device from that mode. A GET may change the state for the "
                  "simplicity of a browser or curl."}}});
}

// The document step must run before get, which takes the Support object and the document from the
// call. build is captured by copy, so the returned resource doesn't depend on this function's
// argument.
base::Resource SupportResource(std::function<std::shared_ptr<Support>(base::Call&)> build) {
  auto document = [build](base::Call& c) -> schema::Document {
    const bool query = !c.r.rawQuery.empty();
    // Any non-empty query counts, even one that doesn't name remotedebug. GET is registered with
    // read access, so this test is what keeps other users from DoSupport; a GET without a query
    // passes.
    if (c.r.method == "GET" && query && !base::IsAdmin(c.r, c.user)) {
      // Switching remote debug is an administrator's: nothing runs.
      const std::string msg = fmt::Sprintf("User %s rejected, method:%+v, url:%+v", c.user, c.r.method, c.r.path);
      logx::Error.Print(msg);
      httpx::Page403HandlerFuncWithMessage(c.w, c.r, msg);
      return {};
    }
    std::shared_ptr<Support> s = build(c);
    if (!s) return {};
    // This reads the state before get can switch it. A GET with a query answers with the command's
    // output, so the value matters for the plain GET.
    if (c.r.method == "GET") s->RemoteDebug = GetSupportRemoteDebugEnabled(ExecSource()).first;
    c.Keep(s);
    return s;
  };
  // With a query, any error from DoSupport, be it a bad parameter or a failed command, becomes a
  // 400. Without one, the prepared document's data is served.
  auto get = [](base::Call& c) {
    if (!c.r.rawQuery.empty()) {
      auto [out, err] = c.Kept<Support>().DoSupport(ExecSource(), c.r.Query());
      if (err) {
        httpx::Page400HandlerFuncWithMessage(c.w, c.r,
                                             fmt::Sprintf("Error processing support function:%+v", err.Message()));
        return;
      }
      httpx::Page200HandlerFuncWithBody(c.w, c.r, out);
      return;
    }
    const std::string body = c.doc.Data();
    base::ServeTagged(c, body);
  };
  return base::Resource{
      .name = "Support",
      .target = [](http::Request&) {
        // Its documentation is answered with or without the header.
        return base::Target{.methods = ReadOnlyHTTPInformationSchema(),
                            .collection = "Support",
                            .instance = "Support",
                            .optionsAlwaysDocumented = true};
      },
      .document = document,
      .methods = {{"GET", base::Access::Read, get}}};
}

}  // namespace veltrane::device
