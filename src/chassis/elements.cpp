// The device's sub-collections in the full build.
#include "chassis/internal.h"
#include "file/files.h"
#include "job/jobs.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/uri.h"
#include "libs/netx/httpx/writer.h"
#include "platform/fmt/fmt.h"

namespace veltrane::chassis {

void addElements(http::Request& r, device::Device& dv, const enclosure::SesEnclosure& enc,
                 std::vector<std::string>& details, bool registerRoutes) {
  (void)enc;
  (void)details;
  dv.Files = file::New(r, netx::httpx::JoinURIs({kDevicesURI, pkg().deviceID, "Files"}), registerRoutes);
  dv.Jobs = job::New(r, registerRoutes);
}

bool elementRoute(const std::string& route, http::ResponseWriter& w, http::Request& r, Context& ctx,
                  const storage::fabric::Enclosure* member, const std::string& user) {
  (void)ctx;
  (void)member;
  (void)user;
  // Collections this device never builds, and those its status page did not
  // give, are answered as absent.
  static const std::pair<std::string_view, std::string_view> kNames[] = {
      {"connectors", "Connectors"}, {"controllers", "Controllers"},     {"expanders", "Expanders"}, {"fans", "Fans"},
      {"powersupplies", "PowerSupplies"}, {"sensors", "Sensors"}, {"slots", "Slots"}};
  for (const auto& [lower, name] : kNames) {
    if (route != lower) continue;
    const std::string msg = fmt::Sprintf("%s is nil or %s has no instances.", name, name);
    logx::Error.Print(msg);
    netx::httpx::Page404HandlerFuncWithMessage(w, r, msg);
    return true;
  }
  return false;
}

}  // namespace veltrane::chassis
