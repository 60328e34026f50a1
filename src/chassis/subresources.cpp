// The device's OperatingSystem, Support, Physical, BIST and Logs, answered
// by the chassis router from the request's tree.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "chassis/internal.h"
#include "component/base/call.h"
#include "component/base/resource.h"
#include "global/uri.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/requestlog.h"
#include "libs/netx/httpx/transfer.h"
#include "libs/netx/httpx/writer.h"
#include "libs/schema/document.h"
#include "libs/scsi/ses/pages.h"
#include "platform/fmt/fmt.h"
#include "platform/http/removal.h"
#include "platform/json/parse.h"
#include "platform/text/base64.h"

namespace veltrane::chassis {

namespace httpx = netx::httpx;
namespace ses = scsi::ses;

namespace {

// What a Physical PUT uses of an enclosure document: the device handle and
// the raw bytes of the status and threshold pages.
struct PageData {
  // Holds the decoded bytes; Base64 exists only in the JSON text, so code on this side never has
  // to decode again.
  std::string bytes;
  // The text goes between quotes without escaping, which holds because the Base64 alphabet has
  // neither quotes nor backslashes.
  void AppendJSON(std::string& out, bool, int) const { out += '"' + text::Base64Encode(bytes, false) + '"'; }
  // Replaces the bytes with the decoded string. The type test has to come first: get_ref throws on
  // a value that is not a string, so a number such as 12 must be turned away before the decode is
  // tried.
  Error ReadJSON(std::string_view in) {
    nlohmann::json j = veltrane::json::ParseOrDiscarded(in);
    if (!j.is_string() || !text::Base64Decode(j.get_ref<const std::string&>(), bytes, false))
      return Error("page data is not Base64 text");
    return {};
  }
};
struct PhysicalPage {
  std::optional<PageData> Data;
  static constexpr auto JSONFields() { return json::Describe(JSON_FIELD(PhysicalPage, Data, json::Optional)); }
};
struct PhysicalPages {
  std::shared_ptr<PhysicalPage> Page02;
  std::shared_ptr<PhysicalPage> Page05;
  static constexpr auto JSONFields() {
    return json::Describe(JSON_FIELD(PhysicalPages, Page02, json::Optional),
                          JSON_FIELD(PhysicalPages, Page05, json::Optional));
  }
};
struct PhysicalDevice {
  std::string DeviceHandle;
  std::shared_ptr<PhysicalPages> Pages;
  static constexpr auto JSONFields() {
    return json::Describe(JSON_FIELD(PhysicalDevice, DeviceHandle, json::Optional),
                          JSON_FIELD(PhysicalDevice, Pages, json::Optional));
  }
};
// The outermost level of a PUT body, nested as SCSIEnclosureDevice, then Pages, then Page02 or
// Page05, then Data. A level may be missing, so physicalRoute tests each pointer before it goes
// one deeper.
struct PhysicalBody {
  std::shared_ptr<PhysicalDevice> SCSIEnclosureDevice;
  static constexpr auto JSONFields() {
    return json::Describe(JSON_FIELD(PhysicalBody, SCSIEnclosureDevice, json::Optional));
  }
};

// Cuts each occurrence out in place and searches on from the same position, so text that only
// forms across a cut and starts before it stays. An empty `what` must not be passed: it is found
// everywhere, nothing is erased and the loop does not end.
void RemoveAll(std::string& s, std::string_view what) {
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at)) s.erase(at, what.size());
}

}  // namespace

// Works on the first member of ctx.Devices, which must be set before the call because it is used
// without a null test. The list itself may be empty.
void operatingSystemRoute(component::base::Call& c, Context& ctx) {
  device::DevicePtr dv = ctx.Devices->Members.empty() ? nullptr : ctx.Devices->Members.front();
  const auto& os = dv ? dv->OperatingSystem : nullptr;
  // An empty device list and a device without OS data both stop here, whatever the method. Past
  // this point dv is not null either, which the POST branch relies on.
  if (!os) {
    logx::Error.Print("Post to operating system received, but no OS information available.");
    httpx::Page500HandlerFuncWithMessage(c.w, c.r);
    return;
  }
  const std::vector<std::string> allowed = os->HTTPInformationSchema->AllowedMethods();
  httpx::AddHeaders(c.w, c.r, allowed);
  if (c.r.method == "GET") {
    const std::string body = schema::Document(os).Data();
    component::base::ServeTagged(c.w, c.r, allowed, body);
  } else if (c.r.method == "POST") {
    // The upload addresses the device itself.
    RemoveAll(c.r.requestURI, "OperatingSystem");
    // The request is changed in place, so the device text built after the action also sees the
    // shortened path: "/Chassis/Devices/D1/OperatingSystem" has become "/Chassis/Devices/D1/".
    RemoveAll(c.r.path, "OperatingSystem");
    const int status = dv->DoAction(c, nullptr, true);
    if (status == 0) return;  // the upload answered itself
    // Any other status still needs its answer: the device document is sent with the status the
    // action returned.
    const std::string body = device::DevicesText(c.r, ctx.Devices, "Chassis/Devices", true, true, c.uc.full);
    httpx::GenericHandlerFunc(c.w, c.r, status, body);
  } else if (c.r.method == "OPTIONS") {
    const std::string text =
        schema::Document(os).Options(c.r, os->HTTPInformationSchema->MethodsAndResponseCodes("/Chassis/", "Devices",
                                                                                           "single"))
            .first;
    component::base::ServeTagged(c.w, c.r, allowed, text);
  } else {
    httpx::Page405HandlerFuncWithMessage(c.w, c.r, "", "", allowed);
  }
}

void supportRoute(component::base::Call& c, Context& ctx) {
  std::shared_ptr<device::Support> support =
      ctx.Devices->Members.empty() ? nullptr : ctx.Devices->Members.front()->Find<device::Support>("Support");
  // The callback holds its own reference to the support record, so the record lives as long as the
  // resource does. With no record it writes the 404 itself before it hands back null.
  component::base::Serve(device::SupportResource([support](component::base::Call& self) {
                           if (!support) httpx::Page404HandlerFuncWithMessage(self.w, self.r, "Support is nil.");
                           return support;
                         }),
                         c);
}

// Answers GET from `member` and lets PUT write enclosure pages. Only GET needs the member; PUT
// does not look at it.
void physicalRoute(component::base::Call& c, const std::shared_ptr<fabric::Enclosure>& member) {
  const std::vector<std::string> allowed = instanceHTTPInformationSchema()->AllowedMethods();
  if (c.r.method == "GET") {
    if (!member) {
      constexpr std::string_view kMsg = "Both ReqSesEnc, ReqDas, and ReqEnclosure are nil; no device found.";
      logx::Debug.Print(std::string(kMsg));
      httpx::Page404HandlerFuncWithMessage(c.w, c.r, kMsg);
      return;
    }
    const std::string body = schema::Document(member).Data();
    component::base::ServeTagged(c.w, c.r, allowed, body);
    return;
  }
  if (c.r.method != "PUT") {
    httpx::Page405HandlerFuncWithMessage(c.w, c.r, "", "", allowed);
    return;
  }
  std::string body;
  // A true result ends the call with nothing further written here.
  if (httpx::GetBodyFromRequest(c.w, c.r, body)) return;
  PhysicalBody req;
  if (json::Unmarshal(body, req)) {
    const std::string msg =
        fmt::Sprintf("Error calling Unmarshal on body for SesEnclosure:%s", httpx::BodyEcho(body));
    logx::Error.Print(msg);
    httpx::Page400HandlerFuncWithMessage(c.w, c.r, msg);
    return;
  }
  const PhysicalDevice* dev = req.SCSIEnclosureDevice.get();
  // A body that lacks the device, its pages or the handle is no error: "{}" leaves
  // SCSIEnclosureDevice null and gets a 200 with nothing written. The handle only has to be
  // present; its value is not used below.
  if (!dev || !dev->Pages || dev->DeviceHandle.empty()) {
    logx::Debug.Printf("Chassis Put method with no action, reqSesEnc:%+v", httpx::BodyEcho(body));
    httpx::Page200HandlerFuncWithBody(c.w, c.r, std::nullopt);
    return;
  }
  // The pages go to this device's own enclosure, whatever handle the body
  // names.
  ses::Pages pages;
  // A page without Data stays null here and is not sent. The bytes are moved out of the parsed
  // body, which is possible although dev points to const, because that const does not reach
  // through the shared pointers. The body's page data must not be read after this.
  if (dev->Pages->Page02 && dev->Pages->Page02->Data) {
    pages.Page02 = std::make_unique<ses::Page02>();
    pages.Page02->Data = ses::PageBytes(std::move(dev->Pages->Page02->Data->bytes));
  }
  if (dev->Pages->Page05 && dev->Pages->Page05->Data) {
    pages.Page05 = std::make_unique<ses::Page05>();
    pages.Page05->Data = ses::PageBytes(std::move(dev->Pages->Page05->Data->bytes));
  }
  const std::string handle(kEnclosureHandle);
  logx::CmdError err;
  // Page 2 goes first, and page 5 follows only if that did not fail. With page 5 alone, err is
  // still as constructed, and its ReturnCode must be 0 for the page to go out. A failure at page 5
  // does not undo page 2.
  if (pages.Page02) err = pages.PutPage(2, handle, &pkg().exs);
  if (err.ReturnCode == 0 && pages.Page05) err = pages.PutPage(5, handle, &pkg().exs);
  if (err.ReturnCode != 0) {
    const std::string msg = fmt::Sprintf("Error calling sesPages.PutPage, error:%+v", err.Stderr);
    logx::Error.Print(msg);
    httpx::Page400HandlerFuncWithMessage(c.w, c.r, msg);
    return;
  }
  httpx::Page200HandlerFuncWithBody(c.w, c.r, std::nullopt);
}

void bistRoute(component::base::Call& c, const fabric::Enclosure* member) {
  // A self-test command acts on the enclosure: administrators only.
  if (!component::base::IsAdmin(c.r, c.user)) return c.Refuse(403, Rejected(c));
  // Any link of this chain may be null, and each such case ends in the same 400. The result is a
  // plain pointer into `member`, valid only while the caller keeps that alive.
  const ses::Pages* pages = member && member->SesEnclosure && member->SesEnclosure->SCSIEnclosureDevice
                                ? member->SesEnclosure->SCSIEnclosureDevice->Pages.get()
                                : nullptr;
  if (!pages) {
    constexpr std::string_view kMsg = "BIST command called on device that is not FabricEnclosure";
    logx::Error.Print(std::string(kMsg));
    httpx::Page400HandlerFuncWithMessage(c.w, c.r, kMsg);
    return;
  }
  auto [reply, err] = pages->BistCommand(c.r);
  logx::Debug.Printf("\nBIST result: %s\nBIST error:%+v", reply, err.Stderr);
  if (err.ReturnCode != 0) {
    httpx::Page400HandlerFuncWithMessage(c.w, c.r, fmt::Sprintf("BIST stdout: %s, error: %+v", reply, err.Stderr));
    return;
  }
  // The type has to be set before WriteHeader, which sends the headers off with the status.
  c.w.Header().Set("Content-Type", "text/plain");
  c.w.WriteHeader(200);
  c.w.Write(reply);
}

void logsRoute(component::base::Call& c) {
  // One copy of the path serves the whole call: the tool may be replaced meanwhile, and the
  // command run and the messages must name the same one.
  const std::string tool = PrepareLogsToolPath();
  // What the tool prints is taken as the bundle's path, with no trimming here.
  auto [path, err] = pkg().exs.LoggedExec({tool});
  if (err.ReturnCode != 0) {
    const std::string msg = fmt::Sprintf("%s error:%+v", tool, err.Stderr);
    logx::Warning.Print(msg);
    httpx::Page500HandlerFuncWithMessage(c.w, c.r, msg);
    return;
  }
  // Only a regular file in its place: a link is not followed, and the
  // answer does not name the path (the log does).
  struct stat st;
  // The order matters: st is filled only when lstat succeeds, so the file type is tested last. A
  // missing file, a directory and a link all get the same 500.
  if (path.empty() || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    logx::Error.Printf("%s gave no log bundle: %q", tool, path);
    httpx::Page500HandlerFuncWithMessage(c.w, c.r, fmt::Sprintf("%s gave no log bundle", tool));
    return;
  }
  logx::Info.Printf("Downloading logs:%+v", path);
  c.w.Header().Set("Content-Type", "application/x-tar");
  // Only the last path component is offered to the client: "/tmp/x/logs.tar" is announced as
  // "logs.tar".
  c.w.Header().Set("Content-Disposition",
                 "attachment; filename=" + std::filesystem::path(path).filename().string());
  http::ServeFile(c.w, c.r, path);
  // The bundle is removed once the server holds it open for the send, or
  // now when the answer carries none of it.
  if (c.w.HasFile())
    http::RemoveWhenSent(path);
  else
    ::unlink(path.c_str());
}

// The enclosure's identify indicator, for a device PUT that asks for no
// device action (If-Match checked).
void identify(component::base::Call& c, Context& ctx, const device::Device& req) {
  // The device list must not be empty: front() is taken without a test, so the caller has to have
  // ruled that out.
  const device::Device& dv = *ctx.Devices->Members.front();
  // Tests that an ID was sent, not what it is: an ID of 0 passes. The later reads of IndicatorLED
  // and its ID depend on this.
  if (!req.IndicatorLED || !req.IndicatorLED->ActivationState || !req.IndicatorLED->ActivationState->ID) {
    constexpr std::string_view kMsg = "No valid inputs found causing action.";
    logx::Error.Print(std::string(kMsg));
    httpx::Page400HandlerFuncWithMessage(c.w, c.r, kMsg);
    return;
  }
  const int64_t led = *req.IndicatorLED->ActivationState->ID;
  // Keep this shared pointer until the end of the function; `pages` points into what it owns.
  auto member = requestedFabricEnclosure(c.r, ctx);
  ses::Pages* pages = member && member->SesEnclosure && member->SesEnclosure->SCSIEnclosureDevice
                          ? member->SesEnclosure->SCSIEnclosureDevice->Pages.get()
                          : nullptr;
  // The identify request is a bit of the overall enclosure element: without
  // the status page there is nothing to write it into.
  if (!pages || !pages->Page02 || pages->Page02->ElementEnclosures.empty()) {
    constexpr std::string_view kMsg =
        "Enclosure status page not available; enclosure manager likely not running. Indicator not changed.";
    logx::Error.Print(std::string(kMsg));
    httpx::Page503HandlerFuncWithMessage(c.w, c.r, kMsg);
    return;
  }
  // Only 2 and 4 reach the enclosure. Another ID, such as 3, changes nothing and still gets the
  // 202 below.
  if (led == 2 || led == 4) {
    logx::CmdError err = pages->IndicatorLEDControl(pages->Page02->ElementEnclosures.front(), *req.IndicatorLED,
                                                    member->SesEnclosure->SCSIEnclosureDevice->DeviceHandle,
                                                    &pkg().exs);
    if (err.ReturnCode != 0) {
      const std::string msg = fmt::Sprintf("%+v", err.Stderr);
      logx::Error.Print(msg);
      httpx::Page400HandlerFuncWithMessage(c.w, c.r, msg);
      return;
    }
  }
  // Set before the 202 is written, as headers cannot follow the answer. A device without a self
  // link gives an empty Location.
  c.w.Header().Set("Location", dv.Self.value_or(""));
  httpx::Page202HandlerFuncWithBody(c.w, c.r, std::nullopt);
}

}  // namespace veltrane::chassis
