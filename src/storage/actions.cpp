// The actions a PUT asks of a storage device.
#include "libs/logx/log.h"
#include "libs/netx/httpx/writer.h"
#include "storage/storage.h"

namespace veltrane::storage {

void enclosureActions(http::ResponseWriter& w, http::Request& r, Context& ctx, const device::Device& reqDev) {
  (void)ctx;
  (void)reqDev;
  // No enclosure action is carried out on this device yet.
  constexpr std::string_view msg = "Enclosure actions are not implemented.";
  logx::Error.Print(std::string(msg));
  netx::httpx::GenericHandlerFunc(w, r, 501, netx::httpx::FormatGenericMessage(501, msg, ""));
}

}  // namespace veltrane::storage
