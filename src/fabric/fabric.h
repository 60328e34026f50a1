// Between the storage stack and the resource trees: the HTTP answer to a
// refusal of the stack, and the enclosure collection of the
// enclosure-management blade's chassis tree.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "component/base/base.h"
#include "component/base/call.h"
#include "libs/enclosure/enclosure.h"
#include "libs/fabric/spdk/rpc.h"
#include "platform/http/http.h"
#include "platform/json/record.h"

namespace veltrane::fabric {

// The HTTP status of a stack error code: 200 for 0, 409 for the codes that
// say the target is in a state that forbids the change, 400 for any other.
int RPCCodeToHTTPStatus(int64_t code);

// Answers a refusal of the stack with 409 or 400 and the stack's own
// message (its error object as JSON when it sent no message). No error, or
// code 0, writes nothing.
void HTTPResponseToSPDKError(component::base::Call& c, const std::optional<veltrane::fabric::spdk::RPCError>& rpcErr);

// One enclosure of the chassis tree. The chassis tree fills the controllers
// and the enclosure with its pages.
struct Enclosure {
  std::shared_ptr<component::base::Base> Base;
  std::vector<json::Any> Controllers;
  std::shared_ptr<enclosure::SesEnclosure> SesEnclosure;

  std::string String() const;

  static constexpr auto JSONFields() {
    return json::Describe(json::Own("Enclosure instance", "Enclosure"), JSON_EMBED(Enclosure, Base),
                          JSON_FIELD(Enclosure, Controllers, json::Optional),
                          JSON_FIELD(Enclosure, SesEnclosure, json::Optional));
  }
  JSON_RECORD(Enclosure);
};

struct Enclosures {
  std::shared_ptr<component::base::Bases> Bases;
  std::vector<std::shared_ptr<Enclosure>> Members;

  static constexpr auto JSONFields() {
    return json::Describe(json::Own("Enclosures instance", "Enclosures", "[]object"), JSON_EMBED(Enclosures, Bases),
                          JSON_FIELD(Enclosures, Members, json::Optional));
  }
  JSON_RECORD(Enclosures);
};

// The enclosure collection at `relativeURI` with the one member `id` (the
// machine ID when empty); no member when the request names another ID.
std::shared_ptr<Enclosures> NewEnclosures(http::Request& r, std::string_view relativeURI, std::string_view id = {});

// The fabric's storage blades: nothing builds them yet.
struct StorageBlade {
  std::shared_ptr<component::base::Base> Base;
  static constexpr auto JSONFields() {
    return json::Describe(JSON_EMBED(StorageBlade, Base));
  }
};
struct StorageBlades {
  std::shared_ptr<component::base::Bases> Bases;
  std::vector<std::shared_ptr<StorageBlade>> Members;
  static constexpr auto JSONFields() {
    return json::Describe(JSON_EMBED(StorageBlades, Bases), JSON_FIELD(StorageBlades, Members));
  }
};

}  // namespace veltrane::fabric
