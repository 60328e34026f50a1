// The device's "OperatingSystem": its record, and new firmware for the
// device posted to it (an SES enclosure's image becomes a firmware-update
// job of that enclosure).
#include <malloc.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <climits>

#include "global/devicetype.h"
#include "global/paths.h"
#include "global/settings.h"
#include "global/uri.h"
#include "job/launcher.h"
#include "component/base/resource.h"
#include "libs/logx/log.h"
#include "component/base/call.h"
#include "libs/netx/httpx/transfer.h"
#include "libs/netx/httpx/uri.h"
#include "libs/netx/httpx/writer.h"
#include "libs/schema/document.h"
#include "platform/fmt/fmt.h"
#include "storage/devicejobs.h"
#include "storage/storage.h"

namespace veltrane::storage {

namespace httpx = netx::httpx;

namespace {

// Parts of a multipart form up to this size stay in memory.
constexpr int64_t kUploadMemory = 16 << 20;
// Room an image leaves free in its directory for the service's own files
// (accounts, jobs, the audit ring, logs).
constexpr uint64_t kFreeSpaceMargin = 64ull << 20;

void RemoveAll(std::string& s, std::string_view what) {
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at)) s.erase(at, what.size());
}

// A firmware image for an SES enclosure attached to this host.
void PostSES(component::base::Call& c, Context& ctx, const device::Device& dv) {
  auto& w = c.w;
  auto& r = c.r;
  constexpr std::string_view kBlocked = "FW Update blocked by another operation in progress..";
  // The server keeps the body (spooled to a file when large); its size is
  // the image size the job measures progress against.
  const uint64_t fileSize = r.body.Size();
  // An image the directory cannot take with room to spare is not stored.
  struct statvfs fs {};
  if (::statvfs(Svc().paths->sesFwUpload.c_str(), &fs) == 0) {
    const uint64_t avail = uint64_t(fs.f_bavail) * fs.f_frsize;
    if (fileSize + kFreeSpaceMargin > avail)
      return c.Refuse(413,
                    fmt::Sprintf("Firmware image of %d bytes is larger than the free space for it (%d bytes)", fileSize,
                                 avail > kFreeSpaceMargin ? avail - kFreeSpaceMargin : 0),
                    logx::Warning);
  }
  job::StatePtr kind = NewFirmwareUpdateJob(c.uc.reqID);
  // One upload per enclosure stores its image at a time.
  JobPreparation prep(kind->ID);
  if (!prep.Held() || job::Devices().Blocked(kind->ID)) return c.Refuse(409, std::string(kBlocked), logx::Warning);
  job::StatePtr st = job::Devices().Adopt(kind);

  logx::Info.Print("Preparing to FW Update enclosure");
  logx::Info.Print("Posting firmware file...");
  const std::string image = global::JoinPath(Svc().paths->sesFwUpload, fmt::Sprintf("FW_Image_for_%s.tar.gz", st->ID));
  Error err = httpx::ProcessPost(w, r, image, kUploadMemory, "FirmwareFile", 0644);
  malloc_trim(0);
  if (err) {
    logx::Error.Printf("Error posting file, error:%s", err.Message());
    return;
  }
  logx::Info.Print("Firmware file successfully posted");

  const job::StartHook update = st->OwnStart();
  if (!update) {
    ::unlink(image.c_str());
    return c.Refuse(500, "Error executing FW Update Job");
  }
  auto enc = requestedSesEnclosure(r, ctx);
  const std::string handle = enc && enc->SCSIEnclosureDevice ? enc->SCSIEnclosureDevice->DeviceHandle : "";
  const int size = static_cast<int>(std::min<uint64_t>(fileSize, INT_MAX));
  const job::Started started = job::Devices().Start(*st, dv.Self, [&] {
    logx::Info.Print("Start firmware update process...");
    return update(
        {.jobs = job::Devices(), .jobID = st->ID, .call = &c, .device = handle, .file = image, .size = size});
  });
  if (started.blocked) return c.Refuse(409, std::string(kBlocked), logx::Warning);
  if (started.err) return c.Refuse(500, fmt::Sprintf("Error persisting job data:%v", started.err.Message()));
  if (started.status == 0) return;  // the job action answered itself
  if (started.status < 200 || started.status > 299) {
    // The job action refused to start; its run is closed as failed.
    ::unlink(image.c_str());
    return c.Refuse(started.status, "Error executing FW Update Job");
  }
  job::Accepted(w, r, job::Location(dv.Self.value_or(""), st->ID));
}

void PostOperatingSystem(component::base::Call& c, Context& ctx, device::Device& dv) {
  auto& w = c.w;
  auto& r = c.r;
  switch (Svc().deviceType) {
    case global::DeviceZantheEMIN:
    case global::DeviceTollenCrestN:
    case global::DeviceSaranthStorageBladeN: {
      // The device's own firmware update, at the device's URL.
      RemoveAll(r.requestURI, "OperatingSystem");
      RemoveAll(r.path, "OperatingSystem");
      const int status = dv.DoAction(c, nullptr, true);
      if (status != 0) httpx::GenericHandlerFunc(w, r, status, std::nullopt);
      return;
    }
    default:
      break;
  }
  if (Svc().deviceType != global::DeviceComputeN)
    return c.Refuse(400, "Post to operating system received, but Device is not valid.");
  if (!dv.SystemType || dv.SystemType->Name != "Storage")
    return c.Refuse(400, "Invalid Device Type for Operating System Update");
  PostSES(c, ctx, dv);
}

}  // namespace

void operatingSystemRoute(component::base::Call& c, Context& ctx, OperatingSystemPost post) {
  auto& w = c.w;
  auto& r = c.r;
  const std::vector<std::string>& allowed = c.allowed;
  device::Device* dv = ctx.First();
  if (!dv || !dv->OperatingSystem) {
    logx::Error.Print("Post to operating system received, but no OS information available.");
    httpx::AddHeaders(w, r, {});
    httpx::Page500HandlerFuncWithMessage(w, r);
    return;
  }
  const std::shared_ptr<cim::OperatingSystem> os = dv->OperatingSystem;
  const std::vector<std::string> osAllowed =
      os->HTTPInformationSchema ? os->HTTPInformationSchema->AllowedMethods() : std::vector<std::string>{};
  httpx::AddHeaders(w, r, osAllowed);
  if (r.method == "GET") {
    const std::string body = schema::Document(os).Data();
    component::base::ServeTagged(w, r, allowed, body);
  } else if (r.method == "PUT") {
    httpx::Page405HandlerFuncWithMessage(w, r, "", "", osAllowed);
  } else if (r.method == "HEAD") {
    httpx::Page200HandlerFuncWithBody(w, r, std::nullopt);
  } else if (r.method == "OPTIONS") {
    if (r.header.Get("Documentation").empty()) return httpx::Page200HandlerFuncWithBody(w, r, std::nullopt);
    const std::string usage = os->HTTPInformationSchema ? os->HTTPInformationSchema->MethodsAndResponseCodes(
                                                              "OperatingSystem", "OperatingSystem", "single")
                                                        : std::string();
    const std::string text = schema::Document(os).Options(r, usage).first;
    component::base::ServeTagged(w, r, allowed, text);
  } else if (r.method == "POST") {
    (post ? post : PostOperatingSystem)(c, ctx, *dv);
  } else {
    httpx::Page405HandlerFuncWithMessage(
        w, r, "", "", dv->HTTPInformationSchema ? dv->HTTPInformationSchema->AllowedMethods() : allowed);
  }
}

}  // namespace veltrane::storage
