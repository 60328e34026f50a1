// The Performance resource of a device: the newest statistics sample, one
// record per disk (compute node) or per switch port (network switch), each
// with its sampling time so that a client derives rates from two reads.
// Disk records are linked to the drive, pool or volume owning the disk.
//
//   performance::DoInit(&runner, diskRing, std::nullopt);         // start-up, compute node with the flag
//   auto perf = performance::New(media.get(), nullptr, volumes.get(), deviceSelf, false);
//   performance::Handler(perf, c);                                 // from the device root
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "component/base/call.h"
#include "libs/logx/circularlog.h"
#include "libs/logx/exec.h"
#include "libs/logx/stats.h"
#include "libs/schema/methods.h"
#include "libs/schema/schema.h"
#include "platform/http/http.h"
#include "platform/json/record.h"

namespace veltrane::medium {
struct Media;
}
namespace veltrane::pool {
struct Pools;
}
namespace veltrane::volume {
struct Volumes;
}

namespace veltrane::performance {

struct Performance : component::base::TreeUsage {
  schema::SchemaPtr Schema;  // embedded
  std::shared_ptr<schema::HTTPInformationSchema> HTTPInformationSchema;
  SCHEMA_DOC(Self, std::optional<std::string>);
  std::vector<logx::DiskStatsStringDev> DiskStats;
  std::vector<logx::NetStatsStringDev> NetStats;
  std::string ownDescription;  // the document's own description (by device type)

  // The links-only form of a device document: the link alone.
  void LinksOnly();
  void Documented();
  std::string Usage(const std::string& tree) override;

  static constexpr auto JSONFields() {
    using json::Optional;
    return json::Describe(json::Own("Performance", "Performance", "object"), JSON_EMBED(Performance, Schema),
                          JSON_NEVER(Performance, HTTPInformationSchema),
                          JSON_DOC(Performance, Self, "Self link to Performance.", "Self", Optional),
                          JSON_FIELD(Performance, DiskStats, Optional), JSON_FIELD(Performance, NetStats, Optional),
                          JSON_INTERNAL(Performance, ownDescription));
  }
  JSON_RECORD(Performance);
};

// The runner and the rings the samplers fill (start-up: the disk ring on a
// compute node, the network ring on a switch, each only with the flag).
void DoInit(const logx::ExecSource* exs, std::optional<logx::CircularLog> diskStats,
            std::optional<logx::CircularLog> netStats);

// The newest sample for the device at `parentURL` (its Self): on a compute
// node the newest record of each disk, newest first, linked to the owner of
// the disk among `media`, `pools` and `volumes` (each may be null); on a
// switch the newest record of each port. Only the link when there is no
// ring or it cannot be read, on other device types, and with `filter` (a
// tree whose disks are not the host's).
std::shared_ptr<Performance> New(const medium::Media* media, const pool::Pools* pools, const volume::Volumes* volumes,
                                 std::string_view parentURL, bool filter);

// Serves a request on the device's Performance document (none: 404).
void Handler(const std::shared_ptr<Performance>& perf, component::base::Call& c);

}  // namespace veltrane::performance

JSON_FIELD_TYPE(std::shared_ptr<veltrane::performance::Performance>);
