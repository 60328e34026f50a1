// The device's Physical pages, Logs and information resource, answered
// by the storage tree from the request's context.
#include <filesystem>

#include "global/devicetype.h"
#include "global/settings.h"
#include "informationStructure/informationstructure.h"
#include "component/base/resource.h"
#include "libs/logx/log.h"
#include "component/base/call.h"
#include "libs/netx/httpx/requestlog.h"
#include "libs/netx/httpx/transfer.h"
#include "libs/netx/httpx/writer.h"
#include "platform/fmt/fmt.h"
#include "platform/json/record.h"
#include "storage/storage.h"

namespace veltrane::storage {

namespace httpx = netx::httpx;

// The log bundle of the storage blade.
void logsRoute(component::base::Call& c) {
  auto& w = c.w;
  auto& r = c.r;
  // The tool belongs to one device type, so a request on another type gets a 400 before any
  // command runs.
  if (Svc().deviceType != global::DeviceSaranthStorageBladeN) {
    const std::string msg =
        fmt::Sprintf("Request not valid for selected device type: %d", static_cast<int>(Svc().deviceType));
    logx::Error.Print(msg);
    httpx::Page400HandlerFuncWithMessage(w, r, msg);
    return;
  }
  logx::Info.Print("Issuing command to create log file.");
  w.Header().Set("Content-Type", "application/x-tar");
  const std::string tool = LogBundleTool();
  // The tool's standard output is taken as the path of the bundle it wrote; the lines below serve
  // and remove the file of that name.
  auto [out, err] = ExecSource().LoggedExec({tool});
  // Only the return code decides here: text on stderr with code 0 is no failure.
  if (err.ReturnCode != 0) {
    const std::string msg = fmt::Sprintf("%s error:{Stderr:%s ReturnCode:%d}", tool, err.Stderr, err.ReturnCode);
    logx::Error.Print(msg);
    httpx::Page400HandlerFuncWithMessage(w, r, msg);
    return;
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  // Trailing line breaks are gone by now, so "/tmp/a.tar\n" has become "/tmp/a.tar". With the
  // newline left on, the path would name another file and the break would end up in the header
  // below.
  logx::Info.Printf("Downloading logs:%+v", out);
  // The client is offered only the last path component: "/var/tmp/logs.tar" is saved as
  // "logs.tar".
  w.Header().Set("Content-Disposition", "attachment; filename=" + std::filesystem::path(out).filename().string());
  // Serving has to come before the removal, since the reply is read from this file.
  http::ServeFile(w, r, out);
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing once the reply has gone out; the
  // code is not looked at.
  std::filesystem::remove(out, ec);
}

// The enclosure's pages as read for this request (GET), or pages written
// back to it (PUT).
void physicalRoute(component::base::Call& c, Context& ctx) {
  auto& w = c.w;
  auto& r = c.r;
  const std::vector<std::string>& allowed = c.allowed;
  if (r.method == "GET") {
    // The lookup takes the context because it also records there which in-band I/O module the
    // request chose.
    auto enc = requestedSesEnclosure(r, ctx);
    if (!enc) {
      constexpr std::string_view kMsg = "Both ReqSesEnc, ReqDas, and ReqEnclosure are nil; no device found.";
      logx::Debug.Print(std::string(kMsg));
      httpx::Page404HandlerFuncWithMessage(w, r, kMsg);
      return;
    }
    const std::string body = json::Marshal(*enc);
    component::base::ServeTagged(w, r, allowed, body);
    return;
  }
  if (r.method == "PUT") {
    std::string body;
    if (httpx::GetBodyFromRequest(w, r, body)) {
      logx::Error.Print("Body was nil, or error getting body, on PUT/POST");
      return;
    }
    enclosure::SesEnclosure in;
    // Unmarshal gives an error, so true means failure. The body is decoded before the enclosure is
    // looked up, so bad JSON gets a 400 even when the request names no known enclosure.
    if (json::Unmarshal(body, in)) {
      const std::string msg =
          "Error calling Unmarshal (invalid JSON) on body for SesEnclosure:" + httpx::BodyEcho(body);
      logx::Error.Print(msg);
      httpx::Page400HandlerFuncWithMessage(w, r, msg);
      return;
    }
    auto enc = requestedSesEnclosure(r, ctx);
    const scsi::Device* given = in.SCSIEnclosureDevice.get();
    // Each pointer in the chain may be null and is tested before use. The handle in the body has
    // to be present for the write to go ahead, but its value is not used.
    if (enc && enc->SCSIEnclosureDevice && given && given->Pages && !given->DeviceHandle.empty()) {
      const scsi::ses::Pages& pages = *given->Pages;
      // The pages go to the addressed enclosure, whatever handle the body names.
      const std::string& handle = enc->SCSIEnclosureDevice->DeviceHandle;
      // A page counts only when its data is there too; one sent without data is left out of the
      // write.
      const bool page02 = pages.Page02 && pages.Page02->Data;
      const bool page05 = pages.Page05 && pages.Page05->Data;
      if (page02 || page05) {
        logx::CmdError err;
        if (page02) err = pages.PutPage(2, handle, &ExecSource());
        // Page 5 is written only when page 2 succeeded or was not sent, which relies on a fresh
        // CmdError having return code 0. When page 5 fails, page 2 has already been written.
        if (page05 && err.ReturnCode == 0) err = pages.PutPage(5, handle, &ExecSource());
        if (err.ReturnCode != 0) {
          const std::string msg = fmt::Sprintf("Error setting IndicatorLED, error:%+v", err.Stderr);
          logx::Error.Print(msg);
          httpx::Page400HandlerFuncWithMessage(w, r, msg);
          return;
        }
        httpx::Page200HandlerFuncWithBody(w, r, std::nullopt);
        return;
      }
    }
    // Reached when no enclosure matches, the body lacks its device, pages or handle, or neither
    // page has data. Nothing is sent to the enclosure, and the reply is still a 200.
    logx::Warning.Printf("Storage Put method with no action, reqSesEnc:%+v", in.String());
    httpx::Page200HandlerFuncWithBody(w, r, std::nullopt);
    return;
  }
  // Other methods get a 405 listing what the device's own documentation allows; the route's list
  // stands in when there is no device or no documentation.
  const device::Device* dv = ctx.First();
  httpx::Page405HandlerFuncWithMessage(
      w, r, "", "", dv && dv->HTTPInformationSchema ? dv->HTTPInformationSchema->AllowedMethods() : allowed);
}

void informationStructureRoute(component::base::Call& c, Context& ctx) {
  const device::Device* dv = ctx.First();
  // Without the device or its resource the path does not exist and the answer is 404; the 405
  // below is for a path that exists.
  if (!dv || !dv->Has("InformationStructure")) {
    logx::Warning.Print("InformationStructure not found");
    logx::Warning.Print("InformationStructure not supported on this device.");
    httpx::Page404HandlerFuncWithMessage(c.w, c.r, "InformationStructure not found",
                                         "InformationStructure not supported on this device.");
    return;
  }
  // The resource's own route below the device ID serves it; nothing else
  // does on this path.
  httpx::Page405HandlerFuncWithMessage(c.w, c.r, "", "", c.allowed);
}

}  // namespace veltrane::storage
